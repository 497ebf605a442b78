// The driver-health device model: what its drivers answer, what they hand out and who
// owns it, what repair and reconnect change, and their names and paths.
#include "host/devices/driver-health.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/core/platform.h"
#include "host/device-path/device-path-text.h"
#include "host/hii/hii-services.h"
#include "uefi/ifr.h"

namespace vesk::host {
namespace {

// Tests a simulated UEFI driver health provider through the protocol it publishes. A test
// describes a driver with Config and Answering, Model::Add builds and installs it on the shared
// platform and HII database, and Ask sends it a status query. ConnectControllers comes between the
// two, since a driver answers EFI_UNSUPPORTED as long as it has started no controller. Later
// answers depend on what happened before: a repair, a disconnect or a reconnect changes the status
// the driver reports next.
struct Model {
  Platform platform;
  std::unique_ptr<HiiServices> hii = InstallHiiServices(platform);

  // Installs the driver but starts none of its controllers; the test does that itself. Each driver
  // sits behind a unique_ptr, so the returned reference stays good when a later Add makes the
  // vector grow. A failed install is recorded by EXPECT_EQ and the reference is returned all the
  // same.
  HealthDriver &Add(HealthDriverConfig config) {
    drivers.push_back(std::make_unique<HealthDriver>(platform, &hii->Database(), std::move(config)));
    EXPECT_EQ(drivers.back()->Install(), EFI_SUCCESS);
    return *drivers.back();
  }
  // value_or supplies "(none)" when the conversion gives no text. Narrowing each char16_t to char
  // keeps only ASCII intact, which is enough for the paths compared in these tests.
  std::string PathText(EFI_HANDLE handle) const {
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(platform.GetInterface(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    std::string out;
    for (char16_t c : DevicePathToText(path, true).value_or(u"(none)")) out += static_cast<char>(c);
    return out;
  }
  // Declared last and so destroyed first: the drivers were built with references to the platform
  // and the database and must go while both still exist.
  std::vector<std::unique_ptr<HealthDriver>> drivers;
};

// The tag becomes the last byte of the driver's device path: tag 7 ends in ",07". Drivers sharing
// a platform are given different tags.
HealthDriverConfig Config(uint8_t tag, std::vector<HealthControllerConfig> controllers) {
  HealthDriverConfig config;
  config.tag = tag;
  config.driverNames = {{"en-US", u"Model Driver"}, {"fr-FR", u"Pilote modèle"}, {"de-DE", u"Modelltreiber"}};
  config.controllers = std::move(controllers);
  return config;
}

// The controller is named in en-US only, while the driver has three languages. That gap lets a
// test ask for a French controller name and see it refused.
HealthControllerConfig Answering(uint8_t pci, EFI_DRIVER_HEALTH_STATUS status,
                                 std::vector<std::u16string> messages = {}) {
  HealthControllerConfig c;
  c.pciDevice = pci;
  c.answer.status = status;
  c.answer.messages = std::move(messages);
  c.answer.names = {{"en-US", u"Model Controller"}};
  return c;
}

// A null controller asks about the driver as a whole, a null child about the controller itself.
// With the default arguments only the status is requested. Null pointers are passed on unchanged,
// so their handling can be tested too.
EFI_STATUS Ask(HealthDriver &d, EFI_HANDLE controller, EFI_HANDLE child, EFI_DRIVER_HEALTH_STATUS *status,
               EFI_DRIVER_HEALTH_HII_MESSAGE **messages = nullptr, EFI_HII_HANDLE *form = nullptr) {
  return d.Protocol()->GetHealthStatus(d.Protocol(), controller, child, status, messages, form);
}

// Two healthy controllers combine to healthy. A healthy controller with one child in need of
// repair combines to Failed, not to RepairRequired, so the driver-level status is not simply a
// copy of the worst part's.
TEST(DriverHealthModel, DriverLevelCombinesTheStartedControllers) {
  Model m;
  HealthDriver &d =
      m.Add(Config(1, {Answering(0x10, EfiDriverHealthStatusHealthy), Answering(0x11, EfiDriverHealthStatusHealthy)}));
  // Starts as a status no controller here has, so the Healthy seen later must have been written by
  // the call.
  EFI_DRIVER_HEALTH_STATUS status = EfiDriverHealthStatusRebootRequired;
  EXPECT_EQ(Ask(d, nullptr, nullptr, &status), EFI_UNSUPPORTED) << "managing nothing before it is connected";
  d.ConnectControllers();
  EXPECT_EQ(Ask(d, nullptr, nullptr, &status), EFI_SUCCESS);
  EXPECT_EQ(status, EfiDriverHealthStatusHealthy);

  HealthControllerConfig bus = Answering(0x12, EfiDriverHealthStatusHealthy);
  // The controller itself is healthy, so only the child can pull the combined status down.
  bus.children = {HealthAnswer{.status = EfiDriverHealthStatusRepairRequired}};
  HealthDriver &sick = m.Add(Config(2, {bus}));
  sick.ConnectControllers();
  EXPECT_EQ(Ask(sick, nullptr, nullptr, &status), EFI_SUCCESS);
  EXPECT_EQ(status, EfiDriverHealthStatusFailed);
  EXPECT_EQ(Ask(sick, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Each of two drivers gets one controller, and all queries go to the first. It answers for its own
// controller, alone or together with that controller's child, and refuses every other pair tried.
TEST(DriverHealthModel, PairsItDoesNotManageAreUnsupported) {
  Model m;
  HealthControllerConfig bus = Answering(0x10, EfiDriverHealthStatusFailed);
  bus.children = {HealthAnswer{}};
  HealthDriver &a = m.Add(Config(1, {bus}));
  HealthDriver &b = m.Add(Config(2, {Answering(0x11, EfiDriverHealthStatusFailed)}));
  a.ConnectControllers();
  b.ConnectControllers();
  EFI_DRIVER_HEALTH_STATUS status;
  EXPECT_EQ(Ask(a, a.Controller(0), nullptr, &status), EFI_SUCCESS);
  EXPECT_EQ(Ask(a, a.Controller(0), a.Child(0, 0), &status), EFI_SUCCESS);
  EXPECT_EQ(Ask(a, b.Controller(0), nullptr, &status), EFI_UNSUPPORTED);
  // A managed controller is not enough: the second handle must be one of its children.
  EXPECT_EQ(Ask(a, a.Controller(0), b.Controller(0), &status), EFI_UNSUPPORTED);
  // A child handle in the controller position is refused, although the same handle was accepted as
  // a child just before.
  EXPECT_EQ(Ask(a, a.Child(0, 0), nullptr, &status), EFI_UNSUPPORTED);
  EXPECT_EQ(Ask(a, a.Handle(), nullptr, &status), EFI_UNSUPPORTED);
  // Refused queries are recorded as well: two answered and four refused make six. The other
  // driver's log stays empty because only its handles were used, not its protocol.
  EXPECT_EQ(a.Calls().size(), 6u);
  EXPECT_TRUE(b.Calls().empty());
}

// Follows a message list from allocation to release. The list carries no count; it ends at an
// entry whose HiiHandle is null, so a caller walks it until then.
TEST(DriverHealthModel, MessageListsArePoolTheCallerFreesWithTextsInTheDriversList) {
  Model m;
  HealthDriver &d = m.Add(Config(1, {Answering(0x10, EfiDriverHealthStatusFailed, {u"first", u"second"}),
                                     Answering(0x11, EfiDriverHealthStatusReconnectRequired, {u"ignored"})}));
  d.ConnectControllers();
  EFI_DRIVER_HEALTH_STATUS status;
  // No message pointer: nothing is allocated.
  const uint64_t calls = m.platform.AllocationCalls();
  EXPECT_EQ(Ask(d, d.Controller(0), nullptr, &status), EFI_SUCCESS);
  EXPECT_EQ(m.platform.AllocationCalls(), calls);

  EFI_DRIVER_HEALTH_HII_MESSAGE *list = nullptr;
  // A non-null start value shows that the driver clears the form handle when the status has no
  // form to offer.
  EFI_HII_HANDLE form = reinterpret_cast<EFI_HII_HANDLE>(1);
  ASSERT_EQ(Ask(d, d.Controller(0), nullptr, &status, &list, &form), EFI_SUCCESS);
  EXPECT_EQ(status, EfiDriverHealthStatusFailed);
  EXPECT_EQ(form, nullptr);
  ASSERT_NE(list, nullptr);
  // Both messages and the terminator share one pool block, so a single FreePool releases the whole
  // list.
  EXPECT_EQ(m.platform.TotalOutstandingBlocks(), 1u);
  std::u16string text;
  ASSERT_EQ(list[0].HiiHandle, d.PackageList());
  ASSERT_TRUE(m.hii->Strings().Lookup(list[0].HiiHandle, "en-US", list[0].StringId, &text));
  EXPECT_EQ(text, u"first");
  // The French text carries its language as a prefix, so a lookup that fell back to English would
  // be noticed.
  ASSERT_TRUE(m.hii->Strings().Lookup(list[1].HiiHandle, "fr-FR", list[1].StringId, &text));
  EXPECT_EQ(text, u"fr-FR: second");
  EXPECT_EQ(list[2].HiiHandle, nullptr);
  m.platform.BootServices()->FreePool(list);
  EXPECT_EQ(m.platform.TotalOutstandingBlocks(), 0u);

  // Reconnect and reboot answers carry no messages.
  list = reinterpret_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(1);
  // The configured text "ignored" is dropped for this status. The pointer starts at 1, so the null
  // must come from the call.
  ASSERT_EQ(Ask(d, d.Controller(1), nullptr, &status, &list), EFI_SUCCESS);
  EXPECT_EQ(list, nullptr);
  // A failed allocation is an error, not an empty list.
  m.platform.FailAllocationAt(1);
  // The same query succeeded above; it fails now because the list cannot be allocated.
  EXPECT_EQ(Ask(d, d.Controller(0), nullptr, &status, &list), EFI_OUT_OF_RESOURCES);
}

// Installed again after an uninstall, the driver hands out its messages once each, as
// the first time.
TEST(DriverHealthModel, AReinstalledDriverListsItsMessagesOnce) {
  Model m;
  HealthDriver &d = m.Add(Config(1, {Answering(0x10, EfiDriverHealthStatusFailed, {u"first", u"second"})}));
  ASSERT_EQ(d.Uninstall(), EFI_SUCCESS);
  ASSERT_EQ(d.Install(), EFI_SUCCESS);
  d.ConnectControllers();
  EFI_DRIVER_HEALTH_STATUS status;
  EFI_DRIVER_HEALTH_HII_MESSAGE *list = nullptr;
  ASSERT_EQ(Ask(d, d.Controller(0), nullptr, &status, &list), EFI_SUCCESS);
  ASSERT_NE(list, nullptr);
  std::u16string text;
  ASSERT_TRUE(m.hii->Strings().Lookup(list[1].HiiHandle, "en-US", list[1].StringId, &text));
  EXPECT_EQ(text, u"second");
  EXPECT_EQ(list[2].HiiHandle, nullptr) << "two messages, then the end of the list";
  m.platform.BootServices()->FreePool(list);
}

// The form handle given out is the driver's own package list. The test then reads the raw bytes of
// its only forms package to check the form set's identity and class.
TEST(DriverHealthModel, ConfigurationRequiredHandsOutAFormSetOfTheDriverHealthClass) {
  Model m;
  HealthDriver &d = m.Add(Config(3, {Answering(0x10, EfiDriverHealthStatusConfigurationRequired)}));
  d.ConnectControllers();
  EFI_DRIVER_HEALTH_STATUS status;
  EFI_HII_HANDLE form = nullptr;
  // Messages are not requested while the form is: the two outputs are independent of each other.
  ASSERT_EQ(Ask(d, d.Controller(0), nullptr, &status, nullptr, &form), EFI_SUCCESS);
  EXPECT_EQ(status, EfiDriverHealthStatusConfigurationRequired);
  ASSERT_EQ(form, d.PackageList());
  EXPECT_EQ(m.hii->Database().DriverHandle(form), d.Handle());
  auto forms = m.hii->Database().Packages(form, EFI_HII_PACKAGE_FORMS);
  ASSERT_EQ(forms.size(), 1u);
  // A package starts with a 4-byte header, a 24-bit length and an 8-bit type, so the first IFR
  // opcode lies at offset 4.
  const uint8_t *formSet = forms[0].data() + 4;
  ASSERT_EQ(formSet[0], EFI_IFR_FORM_SET_OP);
  const EFI_GUID guid = d.FormSetGuid();
  // After the 2-byte opcode header come the 16-byte GUID at 2, the title and help string ids at 18
  // and 20, the flags at 22 and the class GUIDs from 23.
  EXPECT_EQ(std::memcmp(formSet + 2, &guid, 16), 0);
  // The low two bits of the flags count the class GUIDs, so 1 announces the single one compared
  // next.
  EXPECT_EQ(formSet[22], 1);
  EXPECT_EQ(std::memcmp(formSet + 23, &EFI_HII_DRIVER_HEALTH_FORMSET_GUID, 16), 0);
  std::u16string title;
  // Asks for string id 1 directly instead of reading the title id at offset 18, so this check
  // relies on the model giving its title that id.
  EXPECT_TRUE(m.hii->Strings().Lookup(form, "en-US", 1, &title));
  EXPECT_EQ(title, u"Driver Configuration");
}

// The progress callback receives no context pointer, so the count has to live outside the test,
// which resets it before use.
int notifications = 0;
EFI_STATUS EFIAPI CountProgress(UINTN value, UINTN limit) {
  EXPECT_LE(value, limit);
  ++notifications;
  return EFI_SUCCESS;
}

// The repair is set up to lead to ConfigurationRequired instead of a cure, so the new status
// proves that afterRepair was applied.
TEST(DriverHealthModel, RepairReportsProgressAndChangesTheNextAnswer) {
  Model m;
  HealthControllerConfig c = Answering(0x10, EfiDriverHealthStatusRepairRequired);
  c.answer.afterRepair = EfiDriverHealthStatusConfigurationRequired;
  HealthDriver &d = m.Add(Config(1, {c}));
  d.ConnectControllers();
  notifications = 0;
  EXPECT_EQ(d.Protocol()->Repair(d.Protocol(), d.Controller(0), nullptr, CountProgress), EFI_SUCCESS);
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(d.CurrentStatus(0), EfiDriverHealthStatusConfigurationRequired);
  // The driver's own handle is not a controller it manages, so Repair refuses it just as a status
  // query does.
  EXPECT_EQ(d.Protocol()->Repair(d.Protocol(), d.Handle(), nullptr, CountProgress), EFI_UNSUPPORTED);
}

// The first controller lets go: its child disappears, and connecting again starts it a second time
// and heals both levels. The second refuses to stop, so it stays managed and its status does not
// change.
TEST(DriverHealthModel, ReconnectFixesWhatNeededItUnlessTheControllerRefusesToStop) {
  Model m;
  HealthControllerConfig bus = Answering(0x10, EfiDriverHealthStatusReconnectRequired);
  bus.children = {HealthAnswer{.status = EfiDriverHealthStatusReconnectRequired}};
  HealthControllerConfig stubborn = Answering(0x11, EfiDriverHealthStatusReconnectRequired);
  stubborn.refusesDisconnect = true;
  HealthDriver &d = m.Add(Config(1, {bus, stubborn}));
  d.ConnectControllers();
  EFI_BOOT_SERVICES *bs = m.platform.BootServices();
  // Once the controller is disconnected this value may only be tested for validity; the new child
  // has to be fetched again with Child.
  EFI_HANDLE oldChild = d.Child(0, 0);
  ASSERT_NE(oldChild, nullptr);
  EXPECT_EQ(m.PathText(oldChild), "PciRoot(0x0)/Pci(0x10,0x0)/Ctrl(0x0)");

  ASSERT_EQ(bs->DisconnectController(d.Controller(0), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(m.platform.IsValidHandle(oldChild)) << "children go with their controller";
  EFI_DRIVER_HEALTH_STATUS status;
  // The controller's handle still exists and can be connected again, but the stopped driver no
  // longer answers for it.
  EXPECT_EQ(Ask(d, d.Controller(0), nullptr, &status), EFI_UNSUPPORTED);
  ASSERT_EQ(bs->ConnectController(d.Controller(0), nullptr, nullptr, TRUE), EFI_SUCCESS);
  // One start came from ConnectControllers, the other from the ConnectController call above.
  EXPECT_EQ(d.Starts(0), 2);
  EXPECT_EQ(d.CurrentStatus(0), EfiDriverHealthStatusHealthy);
  EXPECT_EQ(d.CurrentStatus(0, 0), EfiDriverHealthStatusHealthy);
  EXPECT_NE(d.Child(0, 0), nullptr);

  EXPECT_NE(bs->DisconnectController(d.Controller(1), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Ask(d, d.Controller(1), nullptr, &status), EFI_SUCCESS) << "still managed";
  EXPECT_EQ(status, EfiDriverHealthStatusReconnectRequired);
}

// Each case publishes another set of name protocols. The older protocol uses three-letter language
// codes, the newer one tags such as en-US, and both must find the same names.
TEST(DriverHealthModel, ComponentNamesInEveryCombinationAndLanguage) {
  Model m;
  struct Case {
    NameProtocols protocols;
    bool one, two;
  } cases[] = {{NameProtocols::kNone, false, false},
               {NameProtocols::kName1, true, false},
               {NameProtocols::kName2, false, true},
               {NameProtocols::kBoth, true, true}};
  uint8_t tag = 1;
  for (const Case &c : cases) {
    // All four drivers live on one platform, so each round takes its own tag, 1 to 4, and its own
    // PCI device, 0x11 to 0x14.
    HealthDriverConfig config =
        Config(tag, {Answering(static_cast<uint8_t>(0x10 + tag), EfiDriverHealthStatusHealthy)});
    ++tag;
    config.nameProtocols = c.protocols;
    HealthDriver &d = m.Add(config);
    d.ConnectControllers();
    auto *one = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(
        m.platform.GetInterface(d.Handle(), EFI_COMPONENT_NAME_PROTOCOL_GUID));
    auto *two = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(
        m.platform.GetInterface(d.Handle(), EFI_COMPONENT_NAME2_PROTOCOL_GUID));
    EXPECT_EQ(one != nullptr, c.one);
    EXPECT_EQ(two != nullptr, c.two);
    CHAR16 *name = nullptr;
    if (one != nullptr) {
      // The codes run together without a separator, three letters each: eng, fra, deu, in the
      // order of driverNames.
      EXPECT_STREQ(one->SupportedLanguages, "engfradeu");
      ASSERT_EQ(one->GetDriverName(one, "fra", &name), EFI_SUCCESS);
      EXPECT_EQ(std::u16string(name), u"Pilote modèle");
      EXPECT_EQ(one->GetDriverName(one, "spa", &name), EFI_UNSUPPORTED);
      ASSERT_EQ(one->GetControllerName(one, d.Controller(0), nullptr, "eng", &name), EFI_SUCCESS);
      EXPECT_EQ(std::u16string(name), u"Model Controller");
      // The driver supports French, but this controller has no French name; the call fails instead
      // of falling back to English.
      EXPECT_EQ(one->GetControllerName(one, d.Controller(0), nullptr, "fra", &name), EFI_UNSUPPORTED);
    }
    if (two != nullptr) {
      EXPECT_STREQ(two->SupportedLanguages, "en-US;fr-FR;de-DE");
      ASSERT_EQ(two->GetDriverName(two, "de-DE", &name), EFI_SUCCESS);
      EXPECT_EQ(std::u16string(name), u"Modelltreiber");
      // The whole tag has to match: "de" does not select "de-DE".
      EXPECT_EQ(two->GetDriverName(two, "de", &name), EFI_UNSUPPORTED);
      EXPECT_EQ(two->GetControllerName(two, d.Handle(), nullptr, "en-US", &name), EFI_UNSUPPORTED);
    }
  }
}

TEST(DriverHealthModel, DevicePathsOfDriversAndControllers) {
  Model m;
  HealthDriver &d = m.Add(Config(7, {Answering(0x1A, EfiDriverHealthStatusHealthy)}));
  EXPECT_EQ(m.PathText(d.Handle()), "VenHw(5E1C7A9D-3B2F-4C61-9A0E-712D44B81F60,07)");
  EXPECT_EQ(m.PathText(d.Controller(0)), "PciRoot(0x0)/Pci(0x1A,0x0)");
  HealthDriverConfig pathless = Config(8, {});
  // Without a device path the driver still installs, as Add checks, and its handle just lacks the
  // protocol.
  pathless.driverDevicePath = false;
  HealthDriver &p = m.Add(pathless);
  EXPECT_EQ(m.platform.GetInterface(p.Handle(), EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
}

TEST(DriverHealthModel, TheSamplePlatformsDrivers) {
  Model m;
  auto drivers = MakeSampleHealthDrivers(m.platform, &m.hii->Database());
  ASSERT_EQ(drivers.size(), 7u);
  // In creation order. Two entries expect ReconnectRequired; the second of them, index 3, is the
  // one that refuses to disconnect further down.
  const EFI_DRIVER_HEALTH_STATUS expected[] = {EfiDriverHealthStatusHealthy,
                                               EfiDriverHealthStatusRepairRequired,
                                               EfiDriverHealthStatusReconnectRequired,
                                               EfiDriverHealthStatusReconnectRequired,
                                               EfiDriverHealthStatusRebootRequired,
                                               EfiDriverHealthStatusFailed,
                                               EfiDriverHealthStatusConfigurationRequired};
  for (size_t i = 0; i < drivers.size(); ++i) {
    ASSERT_EQ(drivers[i]->Install(), EFI_SUCCESS);
    drivers[i]->ConnectControllers();
    EXPECT_EQ(drivers[i]->CurrentStatus(0), expected[i]);
  }
  EXPECT_NE(m.platform.BootServices()->DisconnectController(drivers[3]->Controller(0), nullptr, nullptr), EFI_SUCCESS);
  // Zero is not a valid HII string id, so any other value means that the failed sample driver
  // registered a text.
  EXPECT_NE(drivers[5]->MessageString(0, -1, 1), 0);
  // Destroys the drivers while the database is still there, so a package list left behind would
  // show up in Handles.
  drivers.clear();
  EXPECT_EQ(m.hii->Database().Handles().size(), 0u) << "the drivers' package lists go with them";
}

}  // namespace
}  // namespace vesk::host
