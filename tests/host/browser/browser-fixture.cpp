// Test doubles and form sets for the browser tests.
#include "browser-fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "host/browser-hii/form-browser-hii.h"
#include "tests/doubles/device-paths.h"
#include "tests/doubles/text.h"
#include "uefi/hii-config-routing.h"

namespace vesk::test {

using namespace ifr;
using vesk::host::Key;

namespace {

// Lays out one block: the type byte, each character low byte first, then a two-byte NUL. For
// U+20AC the bytes after the type are AC 20 00 00. The NUL ends the string for a reader, so `text`
// must not hold one itself.
Bytes Ucs2Block(const std::u16string &text) {
  Bytes out{EFI_HII_SIBT_STRING_UCS2};
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

void Put32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds the body that PackageAround wraps. String ids are not stored: a reader counts the blocks
// from 1, so the order of `texts` decides the ids.
Bytes Strings(const std::string &language, const std::vector<std::u16string> &texts) {
  Bytes body;
  uint32_t hdrSize = static_cast<uint32_t>(EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE + language.size() + 1);
  // The header size and the offset of the first block are the same number, as the blocks start
  // right after the header. Both count from the start of the package, its 4 header bytes included:
  // for "en-US", 4 + 4 + 4 + 32 + 2 + 6 = 52.
  Put32(body, hdrSize);
  Put32(body, hdrSize);
  body.resize(body.size() + 32, 0);  // language window
  body.push_back(0);                 // language name: none
  body.push_back(0);
  body.insert(body.end(), language.begin(), language.end());
  body.push_back(0);
  for (const auto &t : texts) {
    Bytes b = Ucs2Block(t);
    body.insert(body.end(), b.begin(), b.end());
  }
  body.push_back(EFI_HII_SIBT_END);
  return PackageAround(EFI_HII_PACKAGE_STRINGS, body);
}

// The form set GUID with its last byte replaced: one device path GUID per driver.
EFI_GUID TaggedSetGuid(uint8_t tag) {
  EFI_GUID g = kSetGuid;
  g.Data4[7] = tag;
  return g;
}

// The opcodes of form 1 that all variants of the package share. Prompt and help numbers are string
// ids, positions in MainStrings() counted from 1: 5 is "Count", 6 "How many things". In varstore 1
// the count takes bytes 0 and 1, the check box byte 2 and the one-of byte 3. The conditions that
// are constantly true keep one action off the page and leave another shown but not selectable.
constexpr auto kMainForm1Head = ConcatBytes(
    Scope(Subtitle(4)),
    Scope(Numeric<EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC>({.Prompt = 5,
                                                                      .Help = 6,
                                                                      .QuestionId = kCountQuestion,
                                                                      .VarStoreId = 1,
                                                                      .VarOffset = 0,
                                                                      .Flags = EFI_IFR_FLAG_CALLBACK},
                                                                     0, 100, 0)),
    CheckBox({.Prompt = 7, .Help = 7, .QuestionId = kEnabledQuestion, .VarStoreId = 1, .VarOffset = 2}, 0),
    Scope(OneOf<EFI_IFR_NUMERIC_SIZE_1>({.Prompt = 8,
                                         .Help = 8,
                                         .QuestionId = kLevelQuestion,
                                         .VarStoreId = 1,
                                         .VarOffset = 3,
                                         .Flags = EFI_IFR_FLAG_CALLBACK},
                                        0, 1, 0),
          OneOfOption<EFI_IFR_TYPE_NUM_SIZE_8>(9, 0, 0), OneOfOption<EFI_IFR_TYPE_NUM_SIZE_8>(10, 0, 1)),
    Scope(SuppressIf(), True(),
          Action({.Prompt = 11, .Help = 11, .QuestionId = kHiddenQuestion, .Flags = EFI_IFR_FLAG_CALLBACK}, 0)),
    Action({.Prompt = 12, .Help = 12, .QuestionId = kApplyQuestion, .Flags = EFI_IFR_FLAG_CALLBACK}, 0),
    Ref({.Prompt = 13, .Help = 13, .QuestionId = kMoreQuestion}, 2),
    Scope(GrayOutIf(), True(),
          Action({.Prompt = 14, .Help = 14, .QuestionId = kGrayedQuestion, .Flags = EFI_IFR_FLAG_CALLBACK}, 0)),
    Ref3({.Prompt = 15, .Help = 15, .QuestionId = kOtherQuestion}, 0, 0, kOtherSetGuid));

constexpr auto kMainForm2 =
    Scope(Form(2, 16), Text(17, 0, 18),
          Action({.Prompt = 20, .Help = 20, .QuestionId = kLeaveQuestion, .Flags = EFI_IFR_FLAG_CALLBACK}, 0));

// A template because the length of the form body is part of its type, and the variants differ in
// length. The varstore's 8 bytes must match the size of `mainAccess.block`, which serves as its
// storage.
template <UINTN N>
constexpr auto MainPackageAround(const ConstBytes<N> &form1Body) {
  return FormsPackage(Scope(FormSet(kSetGuid, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID), DefaultStore(0, 0),
                            VarStore(kSetGuid, 1, 8, "TestData"), Scope(Form(1, 3), form1Body), kMainForm2));
}

constexpr auto kMainPackage = MainPackageAround(kMainForm1Head);
constexpr auto kMainPackageWithText = MainPackageAround(ConcatBytes(kMainForm1Head, Text(19, 0, 0)));
// The text variant adds after the shared opcodes, this one before them, so here the shared
// questions move down. Both use string 19, which MainStrings() holds from the start.
constexpr auto kMainPackageWithAction = MainPackageAround(
    ConcatBytes(Action({.Prompt = 19, .Help = 19, .QuestionId = kAddedQuestion, .Flags = EFI_IFR_FLAG_CALLBACK}, 0),
                kMainForm1Head));

constexpr auto kOtherPackage = FormsPackage(Scope(
    FormSet(kOtherSetGuid, 1, 1, kOtherSetGuid), VarStore(kOtherSetGuid, 1, 1, "OtherData"),
    Scope(
        Form(7, 2),
        CheckBox(
            {.Prompt = 3, .Help = 3, .QuestionId = 1, .VarStoreId = 1, .VarOffset = 0, .Flags = EFI_IFR_FLAG_CALLBACK},
            0))));

}  // namespace

Bytes MainFormsPackage(bool extraText) { return extraText ? ToBytes(kMainPackageWithText) : ToBytes(kMainPackage); }

Bytes MainFormsPackageWithAddedAction() { return ToBytes(kMainPackageWithAction); }

// The form packages refer to these texts by position, so a new one belongs at the end, after id
// 20; put in earlier, it would shift the labels behind it.
Bytes MainStrings() {
  return Strings("en-US", {u"Test Setup", u"Settings for testing",
                           u"Main",       u"General",
                           u"Count",      u"How many things",
                           u"Enabled",    u"Level",
                           u"Low",        u"High",
                           u"Hidden",     u"Apply",
                           u"More",       u"Grayed",
                           u"Other",      u"Second",
                           u"Info",       u"Details",
                           u"Added",      u"Leave"});
}

Bytes OtherFormsPackage() { return ToBytes(kOtherPackage); }

Bytes StringPackage(const std::string &language, const std::vector<std::u16string> &texts) {
  return Strings(language, texts);
}

Bytes OtherStrings() { return Strings("en-US", {u"Other Set", u"Other Form", u"Other Switch"}); }

Bytes PackageList(const EFI_GUID &guid, const std::vector<Bytes> &packages) {
  Bytes out(reinterpret_cast<const uint8_t *>(&guid), reinterpret_cast<const uint8_t *>(&guid) + 16);
  // The total length is known only at the end, so a zero holds its place at offset 16 until then.
  Put32(out, 0);
  for (const auto &p : packages) out.insert(out.end(), p.begin(), p.end());
  // The end package is a bare header: a 24-bit length of 4, low byte first, then the type. With no
  // other packages the list is 16 + 4 + 4 = 24 bytes.
  out.insert(out.end(), {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END});
  uint32_t total = static_cast<uint32_t>(out.size());
  std::memcpy(out.data() + 16, &total, 4);
  return out;
}

// ---- RecordingAccess ---------------------------------------------------------------

namespace {

// Gets from the protocol pointer a caller passes back to the double that holds it. This works only
// while `protocol` lies at the very start of RecordingAccess. The const is dropped because the
// calls record into the object.
RecordingAccess &From(const EFI_HII_CONFIG_ACCESS_PROTOCOL *p) {
  return *reinterpret_cast<RecordingAccess *>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(p));
}

const EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  void *interface = nullptr;
  vesk::host::Platform::Current()->BootServices()->LocateProtocol(&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, nullptr,
                                                                  &interface);
  return static_cast<const EFI_HII_CONFIG_ROUTING_PROTOCOL *>(interface);
}

// The body of a configuration string: from its first OFFSET on.
std::string Body(const CHAR16 *text) {
  std::string all = Narrow(text);
  // Leaves out the GUID, NAME and PATH part, so a trace line reads like `extract
  // OFFSET=0&WIDTH=2`. With no OFFSET the whole string stays.
  size_t at = all.find("OFFSET=");
  return at == std::string::npos ? all : all.substr(at);
}

const char *ActionWord(EFI_BROWSER_ACTION a) {
  switch (a) {
    case EFI_BROWSER_ACTION_CHANGING:
      return "changing";
    case EFI_BROWSER_ACTION_CHANGED:
      return "changed";
    case EFI_BROWSER_ACTION_RETRIEVE:
      return "retrieve";
    case EFI_BROWSER_ACTION_FORM_OPEN:
      return "open";
    case EFI_BROWSER_ACTION_FORM_CLOSE:
      return "close";
    case EFI_BROWSER_ACTION_SUBMITTED:
      return "submitted";
    default:
      return "other";
  }
}

EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, EFI_STRING *Progress,
                          EFI_STRING *Results) {
  RecordingAccess &a = From(This);
  a.trace.push_back("extract " + Body(Request));
  const EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Routing();
  // BlockToConfig takes the result pointer before the progress pointer, the reverse of this
  // function's own order.
  EFI_STATUS status = routing->BlockToConfig(routing, Request, a.block.data(), a.block.size(), Results, Progress);
  if (status != EFI_SUCCESS || a.standardDefaults.empty()) return status;
  // The same header with ALTCFG=0000, then the defaults' body.
  std::u16string request;
  for (const CHAR16 *p = Request; *p != 0; ++p) request += *p;
  std::u16string answer;
  for (const CHAR16 *p = *Results; *p != 0; ++p) answer += *p;
  // Without an &OFFSET= in the request, find() gives npos and substr() takes all of it.
  // `standardDefaults` must be a body such as OFFSET=0&WIDTH=2&VALUE=0005, since only the header
  // and ALTCFG are put before it.
  answer += u"&" + request.substr(0, request.find(u"&OFFSET=")) + u"&ALTCFG=0000&" + a.standardDefaults;
  EFI_BOOT_SERVICES *bs = vesk::host::Platform::Current()->BootServices();
  // The caller frees *Results as pool memory, so the longer text needs a pool buffer of its own.
  // The old one can go first because `answer` already holds its text.
  bs->FreePool(*Results);
  VOID *copy = nullptr;
  if (bs->AllocatePool(EfiBootServicesData, (answer.size() + 1) * sizeof(CHAR16), &copy) != EFI_SUCCESS) {
    *Results = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(copy, answer.c_str(), (answer.size() + 1) * sizeof(CHAR16));
  *Results = static_cast<EFI_STRING>(copy);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration, EFI_STRING *Progress) {
  RecordingAccess &a = From(This);
  a.trace.push_back("route " + Body(Configuration));
  std::u16string text;
  for (const CHAR16 *p = Configuration; *p != 0; ++p) text += *p;
  // Kept whole, header included, and before `routeStatus` is looked at, so refused routes are
  // recorded as well.
  a.routed.push_back(text);
  if (a.routeStatus != EFI_SUCCESS) return a.routeStatus;
  const EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Routing();
  UINTN size = a.block.size();
  EFI_STATUS status = routing->ConfigToBlock(routing, Configuration, a.block.data(), &size, Progress);
  // Runs once the block holds the new values, so the hook can rely on them.
  if (status == EFI_SUCCESS && a.onRoute) a.onRoute();
  return status;
}

EFI_STATUS EFIAPI Call(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                       EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                       EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  RecordingAccess &a = From(This);
  std::string line = std::string(ActionWord(Action)) + " " + std::to_string(QuestionId);
  // Only these two actions have their value traced. The numeric types come first in the type
  // numbering, hence the <= below. Numbers are cut to their low 16 bits: 5 is traced as 5, but
  // 70000 as 4464.
  if (Action == EFI_BROWSER_ACTION_CHANGING || Action == EFI_BROWSER_ACTION_CHANGED) {
    if (Type <= EFI_IFR_TYPE_NUM_SIZE_64) line += " = " + std::to_string(Value->u64 & 0xFFFF);
    if (Type == EFI_IFR_TYPE_BOOLEAN) line += Value->b ? " = true" : " = false";
  }
  a.trace.push_back(line);
  // Without a hook the answer is EFI_UNSUPPORTED, the usual reply of a driver to an action it does
  // not handle.
  return a.onCallback ? a.onCallback(Action, QuestionId, Value, ActionRequest) : EFI_UNSUPPORTED;
}

}  // namespace

