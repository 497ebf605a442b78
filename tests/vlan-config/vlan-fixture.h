// A simulated platform for the VLAN configuration driver: HII services, a browser holding
// the form's uncommitted storage, the driver started as a host image, network interfaces,
// and readers for what the driver left in the handle and HII databases.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/browser-hii/browser-storage.h"
#include "host/core/platform.h"
#include "host/devices/network-interface.h"
#include "host/hii/hii-services.h"
#include "uefi/uefi.h"
#include "vlan-config/vlan-config.h"

namespace vesk::test {

using Bytes = std::vector<uint8_t>;

// One check box of the VLAN list as the registered form holds it.
struct ListedEntry {
  std::u16string prompt;
  EFI_STRING_ID promptId;
  EFI_QUESTION_ID questionId;
  uint16_t varOffset;
};

// A driver binding that takes no controller and records every controller it was offered:
// shows which handles a ConnectController reached.
class ConnectWitness {
 public:
  explicit ConnectWitness(vesk::host::Platform &platform);
  ~ConnectWitness();
  std::vector<EFI_HANDLE> offered;
  bool Offered(EFI_HANDLE handle) const;

 private:
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Refuse(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                                EFI_HANDLE *Children);
  EFI_DRIVER_BINDING_PROTOCOL binding_;  // first: This leads back here
  vesk::host::Platform &platform_;
  EFI_HANDLE handle_ = nullptr;
};

class VlanHarness {
 public:
  // With `storageBrowser` false no form browser is installed, so that a test can put the
  // platform's real one in its place.
  explicit VlanHarness(bool storageBrowser = true);
  ~VlanHarness();

  vesk::host::Platform platform;
  std::unique_ptr<vesk::host::HiiServices> hii;
  vesk::host::BrowserStorage browser{platform};
  EFI_HANDLE image = nullptr;

  // Registers VlanConfigEntry as an image and starts it; the entry's status.
  EFI_STATUS Load();
  EFI_STATUS Unload();
  // A network interface, installed; `n` picks its MAC and PCI device (n = 1, 2, ...).
  std::unique_ptr<vesk::host::NetworkInterface> AddInterface(int n = 1,
                                                             vesk::host::NetworkInterfaceOptions options = {});
  EFI_STATUS Connect(EFI_HANDLE controller);
  EFI_STATUS Disconnect(EFI_HANDLE controller);
  EFI_DRIVER_BINDING_PROTOCOL *Binding();

  // The context installed on `controller`, or null.
  VlanControllerContext *Context(EFI_HANDLE controller) const;
  std::u16string String(EFI_HII_HANDLE list, EFI_STRING_ID id) const;
  // The check boxes between the list labels of form 1.
  std::vector<ListedEntry> Listed(EFI_HII_HANDLE list) const;
  size_t PackageListCount() const;

  // The browser's uncommitted "VlanNvData".
  void SetStorage(const VlanNvData &data);
  VlanNvData Storage() const;
  // Callback through the context's FormAccess; *request receives the action request.
  EFI_STATUS Callback(VlanControllerContext *context, EFI_BROWSER_ACTION action, EFI_QUESTION_ID question,
                      EFI_BROWSER_ACTION_REQUEST *request);
};

std::u16string Text(const CHAR16 *text);
// Frees a pool string of the driver after reading it.
std::u16string TakeText(CHAR16 *text);

}  // namespace vesk::test
