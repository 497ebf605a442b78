// The devices the two driver-model drivers are offered: a VLAN-capable network
// controller and one driver-health instance. Both are what a network driver and a
// health-reporting driver would install on real firmware, kept as small as the drivers
// allow.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/device-path.h"
#include "uefi/driver-health.h"
#include "uefi/simple-network.h"
#include "uefi/vlan-config.h"

namespace {

// ---- the network controller: a MAC device path, a simple network protocol that is
// present but never started, and a VLAN service keeping its table in memory.

constexpr UINT8 STATION_ADDRESS[6] = {0x52, 0x54, 0x00, 0x56, 0x45, 0x4B};
constexpr UINTN MAX_VLANS = 8;

// The first VlanCount entries are in use, and each id occurs once because VlanSet updates an
// existing entry in place. What lies beyond the count is stale and must not be read.
EFI_VLAN_FIND_DATA Vlans[MAX_VLANS];
UINTN VlanCount;

// Adds a VLAN or changes the priority of an existing one. Both limits are inclusive.
EFI_STATUS EFIAPI VlanSet(EFI_VLAN_CONFIG_PROTOCOL *, UINT16 VlanId, UINT8 Priority) {
  if (VlanId > EFI_VLAN_ID_MAX || Priority > EFI_VLAN_PRIORITY_MAX) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < VlanCount; ++I) {
    if (Vlans[I].VlanId == VlanId) {
      Vlans[I].Priority = Priority;
      return EFI_SUCCESS;
    }
  }
  // Checked only after the search, so a full table still accepts a new priority for an id it
  // already holds.
  if (VlanCount == MAX_VLANS) return EFI_OUT_OF_RESOURCES;
  Vlans[VlanCount++] = {VlanId, Priority};
  return EFI_SUCCESS;
}

// A null VlanId asks for the whole table, otherwise for the one matching entry. The result is a
// pool block that is not kept here, so the caller has to free it.
EFI_STATUS EFIAPI VlanFind(EFI_VLAN_CONFIG_PROTOCOL *, UINT16 *VlanId, UINT16 *NumberOfVlan,
                           EFI_VLAN_FIND_DATA **Entries) {
  if (NumberOfVlan == nullptr || Entries == nullptr) return EFI_INVALID_PARAMETER;
  *NumberOfVlan = 0;
  *Entries = nullptr;
  // Counted first so that the block can be allocated at its exact size.
  UINTN Matching = 0;
  for (UINTN I = 0; I < VlanCount; ++I)
    if (VlanId == nullptr || Vlans[I].VlanId == *VlanId) ++Matching;
  // An empty table and an unknown id end the same way: not found, with the count at 0 and the
  // pointer null.
  if (Matching == 0) return EFI_NOT_FOUND;
  auto *Found = static_cast<EFI_VLAN_FIND_DATA *>(PoolAllocateZeroed(Matching * sizeof(EFI_VLAN_FIND_DATA)));
  if (Found == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN At = 0;
  // The condition has to stay the same as in the counting loop, or this one would write past the
  // block or leave zeroed entries in it.
  for (UINTN I = 0; I < VlanCount; ++I)
    if (VlanId == nullptr || Vlans[I].VlanId == *VlanId) Found[At++] = Vlans[I];
  *NumberOfVlan = (UINT16)Matching;
  *Entries = Found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VlanRemove(EFI_VLAN_CONFIG_PROTOCOL *, UINT16 VlanId) {
  for (UINTN I = 0; I < VlanCount; ++I) {
    if (Vlans[I].VlanId != VlanId) continue;
    // The last entry fills the gap, so order is not kept: removing 10 from 10, 20, 30 leaves 30,
    // 20. Removing the last entry just copies it onto itself.
    Vlans[I] = Vlans[--VlanCount];
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The functions ignore their protocol pointer and work on the one table above, so this service can
// stand for a single controller only.
EFI_VLAN_CONFIG_PROTOCOL VlanService = {VlanSet, VlanFind, VlanRemove};

// Fills the Start, Stop and Shutdown slots. Since even Start is refused, the interface stays in
// the stopped state that its mode data reports, and a driver can learn the address only from that
// data.
EFI_STATUS EFIAPI NetworkNotStarted(EFI_SIMPLE_NETWORK_PROTOCOL *) { return EFI_NOT_STARTED; }
EFI_STATUS EFIAPI NetworkInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *, UINTN, UINTN) { return EFI_NOT_STARTED; }
EFI_STATUS EFIAPI NetworkReset(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN) { return EFI_NOT_STARTED; }
EFI_STATUS EFIAPI NetworkReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *, UINT32, UINT32, BOOLEAN, UINTN,
                                        EFI_MAC_ADDRESS *) {
  return EFI_NOT_STARTED;
}
EFI_STATUS EFIAPI NetworkStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, EFI_MAC_ADDRESS *) {
  return EFI_NOT_STARTED;
}
EFI_STATUS EFIAPI NetworkStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN *, EFI_NETWORK_STATISTICS *) {
  return EFI_NOT_STARTED;
}
EFI_STATUS EFIAPI NetworkMcastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, EFI_IP_ADDRESS *, EFI_MAC_ADDRESS *) {
  return EFI_NOT_STARTED;
}
EFI_STATUS EFIAPI NetworkNvData(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN, UINTN, VOID *) {
  return EFI_NOT_STARTED;
}
// Like the other stubs, it leaves its output parameters untouched, so callers must go by the
// status.
EFI_STATUS EFIAPI NetworkGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *, UINT32 *, VOID **) { return EFI_NOT_STARTED; }
EFI_STATUS EFIAPI NetworkTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *, UINTN, UINTN, VOID *, EFI_MAC_ADDRESS *,
                                  EFI_MAC_ADDRESS *, UINT16 *) {
  return EFI_NOT_STARTED;
}
EFI_STATUS EFIAPI NetworkReceive(EFI_SIMPLE_NETWORK_PROTOCOL *, UINTN *, UINTN *, VOID *, EFI_MAC_ADDRESS *,
                                 EFI_MAC_ADDRESS *, UINT16 *) {
  return EFI_NOT_STARTED;
}