RecordingAccess::RecordingAccess() : protocol{Extract, Route, Call} {}

std::vector<std::string> RecordingAccess::Lines(const std::string &prefix) const {
  std::vector<std::string> out;
  for (const auto &l : trace) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// ---- Consoles and keys -----------------------------------------------------------------

Key ListConsole::ReadKey() {
  // Past the last key each read gives kEnd, so a script need not leave the browser itself.
  if (next_ >= keys_.size()) return {Key::kEnd, 0};
  return keys_[next_++];
}

// Flattens the steps into keys: `type 4#2` and then `enter` give four. A script that does not
// parse fails the test and yields no keys.
std::vector<Key> Keys(const std::string &script) {
  std::vector<vesk::host::ScriptStep> steps;
  std::string error;
  std::vector<Key> out;
  if (!vesk::host::ParseKeyScript(script, &steps, &error)) {
    ADD_FAILURE() << error;
    return out;
  }
  for (const auto &s : steps) out.insert(out.end(), s.keys.begin(), s.keys.end());
  return out;
}

// ---- BrowserPlatform -----------------------------------------------------------------

BrowserPlatform::BrowserPlatform() {
  hii = vesk::host::InstallHiiServices(platform);
  EXPECT_NE(hii, nullptr);
  EXPECT_EQ(browser.Install(), EFI_SUCCESS);
  browser.SetConsole(&console);
  mainAccess.block.assign(8, 0);
  otherAccess.block.assign(1, 0);
  Bytes mainPath = VendorPath(TaggedSetGuid(1)), otherPath = VendorPath(TaggedSetGuid(2));
  EXPECT_EQ(
      platform.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(mainPath.data()), &mainDriver),
      EFI_SUCCESS);
  EXPECT_EQ(
      platform.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(otherPath.data()), &otherDriver),
      EFI_SUCCESS);
  // Goes on the handle that already carries the device path. The same handle is given with the
  // package list, which ties the form set to the driver that answers for its settings.
  EXPECT_EQ(platform.InstallProtocol(&mainDriver, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &mainAccess.protocol),
            EFI_SUCCESS);
  EXPECT_EQ(platform.InstallProtocol(&otherDriver, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &otherAccess.protocol),
            EFI_SUCCESS);
  auto *db = hii->Database().Protocol();
  Bytes main = PackageList(kSetGuid, {MainFormsPackage(), MainStrings()});
  Bytes other = PackageList(kOtherSetGuid, {OtherFormsPackage(), OtherStrings()});
  EXPECT_EQ(
      db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(main.data()), mainDriver, &mainList),
      EFI_SUCCESS);
  EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(other.data()), otherDriver,
                               &otherList),
            EFI_SUCCESS);
}

