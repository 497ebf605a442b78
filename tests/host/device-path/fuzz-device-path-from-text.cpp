// Arbitrary text through the device-path-from-text converter: it must refuse or build a
// well-formed path, never read past the text; a path it builds must give, through the
// to-text service and back, the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/device-path/device-path-from-text.h"
#include "host/device-path/device-path-text.h"
#include "host/device-path/device-path-utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Bytes as ASCII text: the converter's alphabet is ASCII, and every byte is a character.
  std::u16string text(data, data + size);
  auto path = vesk::host::DevicePathFromText(text);
  if (!path) return 0;
  const auto *binary = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path->data());
  if (vesk::host::DevicePathSize(binary) != path->size()) std::abort();
  for (bool shortcuts : {true, false}) {
    auto again = vesk::host::DevicePathToText(binary, shortcuts);
    if (!again) std::abort();
    auto back = vesk::host::DevicePathFromText(*again);
    if (!back || *back != *path) std::abort();
  }
  (void)vesk::host::DeviceNodeFromText(text);
  return 0;
}
