// Image entry point of the driver health manager: its form handle and package list.
// Nothing is asked of any driver until one of the form sets opens.
#include "health-manager/health-manager.h"
#include "health-manager/health-packages.h"
#include "support/hii-strings.h"
#include "support/platform-binding.h"
#include "uefi/device-path.h"

EFI_HII_HANDLE HealthHiiHandle = nullptr;
EFI_HII_DATABASE_PROTOCOL *HealthHiiDatabase = nullptr;

namespace {

#pragma pack(push, 1)
struct HealthDevicePathRecord {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(HealthDevicePathRecord) == 24, "vendor node and end node");

// Installed on the form handle; the form browser and the routing protocol find our
// configuration access protocol through it.
HealthDevicePathRecord HealthDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, HEALTH_MANAGER_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

}  // namespace

extern "C" EFI_STATUS EFIAPI HealthManagerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunHealthManagerPrologue(ImageHandle, SystemTable);
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;

  VOID *Database = nullptr;
  BootServices->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &Database);
  HealthHiiDatabase = static_cast<EFI_HII_DATABASE_PROTOCOL *>(Database);

  EFI_HANDLE Handle = nullptr;
  BootServices->InstallMultipleProtocolInterfaces(&Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &HealthDevicePath,
                                                  &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &HealthConfigAccess,
                                                  static_cast<const EFI_GUID *>(nullptr));

  // Without an HII database the forms cannot be published; the image still starts.
  if (PlatformBinding.HiiDatabase != nullptr && Handle != nullptr) {
    HealthHiiHandle = RegisterPackages(&HEALTH_MANAGER_GUID, Handle, health_packages::FullListFormsBlock.Data,
                                       health_packages::ConfigListFormsBlock.Data,
                                       health_packages::HealthStringsBlock.Data, static_cast<const VOID *>(nullptr));
  }
  return EFI_SUCCESS;
}
