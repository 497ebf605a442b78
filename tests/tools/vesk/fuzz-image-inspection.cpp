// Arbitrary bytes through vesk check's reading of an image file: nothing may read
// outside the input or loop, and what it reports lies inside the file it describes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/vesk/image-inspection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  auto inspected = vesk::tool::InspectImage(bytes);
  if (!inspected) return 0;
  const vesk::tool::ImageInspection &image = *inspected;
  if (image.fileSize != size) std::abort();
  // The relocation directory is no larger than the file and every entry takes two of its
  // bytes, so a walk that counted more went past it; the import walks stop at their
  // bounds.
  if (image.relocationEntries > size / 2 || image.relocationBlocks > size / 8) std::abort();
  if (image.oddRelocations.size() > 8 || image.imports.size() > 256) std::abort();
  for (const auto &import : image.imports) {
    if (import.dll.size() > 256 + 64 || import.functions.size() > 4096) std::abort();
  }
  return 0;
}
