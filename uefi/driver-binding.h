// UEFI driver model: driver binding and component name protocols.
#pragma once

#include "boot-services.h"
#include "device-path.h"

// Declares the binary interface through which firmware and drivers find and call each other under
// the UEFI driver model. A driver fills a binding table, whose Supported, Start and Stop entries
// are called in that order over a controller's life, and may publish name tables beside it for
// display. Callers reach the functions through these tables, so member order and the EFIAPI
// convention are part of the contract.
inline constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
inline constexpr EFI_GUID EFI_COMPONENT_NAME_PROTOCOL_GUID = {
    0x107A772C, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_COMPONENT_NAME2_PROTOCOL_GUID = {
    0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};

struct EFI_DRIVER_BINDING_PROTOCOL;

// Supported only tests the controller: it may run many times, so it must leave the device's state
// as it found it.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// NumberOfChildren selects the work: above zero, the handles in ChildHandleBuffer are stopped;
// zero stops the controller itself, once its children are gone.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // Among bindings that could manage one controller, a higher Version is tried earlier.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
// Three 8-byte pointers put Version at 24; 4 bytes of padding follow it, so ImageHandle starts at
// 32 and the two handles end at 48.
EFI_ASSERT_SIZE(EFI_DRIVER_BINDING_PROTOCOL, 48);
EFI_ASSERT_OFFSET(EFI_DRIVER_BINDING_PROTOCOL, Version, 24);
EFI_ASSERT_OFFSET(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle, 32);

// Component name (ISO 639-2 language codes) and component name 2 (RFC 4646 codes) share
// one layout; only the language code form differs.
struct EFI_COMPONENT_NAME_PROTOCOL;
struct EFI_COMPONENT_NAME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                                               CHAR16 **DriverName);
// A null ChildHandle asks for the controller's own name rather than a child's.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                                   EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                                   const CHAR8 *Language, CHAR16 **ControllerName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_DRIVER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                const CHAR8 *Language, CHAR16 **DriverName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                    EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                                    const CHAR8 *Language, CHAR16 **ControllerName);

struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  const CHAR8 *SupportedLanguages;
};
EFI_ASSERT_SIZE(EFI_COMPONENT_NAME_PROTOCOL, 24);

struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_COMPONENT_NAME2_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME GetControllerName;
  // Codes here are separated by semicolons, as in "en;fr", while the older table runs three-letter
  // codes together, as in "engfra".
  const CHAR8 *SupportedLanguages;
};
EFI_ASSERT_SIZE(EFI_COMPONENT_NAME2_PROTOCOL, 24);
