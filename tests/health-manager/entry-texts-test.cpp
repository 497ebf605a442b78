// Titles and details of the listed records: names through either component-name
// protocol, device-path fallbacks, the status texts, the driver's messages, the cut at
// 511 characters, and where the strings land.
#include <gtest/gtest.h>

#include "health-fixture.h"
#include "support/memory.h"

namespace vesk::test {
namespace {

// Device path text of a test driver up to its last byte: the driver made as number 1 is expected
// to end in "01)".
const std::string kDriverPathPrefix = "VenHw(5E1C7A9D-3B2F-4C61-9A0E-712D44B81F60,";

// Builds the title of a row of HealthTable, so RefreshHealthTable or an open form must have filled
// the table first. An id without a string reads as "(none)", which makes the caller's comparison
// fail with a readable text.
std::u16string Title(HealthHarness &h, size_t record) {
  EFI_STRING_ID id = BuildEntryTitle(&HealthTable[record]);
  EXPECT_NE(id, 0);
  // Every run-time string goes into both languages.
  EXPECT_EQ(h.String(id, "en-US"), h.String(id, "fr-FR"));
  return h.String(id).value_or(u"(none)");
}

// Takes the record itself rather than an index, so a test can also pass a hand-made or altered
// record that is not in HealthTable.
std::u16string Detail(HealthHarness &h, const HealthRecord &record) {
  EFI_STRING_ID id = BuildEntryDetail(&record);
  EXPECT_NE(id, 0);
  EXPECT_EQ(h.String(id, "en-US"), h.String(id, "fr-FR"));
  return h.String(id).value_or(u"(none)");
}

// Looks through the calls recorded since the last ClearCalls; the name must match whole, so
// "GetDriverName2" does not count as "GetDriverName".
bool Asked(const HealthDriver &driver, const std::string &what) {
  for (const auto &call : driver.Calls()) {
    if (call.what == what) return true;
  }
  return false;
}

TEST(EntryTitle, NamesThroughEitherProtocolAndDevicePathsWithout) {
  struct Case {
    const char *what;
    NameProtocols protocols;
    bool controllerNames;
    bool driverPath;
    std::string title;
    // Null where no name protocol is installed; the checks on the recorded calls are then skipped.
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
    // The controller number shows up in both kinds of text: 0x10 is "Controller 0" by name and
    // Pci(0x10,0x0) by device path.
    HealthDriverConfig config =
        NamedDriver(1, u"Driver", {ControllerAnswering(0x10, EfiDriverHealthStatusFailed, c.controllerNames)});
    config.nameProtocols = c.protocols;
    config.driverDevicePath = c.driverPath;
    HealthDriver &driver = h.AddDriver(config);
    ASSERT_EQ(h.Start(), EFI_SUCCESS);
    RefreshHealthTable();
    ASSERT_EQ(HealthCount, 1u);
    // Filling the table may already have called the driver. Clearing here makes Calls()[0] the
    // first call of the title build.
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
  // The bus controller has no name, its first child is called "Port 0" and its second child has no
  // name, so one driver covers both the named and the device path form of a child title.
  HealthControllerConfig bus = ControllerAnswering(0x10, EfiDriverHealthStatusFailed, false);
  bus.children = {HealthAnswer{.status = EfiDriverHealthStatusFailed}};
  bus.children[0].names = {{"en-US", u"Port 0"}};
  bus.children.push_back(HealthAnswer{.status = EfiDriverHealthStatusFailed});
  h.AddDriver(NamedDriver(1, u"Bus Driver", {bus}));
  HealthDriverConfig healthy =
      NamedDriver(2, u"Healthy Driver", {ControllerAnswering(0x11, EfiDriverHealthStatusHealthy)});
  h.AddDriver(healthy);
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  RefreshHealthTable();
  // Three records come from the failed bus, for the controller and its two children. The healthy
  // driver adds a single record for the driver as a whole, which is why its title has no
  // controller part.
  ASSERT_EQ(HealthCount, 4u);
  EXPECT_EQ(Narrow(Title(h, 0)), "Bus Driver    PciRoot(0x0)/Pci(0x10,0x0)");
  EXPECT_EQ(Narrow(Title(h, 1)), "Bus Driver    Port 0");
  EXPECT_EQ(Narrow(Title(h, 2)), "Bus Driver    PciRoot(0x0)/Pci(0x10,0x0)/Ctrl(0x1)");
  EXPECT_EQ(Narrow(Title(h, 3)), "Healthy Driver");
}

TEST(EntryTitle, NamesAreAskedInThePlatformLanguage) {
  // Each protocol has its own language format: the RFC 4646 one takes "fr-FR", the older ISO 639-2
  // one takes "fra". Both settings are made in each round, so either protocol must lead to the
  // French names.
  for (NameProtocols protocols : {NameProtocols::kName1, NameProtocols::kName2}) {
    HealthHarness h;
    h.SetPlatformLanguage("fr-FR");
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
  // The name alone is longer than the limit, so the cut falls inside it and nothing of the
  // controller's name is left.
  const std::u16string longName(600, u'x');
  HealthControllerConfig c = ControllerAnswering(0x10, EfiDriverHealthStatusFailed);
  c.answer.messages = {std::u16string(300, u'm'), std::u16string(300, u'n')};
  h.AddDriver(NamedDriver(1, longName, {c}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  RefreshHealthTable();
  ASSERT_EQ(HealthCount, 1u);
  EXPECT_EQ(Title(h, 0), longName.substr(0, 511));
  const std::u16string detail = Detail(h, HealthTable[0]);
  // "Failed." and two line ends take 7 + 4 = 11 characters, the first message 300 more, up to 311,
  // and the line end before the second message 2. That leaves 511 - 313 = 198 characters for the
  // second message.
  EXPECT_EQ(detail.size(), 511u);
  EXPECT_EQ(detail.substr(0, 11), u"Failed.\r\n\r\n");
  EXPECT_EQ(detail.substr(11, 300), std::u16string(300, u'm'));
  EXPECT_EQ(detail.substr(311), u"\r\n" + std::u16string(198, u'n'));
}

TEST(EntryDetail, StatusTextForEveryValue) {
  HealthHarness h;
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  // 0 to 5 are the defined statuses; 6 and 0xFFFFFFFF lie outside the enumeration and must fall
  // back to the healthy text.
  const std::pair<UINT32, const char *> cases[] = {
      {0, "Healthy."}, {1, "Repair Required."},    {2, "Configuration Required."},
      {3, "Failed."},  {4, "Reconnect Required."}, {5, "Reboot Required."},
      {6, "Healthy."}, {0xFFFFFFFF, "Healthy."},
  };
  for (const auto &[status, text] : cases) {
    SCOPED_TRACE(status);
    // A zeroed record has no message list, so the detail stops after the status and one line end,
    // without the empty line that comes before messages.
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
  // The change is made to a copy, because HealthTable[0] is read again below with its own
  // messages. The entry with the null package list ends the array, and the unknown string 999 must
  // not stop the message after it from being shown.
  HealthRecord record = HealthTable[0];
  record.MessageList = messages;
  EXPECT_EQ(Narrow(Detail(h, record)), "Failed.\r\n\r\n<null string>\r\nReplace the card.");

  // The driver's texts are read in the platform language it offers.
  h.SetPlatformLanguage("fr-FR");
  // The table is not refreshed after the language change: the record holds only string references,
  // and the text is looked up when the detail is built.
  EXPECT_EQ(Narrow(Detail(h, HealthTable[0])),
            "Failed.\r\n\r\nfr-FR: The codec does not answer.\r\nfr-FR: Replace the card.");
}

TEST(DevicePathText, TextOfTheHandlesPathOrNull) {
  HealthHarness h;
  HealthDriverConfig config = NamedDriver(9, u"Driver", {ControllerAnswering(0x1F, EfiDriverHealthStatusFailed)});
  // Leaves the driver's handle without a device path, for the null result below.
  config.driverDevicePath = false;
  HealthDriver &driver = h.AddDriver(config);
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  EFI_STRING text = DevicePathText(driver.Controller(0));
  EXPECT_EQ(Wide(text), u"PciRoot(0x0)/Pci(0x1F,0x0)");
  // The text comes from the pool and belongs to the caller.
  PoolFree(text);
  EXPECT_EQ(DevicePathText(driver.Handle()), nullptr);
  EXPECT_EQ(DevicePathText(nullptr), nullptr);
}

}  // namespace
}  // namespace vesk::test
