// Arbitrary bytes through the PE32+ mapper: it must refuse or map, never read outside
// the input or write outside the mapping. A mapped image is checked to stay in bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/pi/pe-image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<vesk::host::MappedImage> image;
  EFI_STATUS status = vesk::host::MapPeImage(data, size, &image);
  if (status == EFI_SUCCESS) {
    if (image == nullptr || image->entryRva >= image->size || image->MappedLength() < image->size) std::abort();
    // Touch the whole mapping: every page of it must be there.
    volatile uint8_t sum = 0;
    auto *bytes = static_cast<const uint8_t *>(image->base);
    for (uint64_t i = 0; i < image->size; i += 512) sum = sum + bytes[i];
  } else if (image != nullptr) {
    std::abort();
  }
  return 0;
}
