// Device path from text for the platform, and the EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL it
// publishes.
//
// Reads the text forms the platform's device-path-to-text service writes, shortcut and
// generic alike, so that any text of a path the platform made turns back into the same
// bytes:
//   PciRoot(UID)            ACPI PNP0A03 node; UID optional (0)
//   Acpi(HID,UID)           HID as an EISA id ("PNP0A03") or a number; UID optional (0)
//   Pci(Device,Function)    each a byte
//   Ctrl(Controller)        32 bits
//   VenHw(GUID) / VenHw(GUID,HEX)
//   MAC(HEX,IfType)         IfType optional (0); 6 address bytes for types 0 and 1, up to
//                           32 for any other (zero padded)
//   Vlan(VlanId)            16 bits
//   Fv(GUID) / FvFile(GUID)
//   HardwarePath(sub,HEX) AcpiPath(..) Msg(..) MediaPath(..) BbsPath(..)
//   Path(type,sub,HEX)      any node, by its bytes (HEX optional)
// Numbers are decimal, or hex after 0x; hex digits and GUIDs in either case. Nodes are
// separated by '/' or '\' (one may also lead the text); ',' ends an instance; the end of
// the text ends the path. Anything else, a value out of its field's range, or text
// longer than kMaxDeviceTextLength characters is malformed and converts to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "uefi/device-path.h"

namespace vesk::host {

// Longest text read from a caller's unterminated-looking string before giving up.
inline constexpr size_t kMaxDeviceTextLength = 16 * 1024;

// The bytes of one node (no end node after it); nullopt when malformed or empty.
std::optional<std::vector<uint8_t>> DeviceNodeFromText(std::u16string_view text);

// The bytes of a whole path, end-entire node included (the empty text is a lone end
// node); nullopt when malformed.
std::optional<std::vector<uint8_t>> DevicePathFromText(std::u16string_view text);

// Installs the platform's EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL on `handle`. The paths
// and nodes it hands out are pool blocks owned by the calling image.
void InstallDevicePathFromText(void *handle);

}  // namespace vesk::host
