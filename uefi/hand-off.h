// What an earlier boot phase hands the drivers of this platform, and the names the drivers
// and the platform agree on to find it.
#pragma once

#include "base.h"

// A GUID extension HOB whose data starts with a 64-bit pointer to the platform's hand-off
// table; the platform setup driver publishes that pointer as a configuration table of the
// same name.
inline constexpr EFI_GUID HANDOFF_TABLE_GUID = {
    0x95305139, 0xB20F, 0x4723, {0x84, 0x25, 0x62, 0x7C, 0x88, 0x8F, 0xF1, 0x21}};

// The GUID extension HOBs carrying the PCD database of the earlier phase: the first holds
// the live PEI database, the second the full PEI image (database and SKU patch blocks).
inline constexpr EFI_GUID PCD_HANDOFF_HOB_GUID = {
    0xEA296D92, 0x0B69, 0x423C, {0x8C, 0x28, 0x33, 0xB4, 0xE0, 0xA9, 0x12, 0x68}};

// The PCD database driver's firmware file; its first raw section is the DXE image.
inline constexpr EFI_GUID PCD_DRIVER_FILE_GUID = {
    0x80CF7257, 0x87AB, 0x47F9, {0xA3, 0xFE, 0xD5, 0x0B, 0x76, 0xD8, 0x95, 0x41}};
