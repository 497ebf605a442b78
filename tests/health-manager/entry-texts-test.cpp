// Titles and details of the listed records: names through either component-name
// protocol, device-path fallbacks, the status texts, the driver's messages, the cut at
// 511 characters, and where the strings land.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "health-fixture.h"
#include "support/memory.h"

namespace vesk::test {
namespace {

// The tests put drivers into a HealthHarness, call Start, and get a record either from HealthTable
// after RefreshHealthTable or by filling a HealthRecord by hand. The build functions turn a record
// into a string ID, and the text is read back through that ID and compared whole. Drivers go in
// before Start, and the table holds their records only after the refresh. Where a read limit is
// under test, protocol functions are swapped for test functions that find their data through
// file-level pointers, and GuardedBytes makes any read past that data fault.
const std::string kDriverPathPrefix = "VenHw(5E1C7A9D-3B2F-4C61-9A0E-712D44B81F60,";

// `record` is an index into HealthTable, so the table must have been refreshed first. A string
// that cannot be read becomes "(none)", which fails the caller's comparison instead of throwing.
std::u16string Title(HealthHarness &h, size_t record) {
  EFI_STRING_ID id = BuildEntryTitle(&HealthTable[record]);
  EXPECT_NE(id, 0);
  // Every run-time string goes into both languages.
  EXPECT_EQ(h.String(id, "en-US"), h.String(id, "fr-FR"));
  return h.String(id).value_or(u"(none)");
}

// Takes the record itself rather than an index, so that a test can pass one it filled by hand with
// a status and message list no driver reported.
std::u16string Detail(HealthHarness &h, const HealthRecord &record) {
  EFI_STRING_ID id = BuildEntryDetail(&record);
  EXPECT_NE(id, 0);
  EXPECT_EQ(h.String(id, "en-US"), h.String(id, "fr-FR"));
  return h.String(id).value_or(u"(none)");
}

// `size` bytes that end where an unreadable page begins: a walk that reads past them
// faults at once, with or without a sanitizer.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the size up to whole pages and adds one more as the guard. With 4096-byte pages, 1022
    // bytes give 4096 + 4096 = 8192, and the guard starts at offset 4096.
    length_ = (size + page - 1) / page * page + page;
    base_ = static_cast<uint8_t *>(mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + length_ - page, page, PROT_NONE), 0);
  }
  ~GuardedBytes() { munmap(base_, length_); }
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;
  template <class T>
  T *As() {
    // The data is placed against the guard page, not at the start of the mapping: 1022 bytes
    // before a guard at 4096 start at 3074. The start is aligned for T as long as the size is a
    // multiple of sizeof(T).
    return reinterpret_cast<T *>(base_ + length_ - static_cast<size_t>(sysconf(_SC_PAGESIZE)) - size_);
  }

 private:
  size_t size_;
  size_t length_ = 0;
  uint8_t *base_ = nullptr;
};

// Compares the whole name, so a recorded "GetDriverName2" does not count as "GetDriverName".
bool Asked(const HealthDriver &driver, const std::string &what) {
  for (const auto &call : driver.Calls()) {
    if (call.what == what) return true;
  }
  return false;
}

