// The driver-model records of the VLAN configuration driver: its driver binding and the
// two component-name protocols. They are static for the life of the image; the entry
// prologue publishes them on the image handle and the unload handler withdraws them.
#pragma once

#include "uefi/driver-binding.h"
#include "uefi/system-table.h"

extern EFI_DRIVER_BINDING_PROTOCOL VlanDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL VlanComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL VlanComponentName2;

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE *ChildHandleBuffer);

// One operation behind both component-name records; only the language form differs.
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName);
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName);
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName);
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName);

extern "C" EFI_STATUS EFIAPI VlanConfigEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
