// Image entry point and unload handler of the platform setup driver.
#include "platform-setup/platform-setup.h"
#include "platform-setup/settings-packages.h"
#include "support/hii-strings.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "uefi/device-path-protocols.h"
#include "uefi/loaded-image.h"

ResolutionListRecord ResolutionList = {};
EFI_EVENT GopNotifyEvent = nullptr;
VOID *GopRegistration = nullptr;
EFI_HII_HANDLE SettingsHiiHandle = nullptr;
EFI_HANDLE SettingsDriverHandle = nullptr;

namespace {

#pragma pack(push, 1)
struct SettingsDevicePathRecord {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(SettingsDevicePathRecord) == 24, "vendor node and end node");

// Installed on the image handle; the form browser and the routing protocol find our
// configuration access protocol through it.
SettingsDevicePathRecord SettingsDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, PLATFORM_SETUP_DRIVER_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

EFI_STATUS InstallSettingsProtocols(EFI_HANDLE ImageHandle) {
  EFI_HANDLE Handle = ImageHandle;
  return PlatformBinding.BootServices->InstallMultipleProtocolInterfaces(
      &Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &SettingsDevicePath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
      &SettingsConfigAccess, static_cast<const EFI_GUID *>(nullptr));
}

EFI_STATUS UninstallSettingsProtocols(EFI_HANDLE ImageHandle) {
  return PlatformBinding.BootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &SettingsDevicePath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
      &SettingsConfigAccess, static_cast<const EFI_GUID *>(nullptr));
}

EFI_HII_HANDLE RegisterSettingsPackages(EFI_HANDLE ImageHandle) {
  // A platform without an HII database cannot take the form (the prologue leaves the
  // field null then); that counts as a refused registration.
  if (PlatformBinding.HiiDatabase == nullptr) return nullptr;
  return RegisterPackages(&PLATFORM_SETUP_DRIVER_GUID, ImageHandle, settings_packages::SettingsStringsBlock.Data,
                          settings_packages::SettingsFormsBlock.Data, static_cast<const VOID *>(nullptr));
}

VOID RemoveSettingsPackages() {
  EFI_HII_DATABASE_PROTOCOL *Database = PlatformBinding.HiiDatabase;
  Database->RemovePackageList(Database, SettingsHiiHandle);
  SettingsHiiHandle = nullptr;
}

// Withdraws what a failed entry set up, in reverse order: each step runs only for what
// was had, and the records are left as before the entry.
VOID DiscardSettings(EFI_HANDLE ImageHandle) {
  if (GopNotifyEvent != nullptr) PlatformBinding.BootServices->CloseEvent(GopNotifyEvent);
  GopNotifyEvent = nullptr;
  GopRegistration = nullptr;
  if (SettingsHiiHandle != nullptr) RemoveSettingsPackages();
  if (SettingsDriverHandle != nullptr) UninstallSettingsProtocols(ImageHandle);
  SettingsDriverHandle = nullptr;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PlatformSetupEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunPlatformSetupPrologue(ImageHandle, SystemTable);
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;

  VOID *Loaded = nullptr;
  if (!EFI_ERROR(BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded)) &&
      Loaded != nullptr) {
    static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->Unload = PlatformSetupUnload;
  }

  // The PCD values of this boot come from the preference stored at an earlier one; they
  // stay set whatever happens to the form below.
  ApplyStoredResolution();

  SettingsConfigAccess.ExtractConfig = ExtractConfig;
  SettingsConfigAccess.RouteConfig = RouteConfig;
  SettingsConfigAccess.Callback = Callback;
  EFI_STATUS Status = InstallSettingsProtocols(ImageHandle);
  if (EFI_ERROR(Status)) return Status;

  SettingsDriverHandle = ImageHandle;
  SettingsHiiHandle = RegisterSettingsPackages(ImageHandle);
  if (SettingsHiiHandle == nullptr) Status = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(Status)) {
    Status =
        BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGraphicsOutputInstalled, nullptr, &GopNotifyEvent);
    if (EFI_ERROR(Status)) GopNotifyEvent = nullptr;
  }
  if (!EFI_ERROR(Status)) {
    Status = BootServices->RegisterProtocolNotify(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, GopNotifyEvent, &GopRegistration);
  }
  if (EFI_ERROR(Status)) {
    DiscardSettings(ImageHandle);
    return Status;
  }
  // One run during start-up; until a device's modes have been read, every later
  // installation of a graphics output device runs it again.
  BootServices->SignalEvent(GopNotifyEvent);

  PublishHandoffTable();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformSetupUnload(EFI_HANDLE ImageHandle) {
  // The protocols point into this image. If they cannot be withdrawn (someone still holds
  // them open), the image must stay loaded, so that refusal is reported and nothing else
  // is torn down.
  EFI_STATUS Status = UninstallSettingsProtocols(ImageHandle);
  if (EFI_ERROR(Status)) return Status;

  if (GopNotifyEvent != nullptr) {
    // The notification never succeeded: no list was kept.
    PlatformBinding.BootServices->CloseEvent(GopNotifyEvent);
    GopNotifyEvent = nullptr;
    GopRegistration = nullptr;
  } else {
    PoolFree(ResolutionList.Entries);
    ResolutionList.Entries = nullptr;
    ResolutionList.Count = 0;
  }
  RemoveSettingsPackages();
  return EFI_SUCCESS;
}
