// Turns a PCD description into the images the PCD driver consumes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vesk/pcd-description.h"

namespace vesk::pcd {

struct PcdBuildOutput {
  // The live PEI database as the first hand-off HOB carries it: the database with the PEI
  // active SKU's values, followed by its zero-filled storage.
  std::vector<uint8_t> PeiDatabase;
  // The full PEI image of the second HOB: the database as built (default SKU) followed by
  // its SKU patch blocks.
  std::vector<uint8_t> PeiFullImage;
  // The DXE raw-section image: the database (default SKU) followed by its SKU patch blocks.
  std::vector<uint8_t> DxeImage;
  // One line per token: global number, database, name, token space and number, type,
  // storage.
  std::string TokenList;
};

// The largest data a GUID extension HOB can carry (a 16-bit length, 8-byte multiple, less
// its 24-byte head).
constexpr size_t kMaxHandOffData = 65504;

// Throws DescriptionError naming the entry it cannot encode. Without withTokenList the
// TokenList stays empty (for callers that need the images alone, such as the PCD driver's
// test fixture).
PcdBuildOutput BuildPcdImages(const PcdDescription &description, bool withTokenList = true);

// Writes the four output files into directory (created when missing): all four appear
// together, or none does and what was there stays. Returns "" or "PATH: cause".
std::string WritePcdBuildOutput(const PcdBuildOutput &output, const std::string &directory);

}  // namespace vesk::pcd