EFI_SIMPLE_NETWORK_MODE NetworkMode;
// The initializer is positional and has to follow the protocol's field order. The null entry is
// the wait-for-packet event, which a network that receives nothing does not need.
EFI_SIMPLE_NETWORK_PROTOCOL Network = {
    EFI_SIMPLE_NETWORK_PROTOCOL_REVISION,
    NetworkNotStarted,
    NetworkNotStarted,
    NetworkInitialize,
    NetworkReset,
    NetworkNotStarted,
    NetworkReceiveFilters,
    NetworkStationAddress,
    NetworkStatistics,
    NetworkMcastIpToMac,
    NetworkNvData,
    NetworkGetStatus,
    NetworkTransmit,
    NetworkReceive,
    nullptr,
    &NetworkMode,
};

#pragma pack(push, 1)
// Code that walks a device path steps by each node's length, so the end node must follow the MAC
// node without padding.
struct NetworkDevicePath {
  MAC_ADDR_DEVICE_PATH Mac;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
// The handle database keeps the pointer it is given, not a copy, so the path has to live as long
// as the installed protocol.
NetworkDevicePath NetworkPath;

// ---- the driver-health instance: one controller-less driver that is healthy.

EFI_STATUS EFIAPI GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL *, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                  EFI_DRIVER_HEALTH_STATUS *HealthStatus, EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList,
                                  EFI_HII_HANDLE *FormHiiHandle) {
  if (HealthStatus == nullptr) return EFI_INVALID_PARAMETER;
  // Health is reported only for the driver as a whole, which a caller asks for by passing both
  // handles as null.
  if (ControllerHandle != nullptr || ChildHandle != nullptr) return EFI_UNSUPPORTED;
  *HealthStatus = EfiDriverHealthStatusHealthy;
  // The message list and the form handle are optional outputs. Null tells the caller that there is
  // no message and no repair form.
  if (MessageList != nullptr) *MessageList = nullptr;
  if (FormHiiHandle != nullptr) *FormHiiHandle = nullptr;
  return EFI_SUCCESS;
}

