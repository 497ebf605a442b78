// Boot-time hand-over of the stored preference to the PCD service.
#include "platform-setup/platform-setup.h"
#include "support/platform-binding.h"
#include "uefi/pcd.h"

const PCD_NATIVE_PROTOCOL *PcdNative = nullptr;

namespace {

// The PCD driver starts before this one, so its protocol is looked up without waiting.
const PCD_NATIVE_PROTOCOL *LocatePcdNative() {
  if (PcdNative != nullptr) return PcdNative;
  VOID *Interface = nullptr;
  if (!EFI_ERROR(PlatformBinding.BootServices->LocateProtocol(&PCD_NATIVE_PROTOCOL_GUID, nullptr, &Interface))) {
    PcdNative = static_cast<const PCD_NATIVE_PROTOCOL *>(Interface);
  }
  return PcdNative;
}

}  // namespace

VOID ApplyStoredResolution() {
  PlatformConfigRecord Record;
  BOOLEAN ResolutionPresent = FALSE;
  if (EFI_ERROR(ReadSettingsVariable(&Record, &ResolutionPresent)) || !ResolutionPresent) return;
  // Without the PCD service there is nobody to tell; the preference waits for a boot
  // that has one.
  const PCD_NATIVE_PROTOCOL *Pcd = LocatePcdNative();
  if (Pcd == nullptr) return;
  // The values go as stored, unchecked against any mode; the PCD driver's answers change
  // nothing here. Its functions take no protocol pointer.
  Pcd->TokenSet32(PCD_TOKEN_VIDEO_WIDTH, Record.PreferredWidth);
  Pcd->TokenSet32(PCD_TOKEN_CONSOLE_WIDTH, Record.PreferredWidth);
  Pcd->TokenSet32(PCD_TOKEN_VIDEO_HEIGHT, Record.PreferredHeight);
  Pcd->TokenSet32(PCD_TOKEN_CONSOLE_HEIGHT, Record.PreferredHeight);
  Pcd->TokenSet8(PCD_TOKEN_RESOLUTION_SET, 1);
}
