// Compiled for the firmware target only: registers the builder-written packages the way a
// driver does, so that the test can check where the compiler put them (read-only data,
// no dynamic initialiser).
#include "health-manager/health-packages.h"
#include "platform-setup-packages.h"
#include "support/hii-strings.h"
#include "vlan-config/vlan-packages.h"

extern "C" EFI_HII_HANDLE VeskProbeRegisterSettings(EFI_HANDLE DeviceHandle) {
  return RegisterPackages(&SETTINGS_FORMSET_GUID, DeviceHandle, platform_setup_packages::SettingsFormsBlock.Data,
                          platform_setup_packages::SettingsStringsBlock.Data, nullptr);
}

extern "C" EFI_HII_HANDLE VeskProbeRegisterHealth(EFI_HANDLE DeviceHandle) {
  return RegisterPackages(&FULL_LIST_FORMSET_GUID, DeviceHandle, health_packages::FullListFormsBlock.Data,
                          health_packages::ConfigListFormsBlock.Data, health_packages::HealthStringsBlock.Data,
                          nullptr);
}

extern "C" const UINT8 *VeskProbeVlanForms() { return vlan_packages::VlanFormsPackage.Data; }
