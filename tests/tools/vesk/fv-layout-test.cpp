// The names `vesk fv list` gives file types and states.
#include "tools/vesk/fv-layout.h"

#include <gtest/gtest.h>

#include <utility>

#include "uefi/pi-firmware-volume.h"

namespace vesk::tool {
namespace {

// Every file type and state by the name firmware tools give it; ranges by their kind
// and the value.
TEST(FvLayout, FileTypesAndStatesHaveTheirNames) {
  // The named values come first. The last four rows take one value from each range and one that is
  // unassigned, where the name carries the number. PAD is 0xF0, inside the FFS range, so its own
  // name must win over the range's.
  const std::pair<uint8_t, const char *> types[] = {
      {EFI_FV_FILETYPE_RAW, "RAW"},
      {EFI_FV_FILETYPE_FREEFORM, "FREEFORM"},
      {EFI_FV_FILETYPE_SECURITY_CORE, "SECURITY_CORE"},
      {EFI_FV_FILETYPE_PEI_CORE, "PEI_CORE"},
      {EFI_FV_FILETYPE_DXE_CORE, "DXE_CORE"},
      {EFI_FV_FILETYPE_PEIM, "PEIM"},
      {EFI_FV_FILETYPE_DRIVER, "DXE_DRIVER"},
      {EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, "COMBINED_PEIM_DRIVER"},
      {EFI_FV_FILETYPE_APPLICATION, "APPLICATION"},
      {EFI_FV_FILETYPE_MM, "MM"},
      {EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, "FIRMWARE_VOLUME_IMAGE"},
      {EFI_FV_FILETYPE_COMBINED_MM_DXE, "COMBINED_MM_DXE"},
      {EFI_FV_FILETYPE_MM_CORE, "MM_CORE"},
      {EFI_FV_FILETYPE_MM_STANDALONE, "MM_STANDALONE"},
      {EFI_FV_FILETYPE_MM_CORE_STANDALONE, "MM_CORE_STANDALONE"},
      {EFI_FV_FILETYPE_FFS_PAD, "PAD"},
      {0xC3, "OEM (0xC3)"},
      {0xE0, "DEBUG (0xE0)"},
      {0xF5, "FFS (0xF5)"},
      {0x10, "UNKNOWN (0x10)"},
  };
  // The cast to int makes a failure print the number; a uint8_t would print as a character.
  for (const auto &[type, name] : types) EXPECT_EQ(FileTypeName(type), name) << int(type);
  // One state bit a row, in the form where a set bit is 1. A volume with erase polarity 1 stores
  // these bits inverted, so the byte in the volume is not what is passed here.
  const std::pair<uint8_t, const char *> states[] = {
      {EFI_FILE_HEADER_CONSTRUCTION, "HEADER_CONSTRUCTION"},
      {EFI_FILE_HEADER_VALID, "HEADER_VALID"},
      {EFI_FILE_DATA_VALID, "DATA_VALID"},
      {EFI_FILE_MARKED_FOR_UPDATE, "MARKED_FOR_UPDATE"},
      {EFI_FILE_DELETED, "DELETED"},
      {EFI_FILE_HEADER_INVALID, "HEADER_INVALID"},
      {0, "NONE"},
  };
  for (const auto &[state, name] : states) EXPECT_EQ(FileStateName(state), name) << int(state);
}

}  // namespace
}  // namespace vesk::tool
