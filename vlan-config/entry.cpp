// Image entry point (placeholder until the driver's own start-up lands).
#include "uefi/system-table.h"

extern "C" EFI_STATUS EFIAPI VlanConfigEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return EFI_SUCCESS;
}
