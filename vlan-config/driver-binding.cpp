#include "vlan-config/driver-binding.h"

#include "uefi/status.h"

// Platform/OEM driver range; ConnectController tries higher versions first.
#define VLAN_DRIVER_BINDING_VERSION 0x0AU

// ImageHandle and DriverBindingHandle are filled in by the entry prologue.
EFI_DRIVER_BINDING_PROTOCOL VlanDriverBinding = {Supported, Start, Stop, VLAN_DRIVER_BINDING_VERSION,
                                                 nullptr, nullptr};
EFI_COMPONENT_NAME_PROTOCOL VlanComponentName = {GetDriverName, GetControllerName, "eng"};
EFI_COMPONENT_NAME2_PROTOCOL VlanComponentName2 = {GetDriverName, GetControllerName, "en"};

// Controller binding is not built yet: until it is, the driver claims no controller, so
// the platform never calls Start or Stop on a controller of ours.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return EFI_UNSUPPORTED;
}

// Nothing was ever started, so there is nothing to stop.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  return EFI_SUCCESS;
}

// The driver's name table and language matching are not built yet; until then no
// language is supported.
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName) {
  return EFI_UNSUPPORTED;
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
