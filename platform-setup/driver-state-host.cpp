/*
 * Clears the driver's shared globals so PlatformSetupEntry can run afresh, without closing the
 * event or withdrawing packages and protocols.
 */
#include "platform-setup/platform-setup.h"

VOID ResetPlatformSetupState() {
  ResolutionList = ResolutionListRecord{};
  GopNotifyEvent = nullptr;
  GopRegistration = nullptr;
  SettingsHiiHandle = nullptr;
  SettingsDriverHandle = nullptr;
  SettingsConfigAccess = EFI_HII_CONFIG_ACCESS_PROTOCOL{};
  PcdNative = nullptr;
}