// Nothing is ever unhealthy here, so it succeeds without calling the progress callback.
EFI_STATUS EFIAPI Repair(EFI_DRIVER_HEALTH_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, EFI_DRIVER_HEALTH_REPAIR_NOTIFY) {
  return EFI_SUCCESS;
}

EFI_DRIVER_HEALTH_PROTOCOL Health = {GetHealthStatus, Repair};

}  // namespace

// Rebuilds the mode data, the device path and the VLAN table before publishing them, so a driver
// cannot see half-filled data and a repeated install starts afresh.
EFI_STATUS InstallNetworkController(EFI_HANDLE *Controller) {
  NetworkMode = EFI_SIMPLE_NETWORK_MODE{};
  // Has to agree with the stubs above, which answer every call as not started.
  NetworkMode.State = EfiSimpleNetworkStopped;
  // The address field has room for 32 bytes; this tells readers that only the first six count.
  NetworkMode.HwAddressSize = sizeof STATION_ADDRESS;
  // An Ethernet header is two 6-byte addresses and a 2-byte type; 1500 is the usual payload limit.
  NetworkMode.MediaHeaderSize = 14;
  NetworkMode.MaxPacketSize = 1500;
  NetworkMode.IfType = 1;  // Ethernet
  MemoryCopy(NetworkMode.CurrentAddress.Addr, STATION_ADDRESS, sizeof STATION_ADDRESS);
  MemoryCopy(NetworkMode.PermanentAddress.Addr, STATION_ADDRESS, sizeof STATION_ADDRESS);
  // Three 16-bit units cover the six bytes of an Ethernet broadcast address.
  MemoryFill16(NetworkMode.BroadcastAddress.Addr, 3, 0xFFFF);
  // Without this flag a reader may not rely on MediaPresent, set on the next line.
  NetworkMode.MediaPresentSupported = TRUE;
  NetworkMode.MediaPresent = TRUE;

  NetworkPath = NetworkDevicePath{};
  // The length is stored as two bytes, low byte first. The node is 37 bytes long, so the high byte
  // is 0.
  NetworkPath.Mac.Header = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {sizeof(MAC_ADDR_DEVICE_PATH), 0}};
  MemoryCopy(NetworkPath.Mac.MacAddress.Addr, STATION_ADDRESS, sizeof STATION_ADDRESS);
  NetworkPath.Mac.IfType = 1;
  NetworkPath.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  // Emptying the table only takes the count; old entries are overwritten as new ones are added.
  VlanCount = 0;

  *Controller = nullptr;
  // With a null handle the firmware creates a new one. The three protocols go on together or, if
  // one fails, not at all; the final null ends the list.
  return PlatformBinding.BootServices->InstallMultipleProtocolInterfaces(
      Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &NetworkPath, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &Network,
      &EFI_VLAN_CONFIG_PROTOCOL_GUID, &VlanService, nullptr);
}

// Must name the same interfaces as the install. If a driver still holds one open, the call fails
// and the controller stays complete.
EFI_STATUS UninstallNetworkController(EFI_HANDLE Controller) {
  return PlatformBinding.BootServices->UninstallMultipleProtocolInterfaces(
      Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &NetworkPath, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &Network,
      &EFI_VLAN_CONFIG_PROTOCOL_GUID, &VlanService, nullptr);
}

EFI_STATUS InstallDriverHealth(EFI_HANDLE *Handle) {
  *Handle = nullptr;
  // The handle carries this protocol alone, with no device path, since the instance belongs to no
  // controller.
  return PlatformBinding.BootServices->InstallProtocolInterface(Handle, &EFI_DRIVER_HEALTH_PROTOCOL_GUID,
                                                                EFI_NATIVE_INTERFACE, &Health);
}

EFI_STATUS UninstallDriverHealth(EFI_HANDLE Handle) {
  return PlatformBinding.BootServices->UninstallProtocolInterface(Handle, &EFI_DRIVER_HEALTH_PROTOCOL_GUID, &Health);
}
