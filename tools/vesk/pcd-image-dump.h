// Decodes a PCD database image for people (text) and scripts (JSON).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pcd-format/pcd-validation.h"

namespace vesk::pcd {

// Validation scratch from the C library's heap, for host tools and tests that validate an
// image with no platform behind them.
extern const PcdValidationScratch kHeapValidationScratch;

enum class DumpKind {
  Pei,  // a PEI image: the live database of the first HOB, or the full image of the second
  Dxe,  // the DXE raw-section image
};

struct DumpResult {
  bool Valid = false;
  nlohmann::json Json;  // the decoded image, or {"error": {...}} naming the failed check
  std::string Error;    // the failed check, for a message
};

// tokenBase: the number of PEI tokens before a DXE image's first token; when not given it
// is taken from the DXE GUID map (its largest LocalToken less the DXE token count), or 0.
DumpResult DumpPcdImage(const std::vector<uint8_t> &image, DumpKind kind,
                        std::optional<uint32_t> tokenBase = std::nullopt);

// The readable form of a decoded image.
std::string FormatPcdDump(const nlohmann::json &dump);

}  // namespace vesk::pcd
