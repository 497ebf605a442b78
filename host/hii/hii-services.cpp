// Installation of the platform's HII services.
#include "host/hii/hii-services.h"

#include "host/core/platform.h"

namespace vesk::host {

// Builds the database, string and routing objects and publishes their interfaces on one platform
// handle. Install adds them in order and marks each success in installed_; Uninstall, run by the
// destructor and by a failed Install, removes the marked ones in reverse. Both index installed_ by
// position, so their GUID and interface arrays must keep the same order.
HiiServices::HiiServices(Platform &platform)
    : platform_(platform), database_(platform), strings_(database_), routing_(platform) {}

HiiServices::~HiiServices() { Uninstall(); }

EFI_STATUS HiiServices::Install() {
  if (handle_ != nullptr) return EFI_ALREADY_STARTED;
  const EFI_GUID *guids[3] = {&EFI_HII_DATABASE_PROTOCOL_GUID, &EFI_HII_STRING_PROTOCOL_GUID,
                              &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID};
  void *interfaces[3] = {database_.Protocol(), strings_.Protocol(), routing_.Protocol()};
  EFI_HANDLE handle = nullptr;
  for (int i = 0; i < 3; ++i) {
    EFI_STATUS status = platform_.InstallProtocol(&handle, *guids[i], interfaces[i]);
    if (EFI_ERROR(status)) {
      // Uninstall works on handle_, so it must be set first. If the second protocol fails, only
      // the first is removed, and handle_ ends up null again.
      handle_ = handle;
      Uninstall();
      return status;
    }
    installed_[i] = true;
  }
  handle_ = handle;
  return EFI_SUCCESS;
}

void HiiServices::Uninstall() {
  const EFI_GUID *guids[3] = {&EFI_HII_DATABASE_PROTOCOL_GUID, &EFI_HII_STRING_PROTOCOL_GUID,
                              &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID};
  void *interfaces[3] = {database_.Protocol(), strings_.Protocol(), routing_.Protocol()};
  for (int i = 2; i >= 0; --i) {
    if (installed_[i]) platform_.UninstallProtocol(handle_, *guids[i], interfaces[i]);
    installed_[i] = false;
  }
  handle_ = nullptr;
}

std::unique_ptr<HiiServices> InstallHiiServices(Platform &platform) {
  auto services = std::make_unique<HiiServices>(platform);
  if (EFI_ERROR(services->Install())) return nullptr;
  return services;
}

}  // namespace vesk::host
