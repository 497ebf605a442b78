// The platform's DXE firmware volume: which driver images it holds, under which FFS
// file names. `vesk fv build --drivers` writes such a volume, each driver with the
// dependency expression its description gives and an a priori file naming the PCD
// driver; the boot flow dispatches from it (host/dxe/dispatcher.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/helpers/result.h"
#include "uefi/base.h"
#include "uefi/hand-off.h"

namespace vesk::host {

struct DxeDriverFile {
  const char *imageName;  // "<imageName>.efi" in the build's efi/ folder
  EFI_GUID fileName;      // FFS file name
};

// Volume order. The order drivers start in comes from the a priori file and the
// dependency expressions, not from this list.
inline constexpr DxeDriverFile kDxeDriverFiles[] = {
    // The PCD driver's file name is fixed: the driver reads its own RAW section by it.
    {"pcd-database-driver", PCD_DRIVER_FILE_GUID},
    {"platform-setup-driver", {0x5E9C0B6A, 0x2F4D, 0x4C1E, {0x9B, 0x7A, 0x3D, 0x8F, 0x1E, 0x2C, 0x4A, 0x61}}},
    {"vlan-config-driver", {0x8A1D3F52, 0x6C7E, 0x4B09, {0xA2, 0xD4, 0x5F, 0x6E, 0x7A, 0x8B, 0x9C, 0x0D}}},
    {"health-manager-driver", {0xC4B2E1D3, 0x7A5F, 0x4E86, {0x9D, 0x1C, 0x2B, 0x3A, 0x4F, 0x5E, 0x6D, 0x7C}}},
};

// Name GUID of the volume itself (in its extension header).
inline constexpr EFI_GUID kDxeVolumeName = {
    0x3B6E0F1C, 0x9D42, 0x4A7B, {0x8E, 0x15, 0x6C, 0x2F, 0x90, 0xA4, 0xD3, 0x57}};

// One driver file: an optional DXE_DEPEX section, the PE32 image, an optional RAW
// section, and a user-interface section carrying its name. Or, with `volume` given, a
// FIRMWARE_VOLUME_IMAGE file: the optional DXE_DEPEX section, a FIRMWARE_VOLUME_IMAGE
// section holding that volume, and the user-interface section; a DXE dispatcher makes
// the volume one of its own and dispatches its drivers.
struct DxeVolumeEntry {
  EFI_GUID fileName;
  std::string uiName;
  std::vector<uint8_t> image;
  std::vector<uint8_t> volume;  // non-empty: the file holds this volume, not an image
  std::vector<uint8_t> raw;     // empty: no RAW section
  std::vector<uint8_t> depex;   // empty: no DXE_DEPEX section (host/dxe/dependency.h)
  // Every section inside one LZMA-compressed GUID-defined section, as vendor volumes
  // keep their drivers; a dispatcher and the PCD driver find theirs inside it.
  bool lzma = false;
};

// Builds the volume's bytes after checking what the platform checks when it reads the
// volume and loads its drivers: file names unique, every image a loadable PE32+ driver,
// every nested volume one the loader accepts, the PCD driver's file carrying its
// database (the RAW section it reads at its start).
// A failure names the file and why. A non-empty `apriori` puts an a priori file naming
// those files, in that order, first in the volume. `name` goes in the volume's extension
// header; no volume it holds may have the same name, nor two of them one name (the
// platform names each volume's device path after it, and two handles never share one).
Result<std::vector<uint8_t>> BuildDxeVolume(const std::vector<DxeVolumeEntry> &entries,
                                            const std::vector<EFI_GUID> &apriori = {},
                                            const EFI_GUID &name = kDxeVolumeName);

}  // namespace vesk::host
