/*
 * Sets up a simulated platform for the driver health manager and reads back what the manager
 * publishes. A harness clears the manager's global state when built and again when destroyed, so
 * no test inherits another's table or handles. A test adds driver models, starts the manager's
 * image, sends it browser callbacks through the installed config access protocol, then reads
 * opcodes and strings from the HII database. Start has to come before the readers, because they
 * look packages up under HealthHiiHandle, which the manager's entry sets.
 */
#include "health-fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/platform-binding.h"
#include "uefi/runtime-services.h"

namespace vesk::test {

// Copies instead of casting because a GUID inside an opcode may be unaligned. The caller must
// leave 16 bytes after the offset.
EFI_GUID Entry::GuidAt(size_t offset) const {
  EFI_GUID guid;
  std::memcpy(&guid, bytes.data() + offset, sizeof guid);
  return guid;
}

HealthControllerConfig ControllerAnswering(uint8_t pci, EFI_DRIVER_HEALTH_STATUS status, bool names) {
  HealthControllerConfig c;
  c.pciDevice = pci;
  c.answer.status = status;
  if (names) {
    // Only the low hex digit is kept, so 0x13 becomes "Controller 3" and 0x23 would get the same
    // name.
    const std::u16string n = u"Controller " + std::u16string(1, static_cast<char16_t>(u"0123456789ABCDEF"[pci & 0xF]));
    // Eleven characters, "Controller " with its space, are dropped to leave the digit.
    c.answer.names = {{"en-US", n}, {"fr-FR", u"Contrôleur " + n.substr(11)}};
  }
  return c;
}

HealthDriverConfig NamedDriver(uint8_t tag, const std::u16string &name,
                               std::vector<HealthControllerConfig> controllers) {
  HealthDriverConfig config;
  config.tag = tag;
  config.driverNames = {{"en-US", name}, {"fr-FR", u"Pilote " + name}};
  config.controllers = std::move(controllers);
  return config;
}

HealthHarness::HealthHarness() {
  // Each test is a freshly loaded image.
  ResetPlatformBinding();
  ResetHealthManagerState();
  hii = vesk::host::InstallHiiServices(platform);
  EXPECT_NE(hii, nullptr);
}

HealthHarness::~HealthHarness() {
  // The models were built on the platform and the HII database, so they go while both still exist.
  drivers.clear();
  ResetPlatformBinding();
  ResetHealthManagerState();
}

HealthDriver &HealthHarness::AddDriver(HealthDriverConfig config, bool connect) {
  // Holding each model by pointer keeps the returned references valid when the vector grows.
  drivers.push_back(std::make_unique<HealthDriver>(platform, &hii->Database(), std::move(config)));
  HealthDriver &driver = *drivers.back();
  EXPECT_EQ(driver.Install(), EFI_SUCCESS);
  if (connect) driver.ConnectControllers();
  return driver;
}

EFI_STATUS HealthHarness::Start() {
  EFI_STATUS status = platform.RegisterHostImage(HealthManagerEntry, &image);
  if (status != EFI_SUCCESS) return status;
  return platform.StartImage(image);
}

EFI_HII_CONFIG_ACCESS_PROTOCOL *HealthHarness::Access() const {
  // The loop returns on its first pass, so the first handle found wins.
  for (EFI_HANDLE h : platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID)) {
    return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(platform.GetInterface(h, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
  }
  return nullptr;
}

EFI_STATUS HealthHarness::Callback(EFI_BROWSER_ACTION action, EFI_QUESTION_ID question) {
  EFI_IFR_TYPE_VALUE value{};
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = Access();
  EXPECT_NE(access, nullptr);
  // EXPECT_NE records the failure but does not stop, so this return prevents a null call.
  if (access == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = access->Callback(access, action, question, EFI_IFR_TYPE_ACTION, &value, &request);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_NONE) << "the manager never asks the browser for anything";
  return status;
}

EFI_STATUS HealthHarness::Open(bool configOnly) {
  return Callback(EFI_BROWSER_ACTION_FORM_OPEN, configOnly ? CONFIG_LIST_QUESTION_ID : FULL_LIST_QUESTION_ID);
}

EFI_STATUS HealthHarness::Close(bool configOnly) {
  return Callback(EFI_BROWSER_ACTION_FORM_CLOSE, configOnly ? CONFIG_LIST_QUESTION_ID : FULL_LIST_QUESTION_ID);
}

std::vector<Entry> HealthHarness::ListEntries(const EFI_GUID &formSet) const {
  std::vector<Entry> entries;
  for (const Bytes &package : hii->Database().Packages(HealthHiiHandle, EFI_HII_PACKAGE_FORMS)) {
    // The GUID sits at 6, after the 4-byte package header and the 2-byte opcode header, and ends
    // at 22.
    if (package.size() < 22 || std::memcmp(package.data() + 6, &formSet, sizeof formSet) != 0) continue;
    bool inside = false;
    for (size_t at = 4; at + 2 <= package.size();) {
      // The length shares its byte with the scope bit, which the mask removes.
      const size_t length = package[at + 1] & EFI_IFR_LENGTH_MASK;
      // A length below 2 would stall the walk, and one past the package would read beyond it.
      if (length < 2 || at + length > package.size()) break;
      const bool label = package[at] == EFI_IFR_GUID_OP && length == 21 && package[at + 18] == EFI_IFR_EXTEND_OP_LABEL;
      if (label) {
        const uint16_t number = static_cast<uint16_t>(package[at + 19] | package[at + 20] << 8);
        if (number == LIST_START_LABEL) inside = true;
        // Without an end label, the entries gathered so far are still returned.
        if (number == LIST_END_LABEL) return entries;
      } else if (inside) {
        entries.push_back({Bytes(package.begin() + at, package.begin() + at + length)});
      }
      at += length;
    }
  }
  return entries;
}

std::optional<std::u16string> HealthHarness::String(EFI_STRING_ID id, const std::string &language) const {
  std::u16string text;
  if (!hii->Strings().Lookup(HealthHiiHandle, language, id, &text)) return std::nullopt;
  return text;
}

std::vector<Bytes> HealthHarness::StringPackages() const {
  return hii->Database().Packages(HealthHiiHandle, EFI_HII_PACKAGE_STRINGS);
}

void HealthHarness::SetPlatformLanguage(const std::string &language) {
  std::vector<uint8_t> data(language.begin(), language.end());
  // The variable's text ends in a zero byte, so "fr" is stored as three bytes.
  data.push_back(0);
  platform.PutVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID, 6, data);
}

std::u16string Wide(const CHAR16 *text) { return text == nullptr ? u"" : std::u16string(text); }

}  // namespace vesk::test
