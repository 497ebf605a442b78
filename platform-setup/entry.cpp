// Image entry point of the platform setup driver.
#include "support/platform-binding.h"

extern "C" EFI_STATUS EFIAPI PlatformSetupEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunPlatformSetupPrologue(ImageHandle, SystemTable);
  // The driver's own start-up is not built yet; until it is, the image only binds to the
  // platform and reports success.
  return EFI_SUCCESS;
}
