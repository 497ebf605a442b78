// A simulated platform for the driver health manager: HII services, the platform's
// device-path-to-text, driver-health device models, and readers for what the manager
// leaves in its package list (the entries between the list labels, its strings).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "health-manager/health-manager.h"
#include "host/core/platform.h"
#include "host/devices/driver-health.h"
#include "host/hii/hii-services.h"
#include "tests/doubles/text.h"

namespace vesk::test {

using Bytes = std::vector<uint8_t>;
using vesk::host::HealthAnswer;
using vesk::host::HealthControllerConfig;
using vesk::host::HealthDriver;
using vesk::host::HealthDriverConfig;
using vesk::host::NameProtocols;
using vesk::host::Translation;

// One opcode of a list: its bytes (header included).
struct Entry {
  Bytes bytes;
  uint8_t code() const { return bytes[0]; }
  size_t size() const { return bytes.size(); }
  uint16_t At16(size_t offset) const { return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8); }
  EFI_GUID GuidAt(size_t offset) const;
};

// A controller answering `status`, named "Controller <last hex digit of pci>" (and in
// French) unless `names` is false.
HealthControllerConfig ControllerAnswering(uint8_t pci, EFI_DRIVER_HEALTH_STATUS status, bool names = true);
// A driver named `name` (English and French) through both name protocols.
HealthDriverConfig NamedDriver(uint8_t tag, const std::u16string &name,
                               std::vector<HealthControllerConfig> controllers);

class HealthHarness {
 public:
  HealthHarness();
  ~HealthHarness();

  vesk::host::Platform platform;
  std::unique_ptr<vesk::host::HiiServices> hii;
  std::vector<std::unique_ptr<HealthDriver>> drivers;
  EFI_HANDLE image = nullptr;

  // Installs a driver model and connects its controllers.
  HealthDriver &AddDriver(HealthDriverConfig config, bool connect = true);
  // Registers HealthManagerEntry as an image and starts it; the entry's status.
  EFI_STATUS Start();

  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access() const;
  // The browser's calls: a value and an action request are always passed.
  EFI_STATUS Callback(EFI_BROWSER_ACTION action, EFI_QUESTION_ID question);
  EFI_STATUS Open(bool configOnly = false);
  EFI_STATUS Close(bool configOnly = false);

  // The entries between the two labels of the form set's form.
  std::vector<Entry> ListEntries(const EFI_GUID &formSet) const;
  // A string of the manager's package list; nullopt when that language has none.
  std::optional<std::u16string> String(EFI_STRING_ID id, const std::string &language = "en-US") const;
  // The manager's string packages as they are held now.
  std::vector<Bytes> StringPackages() const;
  size_t Blocks() const { return platform.TotalOutstandingBlocks(); }
  // PlatformLang, the language names are asked in and texts are read in.
  void SetPlatformLanguage(const std::string &language);
};

std::u16string Wide(const CHAR16 *text);

}  // namespace vesk::test
