// EFI_VLAN_CONFIG_PROTOCOL: 802.1Q VLANs of a network interface.
#pragma once

#include "base.h"
#include "status.h"

inline constexpr EFI_GUID EFI_VLAN_CONFIG_PROTOCOL_GUID = {
    0x9E23D768, 0xD2F3, 0x4366, {0x9F, 0xC3, 0x3A, 0x7A, 0xBA, 0x86, 0x43, 0x74}};

// An 802.1Q tag holds a 12-bit id, of which 4095 is reserved, and a 3-bit priority, so priorities
// run from 0 to 7.
#define EFI_VLAN_ID_MAX 4094
#define EFI_VLAN_PRIORITY_MAX 7

struct EFI_VLAN_FIND_DATA {
  UINT16 VlanId;
  UINT8 Priority;
};
// Two bytes of id and one of priority are padded to four, so that the id of each following entry
// in an array stays 2-byte aligned.
EFI_ASSERT_SIZE(EFI_VLAN_FIND_DATA, 4);
EFI_ASSERT_OFFSET(EFI_VLAN_FIND_DATA, Priority, 2);

struct EFI_VLAN_CONFIG_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_SET)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId, UINT8 Priority);
// Entries is allocated from boot-services pool by the callee; the caller frees it.
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_FIND)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *VlanId,
                                                 UINT16 *NumberOfVlan, EFI_VLAN_FIND_DATA **Entries);
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_REMOVE)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId);

// Callers reach each operation by its offset, so the order of the three pointers is fixed.
struct EFI_VLAN_CONFIG_PROTOCOL {
  EFI_VLAN_CONFIG_SET Set;
  EFI_VLAN_CONFIG_FIND Find;
  EFI_VLAN_CONFIG_REMOVE Remove;
};
EFI_ASSERT_SIZE(EFI_VLAN_CONFIG_PROTOCOL, 24);
