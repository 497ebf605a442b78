// The driver binding: which controllers the driver takes (those offering a VLAN service),
// starting on one (a context, the form's child handle, the context installed on the
// controller) and stopping again, children first.
#include "vlan-config/driver-binding.h"

#include "support/hii-strings.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "uefi/status.h"
#include "vlan-config/vlan-config.h"

// Platform/OEM driver range; ConnectController tries higher versions first.
#define VLAN_DRIVER_BINDING_VERSION 0x0AU

// ImageHandle and DriverBindingHandle are filled in by the entry prologue.
EFI_DRIVER_BINDING_PROTOCOL VlanDriverBinding = {Supported, Start, Stop, VLAN_DRIVER_BINDING_VERSION, nullptr, nullptr};
// GetDriverName and GetControllerName are overloaded on the type of This, and the member being
// initialized picks the matching one. The older record gives its language as a three-letter ISO
// 639-2 code, the newer one below in the RFC 4646 form.
EFI_COMPONENT_NAME_PROTOCOL VlanComponentName = {GetDriverName, GetControllerName, "eng"};
EFI_COMPONENT_NAME2_PROTOCOL VlanComponentName2 = {GetDriverName, GetControllerName, "en"};

namespace {

// The name is filed under both codes, so one table serves lookups through either record.
constexpr DriverNameTableEntry DriverNameTable[] = {
    {"eng;en", u"VLAN Configuration Driver"},
    {nullptr, nullptr},
};

// Takes back whatever PublishVlanForm left. When the child never got its open of the VLAN
// service, WithdrawVlanForm stops at once, so the child's protocols are removed here.
// FALSE when the child still carries FormAccess: the context must then stay allocated.
BOOLEAN DiscardVlanForm(VlanControllerContext *Context) {
  // Success means the child's open, its protocols and path, the MAC text and the package list are
  // already gone, which leaves only the context to free.
  if (WithdrawVlanForm(Context) == EFI_SUCCESS) return TRUE;
  if (Context->Child != nullptr) {
    EFI_STATUS Status = PlatformBinding.BootServices->UninstallMultipleProtocolInterfaces(
        Context->Child, &EFI_DEVICE_PATH_PROTOCOL_GUID, Context->ChildPath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
        &Context->FormAccess, static_cast<const EFI_GUID *>(nullptr));
    // FormAccess is a member of the context and ChildPath is itself an installed interface, so
    // neither may be released while the firmware still lists them on the child.
    if (EFI_ERROR(Status)) return FALSE;
    Context->Child = nullptr;
  }
  // If publication failed before a child existed, the block above is skipped and only the path,
  // possibly null as well, is left to free.
  PoolFree(Context->ChildPath);
  Context->ChildPath = nullptr;
  return TRUE;
}

}  // namespace

// Tests a controller by opening the service just as Start will. The open fails when the protocol
// is absent, and also when it is already held: with EFI_ALREADY_STARTED if this driver has it.
// RemainingDevicePath plays no part in the answer.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  VOID *Service = nullptr;
  EFI_STATUS Status =
      BootServices->OpenProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Service, This->DriverBindingHandle,
                                 ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  // The trial open has to be undone, or Start's own BY_DRIVER open of the same service would be
  // refused as already started.
  BootServices->CloseProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, This->DriverBindingHandle,
                              ControllerHandle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  EFI_HANDLE BindingHandle = This->DriverBindingHandle;
  VOID *Interface = nullptr;
  if (!EFI_ERROR(BootServices->OpenProtocol(ControllerHandle, &VLAN_CONTEXT_GUID, &Interface, BindingHandle,
                                            ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }

  VOID *Service = nullptr;
  EFI_STATUS Status = BootServices->OpenProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Service,
                                                 BindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;

  VlanControllerContext *Context = nullptr;
  VOID *Path = nullptr;
  Status = BootServices->OpenProtocol(ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path, BindingHandle,
                                      ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) goto CleanUp;

  // Every field but the signature and the form's operations starts at zero; a zeroed
  // block keeps the image free of a template that would be nearly all zeros.
  Context = static_cast<VlanControllerContext *>(PoolAllocateZeroed(sizeof *Context));
  if (Context == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto CleanUp;
  }
  Context->Signature = VLAN_CONTEXT_SIGNATURE;
  Context->FormAccess = {ExtractConfig, RouteConfig, Callback};
  Context->BindingHandle = BindingHandle;
  Context->Controller = ControllerHandle;
  Context->VlanService = static_cast<EFI_VLAN_CONFIG_PROTOCOL *>(Service);
  Context->ControllerPath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);

  Status = PublishVlanForm(Context);
  if (Status != EFI_SUCCESS) goto CleanUp;

  Status = BootServices->InstallMultipleProtocolInterfaces(&Context->Controller, &VLAN_CONTEXT_GUID, Context,
                                                           static_cast<const EFI_GUID *>(nullptr));
  if (!EFI_ERROR(Status)) return EFI_SUCCESS;

CleanUp:
  BootServices->CloseProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, BindingHandle, ControllerHandle);
  BootServices->CloseProtocol(ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, BindingHandle, ControllerHandle);
  if (Context != nullptr && DiscardVlanForm(Context)) PoolFree(Context);
  return Status;
}

// Works in two rounds. A disconnect first passes the child, as in (1, {Child}), and only the form
// is withdrawn while the context stays installed; the call with 0 children then finds that
// context, removes it and releases the controller.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE *ChildHandleBuffer) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  EFI_HANDLE BindingHandle = This->DriverBindingHandle;
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices->OpenProtocol(ControllerHandle, &VLAN_CONTEXT_GUID, &Interface, BindingHandle,
                                                 ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  auto *Context = static_cast<VlanControllerContext *>(Interface);

  if (NumberOfChildren != 0) {
    // A context has a single child, so a longer list or a foreign handle is refused before
    // anything is changed.
    if (NumberOfChildren != 1 || ChildHandleBuffer == nullptr || ChildHandleBuffer[0] != Context->Child) {
      return EFI_DEVICE_ERROR;
    }
    return WithdrawVlanForm(Context);
  }

  // The context is freed below, so nothing may still reach it through the child's
  // FormAccess; the platform normally stopped the child first.
  if (Context->Child != nullptr) {
    Status = WithdrawVlanForm(Context);
    if (EFI_ERROR(Status)) return Status;
  }
  // This comes before the service is closed: if the firmware refuses, the driver still holds both
  // controller and context, and Stop can be repeated. Child is null by then, so the repeat goes
  // straight to this step.
  Status = BootServices->UninstallMultipleProtocolInterfaces(ControllerHandle, &VLAN_CONTEXT_GUID, Context,
                                                             static_cast<const EFI_GUID *>(nullptr));
  if (EFI_ERROR(Status)) return Status;
  // The result of this close becomes the result of Stop. The context is off the controller by now
  // and is freed whichever way it turns out.
  Status =
      BootServices->CloseProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, BindingHandle, ControllerHandle);
  BootServices->CloseProtocol(ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, BindingHandle, ControllerHandle);
  // The controller is released and the child withdrawn: no one can reach the context any
  // more.
  PoolFree(Context);
  return Status;
}

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName) {
  return LookupDriverName(This, Language, DriverName, DriverNameTable);
}

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName) {
  return LookupDriverName(This, Language, DriverName, DriverNameTable);
}

// The driver names no controllers.
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName) {
  return EFI_UNSUPPORTED;
}
