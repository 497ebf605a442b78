// Device path nodes: the generic header and the node types this firmware creates.
#pragma once

#include "base.h"

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Every node starts with this header; Length counts the header and is stored as two bytes
// so that nodes need no alignment.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
EFI_ASSERT_SIZE(EFI_DEVICE_PATH_PROTOCOL, 4);

#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7F

#define HW_PCI_DP 0x01
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05
#define ACPI_DP 0x01
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_VLAN_DP 0x14
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

// ACPI _HID values as ACPI nodes hold them: a compressed EISA id keeps the vendor ("PNP")
// in the low 16 bits and the product number in the high 16.
inline constexpr UINT32 EISA_PNP_VENDOR = 0x41D0;
constexpr UINT32 EisaPnpId(UINT32 Product) { return Product << 16 | EISA_PNP_VENDOR; }
inline constexpr UINT32 PCI_ROOT_HID = EisaPnpId(0x0A03);  // PNP0A03, a PCI root bridge
static_assert(PCI_ROOT_HID == 0x0A0341D0);

// The address bytes of an Ethernet MAC node (interface types 0 and 1); the node's field
// holds 32.
inline constexpr UINTN ETHERNET_ADDRESS_SIZE = 6;

#pragma pack(push, 1)
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
EFI_ASSERT_SIZE(PCI_DEVICE_PATH, 6);

// A child controller of a multi-controller device, by number.
struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};
EFI_ASSERT_SIZE(CONTROLLER_DEVICE_PATH, 8);

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
EFI_ASSERT_SIZE(ACPI_HID_DEVICE_PATH, 12);

struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
EFI_ASSERT_SIZE(VENDOR_DEVICE_PATH, 20);

struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};
EFI_ASSERT_SIZE(MAC_ADDR_DEVICE_PATH, 37);

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
EFI_ASSERT_SIZE(VLAN_DEVICE_PATH, 6);

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
EFI_ASSERT_SIZE(MEDIA_FW_VOL_DEVICE_PATH, 20);

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
EFI_ASSERT_SIZE(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, 20);
#pragma pack(pop)
