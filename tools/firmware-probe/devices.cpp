// What the two driver-model drivers are offered: a VLAN service on the firmware's own
// network card and one driver-health instance. Both are what a network stack and a
// health-reporting driver would install on real firmware, kept as small as the drivers
// allow.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/driver-health.h"
#include "uefi/simple-network.h"
#include "uefi/vlan-config.h"

namespace {

// ---- the VLAN service: the probe's stand-in for the VLAN support a network stack would
// put on the card. It keeps the table in memory and nothing more: no VLAN devices, no
// tagged frames, nothing stored. It is what the VLAN driver needs to bind to a card that
// the firmware drives through its simple network protocol.

constexpr UINTN MAX_VLANS = 8;

EFI_VLAN_FIND_DATA Vlans[MAX_VLANS];
UINTN VlanCount;
UINTN VlanCalls;

EFI_STATUS EFIAPI VlanSet(EFI_VLAN_CONFIG_PROTOCOL *, UINT16 VlanId, UINT8 Priority) {
  ++VlanCalls;
  if (VlanId > EFI_VLAN_ID_MAX || Priority > EFI_VLAN_PRIORITY_MAX) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < VlanCount; ++I) {
    if (Vlans[I].VlanId == VlanId) {
      Vlans[I].Priority = Priority;
      return EFI_SUCCESS;
    }
  }
  if (VlanCount == MAX_VLANS) return EFI_OUT_OF_RESOURCES;
  Vlans[VlanCount++] = {VlanId, Priority};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VlanFind(EFI_VLAN_CONFIG_PROTOCOL *, UINT16 *VlanId, UINT16 *NumberOfVlan,
                           EFI_VLAN_FIND_DATA **Entries) {
  ++VlanCalls;
  if (NumberOfVlan == nullptr || Entries == nullptr) return EFI_INVALID_PARAMETER;
  *NumberOfVlan = 0;
  *Entries = nullptr;
  UINTN Matching = 0;
  for (UINTN I = 0; I < VlanCount; ++I)
    if (VlanId == nullptr || Vlans[I].VlanId == *VlanId) ++Matching;
  if (Matching == 0) return EFI_NOT_FOUND;
  auto *Found = static_cast<EFI_VLAN_FIND_DATA *>(PoolAllocateZeroed(Matching * sizeof(EFI_VLAN_FIND_DATA)));
  if (Found == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN At = 0;
  for (UINTN I = 0; I < VlanCount; ++I)
    if (VlanId == nullptr || Vlans[I].VlanId == *VlanId) Found[At++] = Vlans[I];
  *NumberOfVlan = (UINT16)Matching;
  *Entries = Found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VlanRemove(EFI_VLAN_CONFIG_PROTOCOL *, UINT16 VlanId) {
  ++VlanCalls;
  for (UINTN I = 0; I < VlanCount; ++I) {
    if (Vlans[I].VlanId != VlanId) continue;
    Vlans[I] = Vlans[--VlanCount];
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_VLAN_CONFIG_PROTOCOL VlanService = {VlanSet, VlanFind, VlanRemove};
EFI_HANDLE VlanCard;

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

EFI_STATUS FindNetworkCard(EFI_HANDLE *Card, EFI_SIMPLE_NETWORK_PROTOCOL **Network) {
  *Card = nullptr;
  *Network = nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_BOOT_SERVICES *Bs = PlatformBinding.BootServices;
  EFI_STATUS Status = Bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  // The card itself, not a VLAN device of it: the first handle in creation order.
  VOID *Interface = nullptr;
  Status = Count == 0 ? EFI_NOT_FOUND : Bs->HandleProtocol(Handles[0], &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &Interface);
  if (!EFI_ERROR(Status) && Interface == nullptr) Status = EFI_NOT_FOUND;
  if (!EFI_ERROR(Status)) {
    *Card = Handles[0];
    *Network = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(Interface);
  }
  Bs->FreePool(Handles);
  return Status;
}

EFI_STATUS InstallVlanService(EFI_HANDLE Card) {
  VlanCount = 0;
  VlanCalls = 0;
  VlanCard = Card;
  return PlatformBinding.BootServices->InstallProtocolInterface(&VlanCard, &EFI_VLAN_CONFIG_PROTOCOL_GUID,
                                                                EFI_NATIVE_INTERFACE, &VlanService);
}

EFI_STATUS UninstallVlanService() {
  if (VlanCard == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status =
      PlatformBinding.BootServices->UninstallProtocolInterface(VlanCard, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &VlanService);
  if (!EFI_ERROR(Status)) VlanCard = nullptr;
  return Status;
}

UINTN VlanServiceCalls() { return VlanCalls; }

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
