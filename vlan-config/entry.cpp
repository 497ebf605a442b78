// Image entry point of the VLAN configuration driver.
#include "support/platform-binding.h"
#include "vlan-config/driver-binding.h"

// A driver-model driver does nothing at entry beyond publishing its binding: the
// platform calls Supported and Start later, for each controller. The result is that of
// the publication.
extern "C" EFI_STATUS EFIAPI VlanConfigEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return RunVlanConfigPrologue(ImageHandle, SystemTable, &VlanDriverBinding, &VlanComponentName, &VlanComponentName2);
}