// A title is the driver part, four spaces and the controller part, and each part falls back to a
// device path on its own. In the last case the controller has a name, but with neither protocol
// installed nobody can ask for it, so its path is shown; the driver, with no path either, becomes
// "<null string>".
TEST(EntryTitle, NamesThroughEitherProtocolAndDevicePathsWithout) {
  struct Case {
    const char *what;
    NameProtocols protocols;
    bool controllerNames;
    bool driverPath;
    std::string title;
    const char *askedFirst;
  } cases[] = {
      {"both protocols: the RFC 4646 one answers", NameProtocols::kBoth, true, true, "Driver    Controller 0",
       "GetDriverName2"},
      {"RFC 4646 only", NameProtocols::kName2, true, true, "Driver    Controller 0", "GetDriverName2"},
      {"ISO 639-2 only", NameProtocols::kName1, true, true, "Driver    Controller 0", "GetDriverName"},
      {"no names: device paths of driver and controller", NameProtocols::kNone, false, true,
       kDriverPathPrefix + "01)    PciRoot(0x0)/Pci(0x10,0x0)", nullptr},
      {"driver named, controller not", NameProtocols::kBoth, false, true, "Driver    PciRoot(0x0)/Pci(0x10,0x0)",
       "GetDriverName2"},
      {"no names and no driver path", NameProtocols::kNone, true, false, "<null string>    PciRoot(0x0)/Pci(0x10,0x0)",
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HealthHarness h;
    HealthDriverConfig config =
        NamedDriver(1, u"Driver", {ControllerAnswering(0x10, EfiDriverHealthStatusFailed, c.controllerNames)});
    config.nameProtocols = c.protocols;
    config.driverDevicePath = c.driverPath;
    HealthDriver &driver = h.AddDriver(config);
    ASSERT_EQ(h.Start(), EFI_SUCCESS);
    RefreshHealthTable();
    ASSERT_EQ(HealthCount, 1u);
    // The refresh may already have called the driver; clearing here makes Calls()[0] the first
    // call of the title build.
    driver.ClearCalls();
    EXPECT_EQ(Narrow(Title(h, 0)), c.title);
    if (c.askedFirst != nullptr) {
      ASSERT_FALSE(driver.Calls().empty());
      EXPECT_EQ(driver.Calls()[0].what, c.askedFirst);
      // One protocol answered: the other is not asked.
      EXPECT_EQ(Asked(driver, "GetDriverName"), std::string(c.askedFirst) == "GetDriverName");
    }
  }
}

TEST(EntryTitle, DriverLevelRecordIsTheDriverNameAloneAndChildrenShowTheirOwnPath) {
  HealthHarness h;
  HealthControllerConfig bus = ControllerAnswering(0x10, EfiDriverHealthStatusFailed, false);
  bus.children = {HealthAnswer{.status = EfiDriverHealthStatusFailed}};
  bus.children[0].names = {{"en-US", u"Port 0"}};
  // This second child gets no name, so its title shows its own path, ending in Ctrl(0x1), while
  // the named first child shows "Port 0". The bus controller was set up without names and shows
  // its path as well.
  bus.children.push_back(HealthAnswer{.status = EfiDriverHealthStatusFailed});
  h.AddDriver(NamedDriver(1, u"Bus Driver", {bus}));
  HealthDriverConfig healthy =
      NamedDriver(2, u"Healthy Driver", {ControllerAnswering(0x11, EfiDriverHealthStatusHealthy)});
  h.AddDriver(healthy);
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  RefreshHealthTable();
  // One record for the bus controller, one for each of its two children, and a single one for the
  // healthy driver, whose controller is not listed separately.
  ASSERT_EQ(HealthCount, 4u);
  EXPECT_EQ(Narrow(Title(h, 0)), "Bus Driver    PciRoot(0x0)/Pci(0x10,0x0)");
  EXPECT_EQ(Narrow(Title(h, 1)), "Bus Driver    Port 0");
  EXPECT_EQ(Narrow(Title(h, 2)), "Bus Driver    PciRoot(0x0)/Pci(0x10,0x0)/Ctrl(0x1)");
  EXPECT_EQ(Narrow(Title(h, 3)), "Healthy Driver");
}

TEST(EntryTitle, NamesAreAskedInThePlatformLanguage) {
  for (NameProtocols protocols : {NameProtocols::kName1, NameProtocols::kName2}) {
    HealthHarness h;
    h.SetPlatformLanguage("fr-FR");
    // The older protocol takes three-letter ISO 639-2 codes and the newer one RFC 4646 tags. Both
    // settings say French on each pass, so the protocol is the only thing that differs.
    h.platform.PutVariable(u"Lang", EFI_GLOBAL_VARIABLE_GUID, 6, {'f', 'r', 'a', 0});
    HealthDriverConfig config = NamedDriver(1, u"Driver", {ControllerAnswering(0x12, EfiDriverHealthStatusFailed)});
    config.nameProtocols = protocols;
    h.AddDriver(config);
    ASSERT_EQ(h.Start(), EFI_SUCCESS);
    RefreshHealthTable();
    ASSERT_EQ(HealthCount, 1u);
    EXPECT_EQ(Title(h, 0), u"Pilote Driver    Contrôleur 2");
  }
}

TEST(EntryTexts, LongTextIsCutAt511Characters) {
  HealthHarness h;
  const std::u16string longName(600, u'x');
  HealthControllerConfig c = ControllerAnswering(0x10, EfiDriverHealthStatusFailed);
  c.answer.messages = {std::u16string(300, u'm'), std::u16string(300, u'n')};
  h.AddDriver(NamedDriver(1, longName, {c}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  RefreshHealthTable();
  ASSERT_EQ(HealthCount, 1u);
  // The driver name alone fills the title, so neither the separator nor the controller name
  // appears.
  EXPECT_EQ(Title(h, 0), longName.substr(0, 511));
  const std::u16string detail = Detail(h, HealthTable[0]);
  EXPECT_EQ(detail.size(), 511u);
  EXPECT_EQ(detail.substr(0, 11), u"Failed.\r\n\r\n");
  EXPECT_EQ(detail.substr(11, 300), std::u16string(300, u'm'));
  // "Failed." with its line end and the empty line take 11 characters, the first message brings
  // that to 311 and the line break to 313, which leaves 511 - 313 = 198 characters of the second
  // message.
  EXPECT_EQ(detail.substr(311), u"\r\n" + std::u16string(198, u'n'));
}

// Names another driver hands out are read no further than a title shows: one that does
// not end within that is not read past it.
CHAR16 *unendingName = nullptr;
EFI_STATUS EFIAPI UnendingDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *, CHAR16 **Name) {
  *Name = unendingName;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UnendingControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, const CHAR8 *,
                                         CHAR16 **Name) {
  *Name = unendingName;
  return EFI_SUCCESS;
}

TEST(EntryTitle, NamesAreReadNoFurtherThanATitleShows) {
  HealthHarness h;
  HealthDriver &driver =
      h.AddDriver(NamedDriver(1, u"Driver", {ControllerAnswering(0x10, EfiDriverHealthStatusFailed)}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  // Exactly 511 characters with no terminator, and the guard page right behind them: looking for
  // the end at index 511 would fault.
  GuardedBytes name(511 * sizeof(CHAR16));
  unendingName = name.As<CHAR16>();
  std::fill(unendingName, unendingName + 511, u'N');
  auto *name2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(
      h.platform.GetInterface(driver.Handle(), EFI_COMPONENT_NAME2_PROTOCOL_GUID));
  ASSERT_NE(name2, nullptr);
  // A copy of the whole protocol, so each half of the test can replace one function and leave the
  // others as the driver made them.
  const EFI_COMPONENT_NAME2_PROTOCOL saved = *name2;
  name2->GetDriverName = UnendingDriverName;
  // With no controller handle this is a driver-level record, whose title is the driver name alone.
  HealthRecord record{};
  record.DriverHandle = driver.Handle();
  const size_t blocks = h.Blocks();
  EXPECT_EQ(h.String(BuildEntryTitle(&record)), std::u16string(511, u'N'));

  *name2 = saved;
  name2->GetControllerName = UnendingControllerName;
  record.ControllerHandle = driver.Controller(0);
  // The real driver name is back: "Driver" and four spaces take 10 characters, so 501 of the
  // controller name fit.
  EXPECT_EQ(h.String(BuildEntryTitle(&record)), u"Driver    " + std::u16string(501, u'N'));
  *name2 = saved;
  EXPECT_EQ(h.Blocks(), blocks) << "the name copies went back";
}

// The message list is another driver's: its walk ends where the detail is full, so a list
// of any length costs one detail's worth of reads, and one that never ends is not read
// past that point. The text is the same as a walk to the list's end would give.
EFI_HII_GET_STRING savedGetString = nullptr;
EFI_HII_HANDLE countedList = nullptr;
size_t countedReads = 0;
EFI_STATUS EFIAPI CountingGetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                    EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                    UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  // Counts only reads from the test driver's list; strings fetched from other lists pass through
  // uncounted. A call that merely asks for the size counts too.
  if (PackageList == countedList) ++countedReads;
  return savedGetString(This, Language, PackageList, StringId, String, StringSize, StringFontInfo);
}

TEST(EntryDetail, TheMessageWalkEndsWhereTheDetailIsFull) {
  HealthHarness h;
  HealthControllerConfig c = ControllerAnswering(0x10, EfiDriverHealthStatusFailed);
  c.answer.messages = {u"m"};
  HealthDriver &driver = h.AddDriver(NamedDriver(1, u"Driver", {c}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  const EFI_DRIVER_HEALTH_HII_MESSAGE message = {driver.PackageList(), driver.MessageString(0, -1, 0), 0};
  std::u16string expected = u"Failed.\r\n";
  while (expected.size() < 511) expected += u"\r\nm";
  expected.resize(511);
  // The status line takes 9 characters and each message 3, so 167 messages reach 510 and the 168th
  // adds only its "\r". The formula gives 504 / 3 = 168.
  const size_t shown = (511 - 9 + 2) / 3;  // messages that reach the detail, the last one cut

  EFI_HII_STRING_PROTOCOL *strings = h.hii->Strings().Protocol();
  savedGetString = strings->GetString;
  strings->GetString = CountingGetString;
  countedList = driver.PackageList();
  for (const size_t count : {size_t{20000}, size_t{0}}) {
    const bool terminated = count != 0;
    SCOPED_TRACE(terminated ? "20,000 messages" : "no end");
    // The endless list holds just the 168 entries that can show, with the guard page behind them,
    // so fetching entry 169 would fault. The other list gets one extra entry for its terminator.
    const size_t entries = terminated ? count + 1 : shown;
    GuardedBytes bytes(entries * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE));
    auto *list = bytes.As<EFI_DRIVER_HEALTH_HII_MESSAGE>();
    std::fill(list, list + entries, message);
    if (terminated) list[count] = {nullptr, 0, 0};
    HealthRecord record{};
    record.HealthStatus = EfiDriverHealthStatusFailed;
    record.MessageList = list;
    countedReads = 0;
    EXPECT_EQ(Detail(h, record), expected);
    // At most 336 reads, even for the list of 20,000 messages.
    EXPECT_LE(countedReads, 2 * shown) << "a size probe and a read per shown message";
  }
  strings->GetString = savedGetString;
}

// Values outside the enumeration, here 6 and 0xFFFFFFFF, read as "Healthy.". The zeroed record has
// no message list, so the text ends after the status line without the empty line that comes before
// messages.
TEST(EntryDetail, StatusTextForEveryValue) {
  HealthHarness h;
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  const std::pair<UINT32, const char *> cases[] = {
      {0, "Healthy."}, {1, "Repair Required."},    {2, "Configuration Required."},
      {3, "Failed."},  {4, "Reconnect Required."}, {5, "Reboot Required."},
      {6, "Healthy."}, {0xFFFFFFFF, "Healthy."},
  };
  for (const auto &[status, text] : cases) {
    SCOPED_TRACE(status);
    HealthRecord record{};
    record.HealthStatus = static_cast<EFI_DRIVER_HEALTH_STATUS>(status);
    EXPECT_EQ(Narrow(Detail(h, record)), std::string(text) + "\r\n");
  }
}

TEST(EntryDetail, MessagesFollowAnEmptyLineInTheDriversLanguage) {
  HealthHarness h;
  HealthControllerConfig c = ControllerAnswering(0x10, EfiDriverHealthStatusFailed);
  c.answer.messages = {u"The codec does not answer.", u"Replace the card."};
  HealthDriver &driver = h.AddDriver(NamedDriver(1, u"Audio", {c}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  RefreshHealthTable();
  ASSERT_EQ(HealthCount, 1u);
  EXPECT_EQ(Narrow(Detail(h, HealthTable[0])), "Failed.\r\n\r\nThe codec does not answer.\r\nReplace the card.");

  // A message whose text cannot be read, and one after it.
  EFI_DRIVER_HEALTH_HII_MESSAGE messages[] = {
      {driver.PackageList(), 999, 0}, {driver.PackageList(), driver.MessageString(0, -1, 1), 0}, {nullptr, 1, 0}};
  // Works on a copy, so that HealthTable[0] keeps the driver's own message list for the language
  // check below. An unreadable message becomes "<null string>" and does not stop the walk.
  HealthRecord record = HealthTable[0];
  record.MessageList = messages;
  EXPECT_EQ(Narrow(Detail(h, record)), "Failed.\r\n\r\n<null string>\r\nReplace the card.");

  // The driver's texts are read in the platform language it offers.
  h.SetPlatformLanguage("fr-FR");
  // The table is not refreshed after the language change: the record refers to messages, and their
  // text is looked up when the detail is built.
  EXPECT_EQ(Narrow(Detail(h, HealthTable[0])),
            "Failed.\r\n\r\nfr-FR: The codec does not answer.\r\nfr-FR: Replace the card.");
}

TEST(DevicePathText, TextOfTheHandlesPathOrNull) {
  HealthHarness h;
  HealthDriverConfig config = NamedDriver(9, u"Driver", {ControllerAnswering(0x1F, EfiDriverHealthStatusFailed)});
  config.driverDevicePath = false;
  HealthDriver &driver = h.AddDriver(config);
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  EFI_STRING text = DevicePathText(driver.Controller(0));
  EXPECT_EQ(Wide(text), u"PciRoot(0x0)/Pci(0x1F,0x0)");
  PoolFree(text);
  // A handle without a device path and a null handle both give null, so a caller must check before
  // using the text. Text that is returned belongs to the caller, who frees it with PoolFree.
  EXPECT_EQ(DevicePathText(driver.Handle()), nullptr);
  EXPECT_EQ(DevicePathText(nullptr), nullptr);
}

}  // namespace
}  // namespace vesk::test
