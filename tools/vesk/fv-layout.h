// What `vesk fv list` prints and `vesk fv extract` copies, from the one volume walk of
// host/pi/firmware-volume-walk.h: each volume of an image (offsets, sizes, checksums
// with their values, files, sections with encapsulations opened, dependency expressions
// and the a priori list decoded, free space, unparsed data), what lies between the
// volumes, the problems found and the loader's verdict, which is its policy over the
// same walk. Nothing here walks a volume.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/pi/firmware-volume-walk.h"

namespace vesk::tool {

// "DXE_DRIVER", "RAW", "PAD", "OEM (0xC3)", ...
std::string FileTypeName(uint8_t type);
// "PE32", "RAW", "USER_INTERFACE", ...
std::string SectionTypeName(uint8_t type);
// "DATA_VALID", "DELETED", ...
std::string FileStateName(uint8_t state);

// The loader's verdict on a walked volume: "" when it accepts it, else why not.
std::string LoaderVerdict(const host::FvWalk &walk);

// One volume at `offset` of the input, not searched for.
host::FlashImage VolumeAt(const std::vector<uint8_t> &bytes, uint64_t offset, const host::FvWalkLimits &limits = {});

// The text and JSON forms `vesk fv list` prints.
std::string FormatFlashImage(const host::FlashImage &image);
nlohmann::json FlashImageJson(const host::FlashImage &image);

}  // namespace vesk::tool
