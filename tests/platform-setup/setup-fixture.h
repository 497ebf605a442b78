// A simulated platform for the platform setup driver: HII services, a PCD native protocol
// double that records its calls, a spy over the boot services the entry point uses (with
// chosen failures), and readers for what the driver leaves in the HII database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/devices/graphics-output.h"
#include "host/hii/hii-services.h"
#include "host/pi/hob-builder.h"
#include "platform-setup/platform-setup.h"
#include "tests/doubles/pcd-double.h"
#include "uefi/pcd.h"
#include "uefi/uefi.h"

namespace vesk::test {

using Bytes = std::vector<uint8_t>;
using vesk::test::PcdCall;
using vesk::test::PcdNativeDouble;

// Failures a spy makes the next matching call return (EFI_SUCCESS: pass through).
struct ServiceFaults {
  EFI_STATUS installMultiple = EFI_SUCCESS;
  EFI_STATUS createEvent = EFI_SUCCESS;
  EFI_STATUS registerNotify = EFI_SUCCESS;
};

// Replaces LocateProtocol, CreateEvent, RegisterProtocolNotify, CloseEvent, the two
// multiple-interface services and the HII database's RemovePackageList with recorders
// that forward to the platform's own; restores them when destroyed. `calls` names each
// call in order ("CreateEvent", "CloseEvent", "RemovePackageList", ...); `located` holds
// the GUID of every LocateProtocol call.
class ServiceSpy {
 public:
  ServiceSpy(vesk::host::Platform &platform, vesk::host::HiiServices &hii);
  ~ServiceSpy();
  ServiceSpy(const ServiceSpy &) = delete;
  ServiceSpy &operator=(const ServiceSpy &) = delete;

  std::vector<std::string> calls;
  std::vector<EFI_GUID> located;
  ServiceFaults faults;
  EFI_EVENT createdEvent = nullptr;
  EFI_EVENT closedEvent = nullptr;

  bool Located(const EFI_GUID &guid) const;

 private:
  EFI_BOOT_SERVICES *bootServices_;
  EFI_BOOT_SERVICES savedBoot_;
  EFI_HII_DATABASE_PROTOCOL *database_;
  EFI_HII_DATABASE_REMOVE_PACK savedRemove_;
};

// One option of the resolution question as the registered form holds it.
struct ResolutionOption {
  std::u16string text;
  uint32_t value;
  uint8_t flags;
  uint8_t type;
};

class SetupHarness {
 public:
  // With `withHii` false the platform has no HII services at all.
  explicit SetupHarness(bool withHii = true);
  ~SetupHarness();

  vesk::host::Platform platform;
  std::unique_ptr<vesk::host::HiiServices> hii;
  PcdNativeDouble pcd;
  EFI_HANDLE image = nullptr;

  // Registers PlatformSetupEntry as an image and starts it; the entry's status.
  EFI_STATUS Start();
  EFI_STATUS Unload();

  void StoreSettings(const Bytes &data);
  void StoreResolution(uint32_t width, uint32_t height);
  // The stored "PlatformConfig" bytes; false when there is none.
  bool StoredSettings(Bytes *data, UINT32 *attributes = nullptr) const;

  // A HOB list (PHIT, the given hand-off tables' HOBs, end) published as the HOB list table.
  void PublishHobList(const std::vector<const void *> &handoffTables);
  // Publishes raw bytes as the HOB list (kept alive by the harness, 8-byte aligned).
  void PublishRawHobList(const Bytes &bytes);

  // The configuration access protocol on the image handle, or null.
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access() const;
  // The driver's registered package list (the first list carrying its GUID), or null.
  EFI_HII_HANDLE SettingsList() const;
  Bytes ExportSettingsList() const;
  std::u16string String(EFI_STRING_ID id) const;
  // True when the form holds the resolution question (question id 2).
  bool HasResolutionQuestion() const;
  std::vector<ResolutionOption> ResolutionOptions() const;

  // The storage's ConfigHdr, as the driver answers a null request.
  std::u16string ConfigHdr();
  // ExtractConfig's answer decoded into the 36-byte storage through the routing protocol.
  MainFormState Decode(const CHAR16 *results) const;

 private:
  std::vector<uint64_t> rawHobs_;
  vesk::host::HobList hobList_;
};

std::u16string Text(const CHAR16 *text);
std::u16string StateText(const MainFormState &state);

}  // namespace vesk::test
