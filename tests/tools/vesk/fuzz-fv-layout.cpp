// Arbitrary bytes through the layout reader of `vesk fv list` and its two printers:
// nothing may read outside the input or loop, and everything it reports lies inside the
// volume it describes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/vesk/fv-layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  vesk::tool::VolumeLayout layout = vesk::tool::ReadVolumeLayout(bytes);
  vesk::tool::FormatVolumeLayout(layout, "");
  vesk::tool::VolumeLayoutJson(layout, "refused").dump();
  if (!layout.headerValid) return 0;
  if (layout.length > size) std::abort();
  uint64_t previousEnd = layout.headerLength;
  for (const auto &file : layout.files) {
    if (file.offset < previousEnd || file.size < file.headerSize || file.size > layout.length - file.offset)
      std::abort();
    for (const auto &section : file.sections) {
      if (section.offset < file.offset + file.headerSize || section.size < section.headerSize ||
          section.size > file.offset + file.size - section.offset)
        std::abort();
    }
    previousEnd = file.offset + file.size;
  }
  if (layout.freeOffset + layout.freeSize > layout.length) std::abort();
  return 0;
}