// The console is a member too, so the browser lets go of its pointer before the members are
// destroyed.
BrowserPlatform::~BrowserPlatform() { browser.SetConsole(nullptr); }

EFI_BROWSER_ACTION_REQUEST BrowserPlatform::Show(const std::string &script, EFI_STATUS *status) {
  console.Add(Keys(script));
  // Not a defined action request, so a test can tell when SendForm left the value alone.
  EFI_BROWSER_ACTION_REQUEST request = 0xFF;
  EFI_HII_HANDLE handles[] = {mainList};
  EFI_STATUS st = browser.Protocol()->SendForm(browser.Protocol(), handles, 1, &kSetGuid, 0, nullptr, &request);
  if (status != nullptr) {
    *status = st;
  } else {
    EXPECT_EQ(st, EFI_SUCCESS);
  }
  return request;
}

// An update replaces only the package types the new list contains, so the strings stay and the new
// forms must use ids from MainStrings().
void BrowserPlatform::UpdateMainForms(const Bytes &formsPackage) { UpdateMainList({formsPackage}); }

void BrowserPlatform::UpdateMainList(const std::vector<Bytes> &packages) {
  auto *db = hii->Database().Protocol();
  Bytes list = PackageList(kSetGuid, packages);
  EXPECT_EQ(db->UpdatePackageList(db, mainList, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data())),
            EFI_SUCCESS);
}

}  // namespace vesk::test
