// The image's record of platform pointers, the entry prologues that fill it, and the
// small platform look-ups built on it.
//
// Every support service reaches the platform through PlatformBinding. Each image has its
// own copy (module-wide, all null until its entry prologue runs). Nothing it points to is
// owned by the image, so nothing here is ever freed.
#pragma once

#include "uefi/base.h"
#include "uefi/boot-services.h"
#include "uefi/device-path-protocols.h"
#include "uefi/device-path.h"
#include "uefi/driver-binding.h"
#include "uefi/dxe-services.h"
#include "uefi/hii-config-routing.h"
#include "uefi/hii-database.h"
#include "uefi/hii-font.h"
#include "uefi/hii-image.h"
#include "uefi/hii-string.h"
#include "uefi/pi-hob.h"
#include "uefi/runtime-services.h"
#include "uefi/status.h"
#include "uefi/system-table.h"

struct PlatformBindingRecord {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *DevicePathUtilities;
  EFI_HII_STRING_PROTOCOL *HiiString;
  EFI_HII_DATABASE_PROTOCOL *HiiDatabase;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *HiiConfigRouting;
  EFI_HII_FONT_PROTOCOL *HiiFont;
  EFI_HII_IMAGE_PROTOCOL *HiiImage;
  // Changes once at most after the prologue: null to the found list (LookupHobList).
  VOID *HobList;
  VOID *DxeServices;
};

extern PlatformBindingRecord PlatformBinding;

// Entry prologues, one per deliverable. Each records the platform tables and locates the
// protocols its deliverable's support services need, in a fixed order, ignoring every
// result: a protocol the platform lacks leaves its field null.
VOID RunPcdDatabasePrologue(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunPlatformSetupPrologue(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunHealthManagerPrologue(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The driver-model prologue ends with PublishDriverModel and returns its status; the
// image handle is kept in the binding record, not in PlatformBinding.
EFI_STATUS RunVlanConfigPrologue(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                 EFI_DRIVER_BINDING_PROTOCOL *DriverBinding, EFI_COMPONENT_NAME_PROTOCOL *ComponentName,
                                 EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2);

// Makes UnloadDriverModelImage the image's unload handler, sets the binding's ImageHandle
// and DriverBindingHandle to ImageHandle and installs the three records there. Returns
// the install status; nothing is rolled back when it fails. The records must live as long
// as the image (they are static in the driver).
EFI_STATUS PublishDriverModel(EFI_HANDLE ImageHandle, EFI_DRIVER_BINDING_PROTOCOL *DriverBinding,
                              EFI_COMPONENT_NAME_PROTOCOL *ComponentName, EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2);

// Unload handler of a driver-model image: disconnects every binding produced by ImageHandle
// from every handle and withdraws the binding and its component names. Succeeds only when
// nothing of the image is left installed: a binding that still holds a protocol of some
// handle as a driver or for a child after the disconnects stays installed (so a later
// unload can try again) and makes the result EFI_DEVICE_ERROR; a failure to list the
// handles or to uninstall is returned as well (the first failure wins).
EFI_STATUS EFIAPI UnloadDriverModelImage(EFI_HANDLE ImageHandle);

// Sets *Table to the VendorTable of the first configuration-table entry named Guid and
// returns EFI_SUCCESS; else *Table is null and the result EFI_NOT_FOUND.
EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table);

// The HOB list, or null when the configuration table has none. A hit is cached in
// PlatformBinding.HobList; a miss is not, so a later call searches again.
VOID *LookupHobList();

// The device path installed on Handle, or null.
EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle);

#if !defined(VESK_FIRMWARE)
// Host build only, for tests: one test process runs many prologues, each of which expects
// the record it starts from to be all null, as in a freshly loaded image.
VOID ResetPlatformBinding();
#endif
