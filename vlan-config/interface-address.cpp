// The interface's MAC address, from wherever the network stack offers it, and its text.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "support/print.h"
#include "uefi/managed-network.h"
#include "vlan-config/vlan-config.h"

namespace {

// The mode record of a simple network interface; null for an interface without one.
const EFI_SIMPLE_NETWORK_MODE *ModeOf(VOID *Interface) {
  return Interface == nullptr ? nullptr : static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(Interface)->Mode;
}

EFI_STATUS ReadThroughManagedNetwork(EFI_HANDLE Controller, EFI_SIMPLE_NETWORK_MODE *Scratch) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      BootServices->HandleProtocol(Controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto *ServiceBinding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);

  EFI_HANDLE Child = nullptr;
  Status = ServiceBinding->CreateChild(ServiceBinding, &Child);
  if (EFI_ERROR(Status)) return Status;
  Interface = nullptr;
  Status = BootServices->HandleProtocol(Child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &Interface);
  if (!EFI_ERROR(Status)) {
    auto *ManagedNetwork = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(Interface);
    Status = ManagedNetwork->GetModeData(ManagedNetwork, nullptr, Scratch);
    // A fresh child is not configured yet; it still reports the interface's mode.
    if (Status == EFI_NOT_STARTED) Status = EFI_SUCCESS;
  }
  ServiceBinding->DestroyChild(ServiceBinding, Child);
  return Status;
}

// The VLAN id of the first VLAN node of Path, or 0 when there is none. The walk ends at the
// end node and at a node too short to be one.
UINT16 PathVlanId(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  for (;;) {
    const UINT16 Length = LoadLe16(Path->Length);
    if (Path->Type == END_DEVICE_PATH_TYPE && Path->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return 0;
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    if (Path->Type == MESSAGING_DEVICE_PATH && Path->SubType == MSG_VLAN_DP) {
      if (Length < sizeof(VLAN_DEVICE_PATH)) return 0;
      const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
      return (UINT16)(Bytes[4] | Bytes[5] << 8);
    }
    Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Path) + Length);
  }
}

}  // namespace

EFI_STATUS ReadInterfaceAddress(VlanControllerContext *Context, EFI_SIMPLE_NETWORK_MODE *Scratch,
                                const EFI_SIMPLE_NETWORK_MODE **Mode) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  VOID *Interface = nullptr;
  if (!EFI_ERROR(BootServices->HandleProtocol(Context->Controller, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &Interface)) &&
      ModeOf(Interface) != nullptr) {
    *Mode = ModeOf(Interface);
    return EFI_SUCCESS;
  }

  // The nearest handle up the controller's path that carries the simple network.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = HandleDevicePath(Context->Controller);
  EFI_HANDLE Parent = nullptr;
  if (Remaining != nullptr &&
      !EFI_ERROR(BootServices->LocateDevicePath(&EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &Remaining, &Parent)) &&
      Parent != nullptr) {
    Interface = nullptr;
    if (!EFI_ERROR(BootServices->HandleProtocol(Parent, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &Interface)) &&
        ModeOf(Interface) != nullptr) {
      *Mode = ModeOf(Interface);
      return EFI_SUCCESS;
    }
  }

  MemoryZero(Scratch, sizeof *Scratch);
  EFI_STATUS Status = ReadThroughManagedNetwork(Context->Controller, Scratch);
  if (EFI_ERROR(Status)) return Status;
  *Mode = Scratch;
  return EFI_SUCCESS;
}

CHAR16 *BuildMacText(const EFI_SIMPLE_NETWORK_MODE *Mode, const EFI_DEVICE_PATH_PROTOCOL *ControllerPath) {
  // The record comes from another driver: never read past its address field.
  UINTN Size = Mode->HwAddressSize;
  if (Size > sizeof(Mode->CurrentAddress.Addr)) Size = sizeof(Mode->CurrentAddress.Addr);
  // Two digits per byte, then "\" and four digits of a VLAN id, and the terminator.
  const UINTN Characters = 2 * Size + 6;
  auto *Text = static_cast<CHAR16 *>(PoolAllocateZeroed(Characters * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;

  CHAR16 *At = Text;
  for (UINTN Index = 0; Index < Size; ++Index, At += 2) {
    ValueToWideText(At, 3 * sizeof(CHAR16), PRINT_ZERO_PAD | PRINT_HEX, Mode->CurrentAddress.Addr[Index], 2);
  }
  const UINT16 VlanId = PathVlanId(ControllerPath);
  if (VlanId != 0) {
    *At++ = u'\\';
    ValueToWideText(At, 5 * sizeof(CHAR16), PRINT_ZERO_PAD | PRINT_HEX, VlanId, 4);
    At += 4;
  }
  *At = 0;
  return Text;
}
