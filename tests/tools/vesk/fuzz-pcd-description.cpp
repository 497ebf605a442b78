// Arbitrary text through the description reader and the image builder: every input is
// either built or refused with a DescriptionError, never anything else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/vesk/pcd-description.h"
#include "tools/vesk/pcd-image-builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  try {
    vesk::pcd::BuildPcdImages(vesk::pcd::ReadPcdDescription(text, "fuzz.toml"));
  } catch (const vesk::pcd::DescriptionError &) {
  }
  return 0;
}
