// The platform's HII services as one unit: database, string and configuration routing
// protocols, installed together on one new handle of a platform.
//
// The services must not outlive their platform; destroying them first uninstalls the
// protocols, so nothing can reach freed interfaces.
#pragma once

#include <memory>

#include "host/hii/hii-config-routing.h"
#include "host/hii/hii-database.h"
#include "host/hii/hii-strings.h"
#include "uefi/base.h"

namespace vesk::host {

class Platform;

class HiiServices {
 public:
  explicit HiiServices(Platform &platform);
  ~HiiServices();
  HiiServices(const HiiServices &) = delete;
  HiiServices &operator=(const HiiServices &) = delete;

  // Installs the three protocols on a new handle. Fails (and installs nothing) when the
  // platform refuses one of them.
  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }

  HiiDatabase &Database() { return database_; }
  HiiStrings &Strings() { return strings_; }
  HiiConfigRouting &Routing() { return routing_; }

 private:
  void Uninstall();

  Platform &platform_;
  HiiDatabase database_;
  HiiStrings strings_;
  HiiConfigRouting routing_;
  EFI_HANDLE handle_ = nullptr;
  bool installed_[3] = {false, false, false};
};

// Creates the services for `platform` and installs them; null when installing failed.
std::unique_ptr<HiiServices> InstallHiiServices(Platform &platform);

}  // namespace vesk::host
