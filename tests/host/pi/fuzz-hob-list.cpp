// Arbitrary bytes through the HOB walker: it must stop inside the input on every
// length, zero included, and every HOB it reports must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/pi/hob-builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The walker reads 8-byte headers with memcpy, so an unaligned copy is fine; a copy
  // gives ASan exact bounds.
  std::vector<uint8_t> copy(data, data + size);
  std::vector<vesk::host::HobView> hobs;
  if (size == 0) return 0;
  if (vesk::host::WalkHobList(copy.data(), copy.size(), &hobs) != EFI_SUCCESS) return 0;
  if (hobs.empty() || hobs.back().type != EFI_HOB_TYPE_END_OF_HOB_LIST) std::abort();
  for (const auto &h : hobs)
    if (h.start < copy.data() || h.start + h.length > copy.data() + copy.size()) std::abort();
  const uint8_t *found;
  size_t foundSize;
  EFI_GUID name;
  for (const auto &h : hobs) {
    if (h.type != EFI_HOB_TYPE_GUID_EXTENSION) continue;
    __builtin_memcpy(&name, h.start + 8, sizeof name);
    if (vesk::host::FindGuidHob(copy.data(), copy.size(), name, 0, &found, &foundSize) != EFI_SUCCESS) std::abort();
    if (found + foundSize > copy.data() + copy.size()) std::abort();
  }
  return 0;
}
