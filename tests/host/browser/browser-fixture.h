// Test doubles for the form browser: a config access instance that records every call,
// a console fed from a list of keys, and a platform with the HII services, the browser
// and two small form sets registered for two driver handles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/boot/screen-console.h"
#include "host/browser/form-browser.h"
#include "host/core/platform.h"
#include "host/hii/hii-services.h"
#include "support/ifr-builder.h"
#include "uefi/uefi.h"

namespace vesk::test {

using Bytes = std::vector<uint8_t>;

template <UINTN N>
Bytes ToBytes(const ConstBytes<N> &b) {
  return Bytes(b.Data, b.Data + N);
}

// A package of `type` around `body`, its header's length set.
inline Bytes PackageAround(uint8_t type, const Bytes &body) {
  const uint32_t length = static_cast<uint32_t>(body.size() + 4);
  Bytes package{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                type};
  package.insert(package.end(), body.begin(), body.end());
  return package;
}

inline constexpr EFI_GUID kSetGuid = {0x5E7A11D0, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
inline constexpr EFI_GUID kOtherSetGuid = {
    0x5E7A11D0, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};

// Question ids of the main test form set.
enum : EFI_QUESTION_ID {
  kCountQuestion = 0x10,    // numeric 0..100, storage offset 0, width 2, callback
  kEnabledQuestion = 0x11,  // check box, offset 2, no callback
  kLevelQuestion = 0x12,    // one-of Low=0/High=1, offset 3, callback
  kHiddenQuestion = 0x20,   // action under suppress-if TRUE, callback
  kApplyQuestion = 0x21,    // action, callback
  kMoreQuestion = 0x22,     // ref to form 2
  kGrayedQuestion = 0x23,   // action under gray-out-if TRUE, callback
  kOtherQuestion = 0x24,    // ref3 to the other form set
  kLeaveQuestion = 0x30,    // action on form 2, callback
  kAddedQuestion = 0x25,    // action "Added" with callback, first on form 1 in an update
};

// The main form set's forms package; `extraText` adds a text statement "Added" (string
// 19) at the end of form 1, as an update would.
Bytes MainFormsPackage(bool extraText = false);
// The main form set's forms package with an action "Added" (kAddedQuestion, callback)
// as the first statement of form 1, before the questions it had.
Bytes MainFormsPackageWithAddedAction();
Bytes MainStrings();
Bytes OtherFormsPackage();
Bytes OtherStrings();
Bytes PackageList(const EFI_GUID &guid, const std::vector<Bytes> &packages);
// A strings package of `texts` (identifiers 1, 2, ...) in `language`.
Bytes StringPackage(const std::string &language, const std::vector<std::u16string> &texts);

// Config access double. ExtractConfig answers from `block` through the platform's
// routing protocol; RouteConfig writes into `block`, keeps the text and then calls
// `onRoute` when set; Callback asks `onCallback` (default: EFI_UNSUPPORTED). Every call lands in `trace` as one word
// line: "open 16", "extract", "changing 16 = 42", "route OFFSET=0&WIDTH=2&VALUE=2a", ...
class RecordingAccess {
 public:
  RecordingAccess();
  EFI_HII_CONFIG_ACCESS_PROTOCOL protocol;  // first: This is the object
  Bytes block;
  std::vector<std::string> trace;
  std::vector<std::u16string> routed;
  EFI_STATUS routeStatus = EFI_SUCCESS;
  // When set, ExtractConfig's answer carries a standard-defaults section with this body
  // ("OFFSET=2&WIDTH=1&VALUE=16") after the current configuration.
  std::u16string standardDefaults;
  std::function<EFI_STATUS(EFI_BROWSER_ACTION, EFI_QUESTION_ID, EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *)>
      onCallback;
  std::function<void()> onRoute;
  // Trace lines that start with `prefix`.
  std::vector<std::string> Lines(const std::string &prefix) const;
};

// Keys from a list; every screen shown is kept as text. After the list: kEnd. Screens
// are drawn at `columns` x `rows`.
class ListConsole : public vesk::host::Console {
 public:
  explicit ListConsole(std::vector<vesk::host::Key> keys = {}) : keys_(std::move(keys)) {}
  void Show(const vesk::host::Screen &screen) override { screens.push_back(screen.Text()); }
  void Size(int *c, int *r) const override {
    *c = columns;
    *r = rows;
  }
  int columns = vesk::host::Screen::kDefaultColumns;
  int rows = vesk::host::Screen::kDefaultRows;
  vesk::host::Key ReadKey() override;
  void Note(const std::string &line) override { notes.push_back(line); }
  void Add(std::vector<vesk::host::Key> keys) { keys_.insert(keys_.end(), keys.begin(), keys.end()); }
  std::vector<std::string> screens;
  std::vector<std::string> notes;

 private:
  std::vector<vesk::host::Key> keys_;
  size_t next_ = 0;
};

// Keys as a script would give them ("down", "enter", "type 42", ...).
std::vector<vesk::host::Key> Keys(const std::string &script);

class BrowserPlatform {
 public:
  BrowserPlatform();
  ~BrowserPlatform();
  vesk::host::Platform platform;
  std::unique_ptr<vesk::host::HiiServices> hii;
  vesk::host::FormBrowser browser{platform};
  ListConsole console;
  RecordingAccess mainAccess;
  RecordingAccess otherAccess;
  EFI_HANDLE mainDriver = nullptr;
  EFI_HANDLE otherDriver = nullptr;
  EFI_HII_HANDLE mainList = nullptr;
  EFI_HII_HANDLE otherList = nullptr;

  // SendForm on the main list (formset by GUID); returns the action request.
  EFI_BROWSER_ACTION_REQUEST Show(const std::string &script, EFI_STATUS *status = nullptr);
  // Replaces the main list's forms package.
  void UpdateMainForms(const Bytes &formsPackage);
  // Replaces the main list's packages of the types given (the database's update rule).
  void UpdateMainList(const std::vector<Bytes> &packages);
  std::string LastScreen() const { return console.screens.empty() ? std::string() : console.screens.back(); }
};

}  // namespace vesk::test
