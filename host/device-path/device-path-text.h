// Device path to text for the platform, and the EFI_DEVICE_PATH_TO_TEXT_PROTOCOL it
// publishes.
//
// Text forms of the nodes this platform creates:
//   Pci(0x1F,0x2)               hardware PCI (device, function)
//   VenHw(GUID) / VenHw(GUID,HEX)  hardware vendor, with its data when there is any
//   Ctrl(0x1)                   hardware controller number (a child of a device)
//   PciRoot(0x0)                ACPI node of a PCI root bridge (PNP0A03) with shortcuts,
//   Acpi(PNP0A03,0x0)           the same node without them, and every other ACPI HID
//   MAC(525400123456,0x1)       messaging MAC: 6 address bytes for interface types 0
//                               and 1, all 32 for any other type
//   Vlan(100)                   VLAN id, decimal
//   Fv(GUID) / FvFile(GUID)     firmware volume and firmware file
// Any other node, or a known node whose length does not match its layout, is shown in
// the generic form of its type: HardwarePath(sub,HEX), AcpiPath(sub,HEX), Msg(sub,HEX),
// MediaPath(sub,HEX), BbsPath(sub,HEX), or Path(type,sub,HEX) for any other type, so the
// text always carries every byte of the node.
//
// Numbers in hex carry 0x and upper-case digits; GUIDs are in registry form with
// upper-case digits; hex dumps are two upper-case digits per byte in memory order.
// Nodes of a path are joined by '/'; an end-of-instance node becomes ','; the
// end-entire node ends the text. None of these nodes has a separate display-only form,
// so DisplayOnly changes nothing here.
//
// Walks are bounded like the device path utilities' walks: a node shorter than its
// 4-byte header, or one reaching past kMaxDevicePathSize bytes from the start of the
// path, makes the path malformed and the conversion yields nothing.
#pragma once

#include <optional>
#include <string>

#include "uefi/device-path.h"

namespace vesk::host {

// Appends the text of one node to *out. Returns false, leaving *out as it was, when the
// node is shorter than its header. An end-entire node has no text; an end-of-instance
// node is ','.
bool AppendDeviceNodeText(const EFI_DEVICE_PATH_PROTOCOL *node, bool allowShortcuts, std::u16string *out);

// Text of a whole path, up to its end-entire node (a lone end node gives the empty
// text); nullopt when `path` is null or malformed.
std::optional<std::u16string> DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path, bool allowShortcuts);

// Installs the platform's EFI_DEVICE_PATH_TO_TEXT_PROTOCOL on `handle` (the platform
// handle, next to the utilities). The strings it hands out are pool blocks owned by the
// calling image, which frees them with FreePool.
void InstallDevicePathToText(void *handle);

}  // namespace vesk::host
