// Where everything lies in a firmware volume, for `vesk fv list` and `vesk fv extract`:
// the header, each file and its sections with their offsets and sizes, the state and
// checksum checks of every header, and the free space. Unlike the loader's parser it
// does not stop at the first fault: it records what it found, as a volume inspector
// would, and ends the walk only where it cannot go on safely.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace vesk::tool {

struct SectionLayout {
  uint64_t offset = 0;      // from the volume's start
  uint32_t headerSize = 0;  // 4, or 8 with an extended size
  uint64_t size = 0;        // header included
  uint8_t type = 0;
  std::string text;                     // USER_INTERFACE and VERSION sections: their text
  std::vector<std::string> expression;  // DXE_DEPEX sections: one line per opcode
};

struct FileLayout {
  uint64_t offset = 0;
  uint32_t headerSize = 0;  // 24, or 32 for a large file
  uint64_t size = 0;        // header included
  EFI_GUID name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t state = 0;  // highest state bit set, erase polarity undone
  bool headerChecksumValid = false;
  bool dataChecksummed = false;    // FFS_ATTRIB_CHECKSUM: a real data checksum
  bool dataChecksumValid = false;  // or, without it, the fixed 0xAA is in place
  bool sectionsValid = true;
  std::vector<SectionLayout> sections;
  std::string uiName;
  // The a priori file (named EFI_APRIORI_GUID): the files it names, in order, each as
  // its GUID and, for a file of the volume with one, its user-interface name; or why
  // the list cannot be read.
  bool apriori = false;
  std::vector<std::string> aprioriList;
  std::string aprioriProblem;
};

struct VolumeLayout {
  bool headerValid = false;  // signature, revision, lengths and block map
  std::string headerProblem;
  bool headerChecksumValid = false;
  EFI_GUID fileSystem{};
  uint64_t length = 0;
  uint16_t headerLength = 0;
  uint32_t attributes = 0;
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  bool named = false;
  EFI_GUID name{};
  std::vector<FileLayout> files;
  uint64_t freeOffset = 0;  // where the erased space after the last file starts
  uint64_t freeSize = 0;
  std::string walkProblem;  // why the file walk ended early, if it did
  uint64_t trailing = 0;    // bytes of the input after FvLength
};

// Walks a volume's bytes. Never reads outside them.
VolumeLayout ReadVolumeLayout(const std::vector<uint8_t> &bytes);

// "DXE_DRIVER", "RAW", "PAD", "OEM (0xC3)", ...
std::string FileTypeName(uint8_t type);
// "PE32", "RAW", "USER_INTERFACE", ...
std::string SectionTypeName(uint8_t type);
// "DATA_VALID", "DELETED", ...
std::string FileStateName(uint8_t state);

// The text and JSON forms `vesk fv list` prints. loaderVerdict: "" when the loader's
// parser accepts the volume, else why it refuses it.
std::string FormatVolumeLayout(const VolumeLayout &layout, const std::string &loaderVerdict);
nlohmann::json VolumeLayoutJson(const VolumeLayout &layout, const std::string &loaderVerdict);

}  // namespace vesk::tool
