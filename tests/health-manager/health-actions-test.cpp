// What the user starts from the list: repair, reconnect, reboot; the callbacks the
// manager refuses or passes over; the strings put back when a form set closes; and a
// form build with each allocation failing in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "health-fixture.h"
#include "health-manager/health-packages.h"
#include "host/hii/hii-database.h"
#include "tests/doubles/machine-run.h"

namespace vesk::test {
namespace {

// The tests act as the form browser: they add drivers, call Start, then Open, which builds the
// table and the list, and pass a question identifier to Callback. Entries are numbered from 3 in
// table order, so 3 selects the first record and 4 the second. The outcome is read from the calls
// the drivers recorded, from the handles ConnectWitness was offered, or from the list and strings
// as they stand afterwards. An action expected to reset must run inside RunInMachine, because a
// reset anywhere else ends the test program.
TEST(HealthAction, RepairIsCalledOnceWithTheRecordsPairAndTheListThenShowsTheNewStatus) {
  HealthHarness h;
  HealthControllerConfig bus = ControllerAnswering(0x10, EfiDriverHealthStatusHealthy);
  bus.children = {HealthAnswer{.status = EfiDriverHealthStatusRepairRequired}};
  HealthDriver &driver = h.AddDriver(NamedDriver(1, u"Driver", {bus}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  ASSERT_EQ(h.Open(), EFI_SUCCESS);
  ASSERT_EQ(HealthCount, 2u);
  std::vector<Entry> before = h.ListEntries(FULL_LIST_FORMSET_GUID);
  // An entry the user can select is an action opcode, one that is only shown is a text opcode. The
  // healthy bus controller is entry 0 and the child to repair is entry 1.
  ASSERT_EQ(before[1].code(), EFI_IFR_ACTION_OP);

  driver.ClearCalls();
  // Offset 6 of an action opcode holds its question identifier. In the text opcode read further
  // down, the same offset holds the second text, and offset 2 is the prompt in both.
  ASSERT_EQ(h.Callback(EFI_BROWSER_ACTION_CHANGED, before[1].At16(6)), EFI_SUCCESS);
  std::vector<vesk::host::HealthCall> repairs;
  for (const auto &call : driver.Calls()) {
    if (call.what == "Repair") repairs.push_back(call);
  }
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0].controller, driver.Controller(0));
  EXPECT_EQ(repairs[0].child, driver.Child(0, 0));
  EXPECT_EQ(repairs[0].notify, RepairProgress);
  // Called directly, since the driver only recorded the pointer it was given: the progress
  // callback has to accept a report and return success.
  EXPECT_EQ(RepairProgress(1, 2), EFI_SUCCESS);
  // Rebuilt: with the child repaired the driver is healthy as a whole, one text entry.
  std::vector<Entry> after = h.ListEntries(FULL_LIST_FORMSET_GUID);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].code(), EFI_IFR_TEXT_OP);
  EXPECT_EQ(h.String(after[0].At16(2)), u"Driver");
  EXPECT_EQ(h.String(after[0].At16(6)), u"Healthy.\r\n");
}

TEST(HealthAction, ReconnectDisconnectsAndConnectsTheControllerAgain) {
  HealthHarness h;
  HealthDriver &driver =
      h.AddDriver(NamedDriver(1, u"Driver", {ControllerAnswering(0x10, EfiDriverHealthStatusReconnectRequired)}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  ASSERT_EQ(h.Open(), EFI_SUCCESS);
  // The first start comes from the harness setup. A second one after the callback shows that the
  // controller was really disconnected, as a connected one would not be started again.
  ASSERT_EQ(driver.Starts(0), 1);
  EXPECT_EQ(h.Callback(EFI_BROWSER_ACTION_CHANGED, 3), EFI_SUCCESS);  // a reset would end the test program
  EXPECT_EQ(driver.Starts(0), 2);
  std::vector<Entry> list = h.ListEntries(FULL_LIST_FORMSET_GUID);
  ASSERT_EQ(list.size(), 1u);
  // The entry has become plain text, so the rebuilt list no longer offers the reconnect.
  EXPECT_EQ(list[0].code(), EFI_IFR_TEXT_OP);
}

// A driver binding that takes nothing and records each controller it is offered: shows
// which handles a ConnectController reached.
struct ConnectWitness {
  explicit ConnectWitness(vesk::host::Platform &platform) : platform(platform) {
    // The binding functions are static and get no context, so they reach this object through
    // `active`. It must be set before the protocol is installed, and only one witness can exist at
    // a time.
    active = this;
    EXPECT_EQ(platform.InstallProtocol(&handle, EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding), EFI_SUCCESS);
    // The handle is created by the installation, so these fields can be filled only afterwards.
    binding.ImageHandle = binding.DriverBindingHandle = handle;
  }
  ~ConnectWitness() {
    // Uninstalled before `active` is cleared, because Supported dereferences it for as long as the
    // binding can be found.
    platform.UninstallProtocol(handle, EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding);
    active = nullptr;
  }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
    active->offered.push_back(Controller);
    // Declining each controller keeps the witness from being started on any, so it watches a
    // connect without changing the outcome.
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Refuse(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_SUCCESS; }
  bool Offered(EFI_HANDLE h) const { return std::find(offered.begin(), offered.end(), h) != offered.end(); }

  static inline ConnectWitness *active = nullptr;
  vesk::host::Platform &platform;
  EFI_DRIVER_BINDING_PROTOCOL binding{Supported, Refuse, Stop, 0x01, nullptr, nullptr};
  EFI_HANDLE handle = nullptr;
  std::vector<EFI_HANDLE> offered;
};

// The reconnect connects recursively: the children the driver makes again at its Start
// are connected too, as a boot does.
TEST(HealthAction, ReconnectConnectsTheControllersNewChildrenToo) {
  HealthHarness h;
  HealthControllerConfig bus = ControllerAnswering(0x10, EfiDriverHealthStatusReconnectRequired);
  bus.children = {HealthAnswer{}};
  HealthDriver &driver = h.AddDriver(NamedDriver(1, u"Driver", {bus}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  ASSERT_EQ(h.Open(), EFI_SUCCESS);
  ASSERT_EQ(HealthCount, 2u);
  // Created after Open, so what it records comes from the callback and not from the setup.
  ConnectWitness witness(h.platform);
  EXPECT_EQ(h.Callback(EFI_BROWSER_ACTION_CHANGED, 3), EFI_SUCCESS);  // a reset would end the test program
  EXPECT_EQ(driver.Starts(0), 2);
  ASSERT_NE(driver.Child(0, 0), nullptr);
  // The child is looked up after the reconnect because the driver makes it anew at its second
  // start; a handle kept from before could be stale.
  EXPECT_TRUE(witness.Offered(driver.Child(0, 0)));
}

// A record whose driver was unloaded after the list was built: selecting it acts on
// nothing (neither through the freed protocol nor on its gone controller) and shows the
// list anew.
TEST(HealthAction, AnEntryWhoseDriverIsGoneOnlyRefreshesTheList) {
  // The two statuses would go wrong in different ways: a repair would call through the driver's
  // freed protocol, a reconnect would act on its controller handle.
  for (EFI_DRIVER_HEALTH_STATUS status :
       {EfiDriverHealthStatusRepairRequired, EfiDriverHealthStatusReconnectRequired}) {
    SCOPED_TRACE(status);
    HealthHarness h;
    h.AddDriver(NamedDriver(1, u"Gone", {ControllerAnswering(0x10, status)}));
    HealthDriver &stays =
        h.AddDriver(NamedDriver(2, u"Stays", {ControllerAnswering(0x11, EfiDriverHealthStatusFailed)}));
    ASSERT_EQ(h.Start(), EFI_SUCCESS);
    ASSERT_EQ(h.Open(), EFI_SUCCESS);
    ASSERT_EQ(h.ListEntries(FULL_LIST_FORMSET_GUID).size(), 2u);
    // Read before the erase, as the driver object that knows the handle is destroyed by it.
    const EFI_HANDLE controller = h.drivers[0]->Controller(0);
    h.drivers.erase(h.drivers.begin());
    // Cleared so that any call seen at the end must come from the list being built again.
    stays.ClearCalls();
    ConnectWitness witness(h.platform);
    EXPECT_EQ(h.Callback(EFI_BROWSER_ACTION_CHANGED, 3), EFI_SUCCESS);  // a reset would end the test program
    EXPECT_FALSE(witness.Offered(controller)) << "the gone driver's controller was reconnected";
    const std::vector<Entry> list = h.ListEntries(FULL_LIST_FORMSET_GUID);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(h.String(list[0].At16(2)), u"Stays    Controller 1");
    EXPECT_FALSE(stays.Calls().empty()) << "the list was built again";
  }
}

TEST(HealthAction, ReconnectOfAControllerThatWillNotLetGoAndRebootEndInAWarmReset) {
  for (bool reboot : {false, true}) {
    SCOPED_TRACE(reboot ? "reboot" : "stubborn reconnect");
    HealthHarness h;
    HealthControllerConfig c = ControllerAnswering(
        0x10, reboot ? EfiDriverHealthStatusRebootRequired : EfiDriverHealthStatusReconnectRequired);
    // The stubborn pass refuses the disconnect, so the reconnect cannot be done and the manager
    // falls back to the reset that the reboot status asks for directly.
    c.refusesDisconnect = !reboot;
    h.AddDriver(NamedDriver(1, u"Driver", {c}));
    ASSERT_EQ(h.Start(), EFI_SUCCESS);
    ASSERT_EQ(h.Open(), EFI_SUCCESS);
    const vesk::host::MachineEnd end = RunInMachine([&] {
      h.Callback(EFI_BROWSER_ACTION_CHANGED, 3);
      // Reached only if the callback returns; with the expected reset, control never gets here.
      ADD_FAILURE() << "the action came back";
    });
    const vesk::host::ResetRecord *reset = ResetOf(end);
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->type, EfiResetWarm);
    EXPECT_EQ(reset->status, EFI_SUCCESS);
    EXPECT_TRUE(reset->data.empty());
  }
}

TEST(HealthAction, NothingHappensWithoutTheUserSelectingAnEntry) {
  HealthHarness h;
  // The records are chosen so that a wrong reaction shows: entry 3 would call the driver's repair
  // and entry 4 would reset the machine.
  HealthDriver &driver = h.AddDriver(NamedDriver(1, u"Driver",
                                                 {ControllerAnswering(0x10, EfiDriverHealthStatusRepairRequired),
                                                  ControllerAnswering(0x11, EfiDriverHealthStatusRebootRequired)}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  {
    ASSERT_EQ(h.Open(), EFI_SUCCESS);
    ASSERT_EQ(HealthCount, 2u);
    driver.ClearCalls();
    // Our hidden questions: any other action is accepted and does nothing.
    EXPECT_EQ(h.Callback(EFI_BROWSER_ACTION_RETRIEVE, FULL_LIST_QUESTION_ID), EFI_SUCCESS);
    EXPECT_EQ(h.Callback(EFI_BROWSER_ACTION_CHANGED, CONFIG_LIST_QUESTION_ID), EFI_SUCCESS);
    // Entries: only a change counts.
    EXPECT_EQ(h.Callback(EFI_BROWSER_ACTION_CHANGING, 3), EFI_UNSUPPORTED);
    EXPECT_EQ(h.Callback(EFI_BROWSER_ACTION_FORM_OPEN, 4), EFI_UNSUPPORTED);
    // Identifiers outside the table, 0 included: nothing, and success.
    EXPECT_EQ(h.Callback(EFI_BROWSER_ACTION_CHANGED, 0), EFI_SUCCESS);
    // With two records the valid identifiers are 3 and 4, so 5 is the first one past the table.
    EXPECT_EQ(h.Callback(EFI_BROWSER_ACTION_CHANGED, 5), EFI_SUCCESS);
    EXPECT_EQ(h.Callback(EFI_BROWSER_ACTION_CHANGED, 0xFFFF), EFI_SUCCESS);
    // Missing value or action request.
    EFI_HII_CONFIG_ACCESS_PROTOCOL *access = h.Access();
    EFI_IFR_TYPE_VALUE value{};
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    // Identifier 3 is a valid entry here, so the error can come only from the missing pointer.
    EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, 3, 0, nullptr, &request), EFI_INVALID_PARAMETER);
    EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, 3, 0, &value, nullptr), EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(driver.Calls().empty()) << "no driver was asked anything (a reset would end the test program)";
}

TEST(HealthAction, ClosingPutsBackExactlyTheRegisteredStringsInBothLanguages) {
  HealthHarness h;
  HealthControllerConfig c = ControllerAnswering(0x10, EfiDriverHealthStatusConfigurationRequired);
  c.answer.messages = {u"Set it up."};
  h.AddDriver(NamedDriver(1, u"Driver", {c, ControllerAnswering(0x11, EfiDriverHealthStatusRepairRequired)}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  const std::vector<Bytes> registered = h.StringPackages();
  ASSERT_EQ(registered.size(), 2u);
  // Both packages, byte for byte, are the block the driver registered.
  Bytes block(health_packages::HealthStringsBlock.Data + 4,
              health_packages::HealthStringsBlock.Data + health_packages::HealthStringsBlock.Size);
  // Joins the two packages in the order they are held; the comparison leaves out the first four
  // bytes of the registered block.
  Bytes held = registered[0];
  held.insert(held.end(), registered[1].begin(), registered[1].end());
  EXPECT_EQ(held, block);

  for (bool configOnly : {false, true}) {
    ASSERT_EQ(h.Open(configOnly), EFI_SUCCESS);
    EFI_STRING_ID title = h.ListEntries(configOnly ? CONFIG_LIST_FORMSET_GUID : FULL_LIST_FORMSET_GUID)[0].At16(2);
    // The registered strings reach up to identifier 10, so a title made at run time gets a higher
    // one. After the close that identifier reads as nothing, while 10 still gives its French
    // package's text.
    EXPECT_GT(title, 10);
    EXPECT_TRUE(h.String(title, "fr-FR").has_value());
    ASSERT_EQ(h.Close(configOnly), EFI_SUCCESS);
    EXPECT_EQ(h.StringPackages(), registered);
    EXPECT_EQ(h.String(title, "en-US"), std::nullopt);
    EXPECT_EQ(h.String(10, "fr-FR"), u"Healthy.");
  }
  // The forms were not touched by the restore.
  EXPECT_EQ(h.hii->Database().Packages(HealthHiiHandle, EFI_HII_PACKAGE_FORMS).size(), 2u);
}

TEST(HealthAction, RestoreWithoutPoolLeavesTheStringsAsTheyAre) {
  HealthHarness h;
  h.AddDriver(NamedDriver(1, u"Driver", {ControllerAnswering(0x10, EfiDriverHealthStatusFailed)}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  ASSERT_EQ(h.Open(), EFI_SUCCESS);
  const std::vector<Bytes> open = h.StringPackages();
  // Makes the next allocation fail, which is the first one Close asks for; 0 switches the failure
  // off again. Close still reports success, and the run-time strings stay in place.
  h.platform.FailAllocationAt(1);
  EXPECT_EQ(h.Close(), EFI_SUCCESS);
  h.platform.FailAllocationAt(0);
  EXPECT_EQ(h.StringPackages(), open);
}

TEST(HealthConfigAccess, KeepsNoSettings) {
  HealthHarness h;
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = h.Access();
  const CHAR16 request[] = u"GUID=00&NAME=00&PATH=00";
  EFI_STRING progress = nullptr, results = nullptr;
  EXPECT_EQ(access->ExtractConfig(access, request, &progress, &results), EFI_NOT_FOUND);
  // Progress pointing at the start of the request says that none of it was processed.
  EXPECT_EQ(progress, request);
  EXPECT_EQ(access->ExtractConfig(access, request, nullptr, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->ExtractConfig(access, request, &progress, nullptr), EFI_INVALID_PARAMETER);
  // Cleared so that the check below proves RouteConfig sets it, and not that the value was left
  // over from ExtractConfig.
  progress = nullptr;
  EXPECT_EQ(access->RouteConfig(access, request, &progress), EFI_NOT_FOUND);
  EXPECT_EQ(progress, request);
  EXPECT_EQ(access->RouteConfig(access, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->RouteConfig(access, request, nullptr), EFI_INVALID_PARAMETER);
}

TEST(HealthForm, EachAllocationFailingInTurnThroughAFormBuildLeaksNothing) {
  HealthHarness h;
  HealthControllerConfig failed = ControllerAnswering(0x10, EfiDriverHealthStatusFailed);
  failed.answer.messages = {u"one", u"two"};
  h.AddDriver(NamedDriver(1, u"Driver",
                          {failed, ControllerAnswering(0x11, EfiDriverHealthStatusConfigurationRequired),
                           ControllerAnswering(0x12, EfiDriverHealthStatusRepairRequired)}));
  // With no name protocol, this driver sends the title build through the device-path fallbacks, so
  // their allocations get their turn to fail as well.
  HealthDriverConfig nameless =
      NamedDriver(2, u"", {ControllerAnswering(0x13, EfiDriverHealthStatusRebootRequired, false)});
  nameless.nameProtocols = NameProtocols::kNone;
  h.AddDriver(nameless);
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  ASSERT_EQ(h.Open(), EFI_SUCCESS);
  // One full open and close before the baseline is taken, so that memory the manager may keep
  // after its first use is not counted as a leak.
  ASSERT_EQ(h.Close(), EFI_SUCCESS);
  const std::vector<Bytes> registered = h.StringPackages();
  const size_t blocks = h.Blocks();

  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const uint64_t before = h.platform.AllocationCalls();
    h.platform.FailAllocationAt(n);
    EXPECT_EQ(h.Open(), EFI_SUCCESS);
    // True when the build got as far as its nth allocation. If a build makes 40, the pass with n =
    // 41 sees 40 >= 41 fail, runs its checks once more without a failure and ends the loop.
    const bool failed = h.platform.AllocationCalls() - before >= n;
    h.platform.FailAllocationAt(0);
    EXPECT_EQ(h.Close(), EFI_SUCCESS);
    // Whatever a failure left out, the next open lists everything again.
    ASSERT_EQ(h.Open(), EFI_SUCCESS);
    // Three controllers of the first driver and one of the nameless driver.
    EXPECT_EQ(h.ListEntries(FULL_LIST_FORMSET_GUID).size(), 4u);
    ASSERT_EQ(h.Close(), EFI_SUCCESS);
    EXPECT_EQ(h.Blocks(), blocks) << h.platform.LeakReport();
    EXPECT_EQ(h.StringPackages(), registered);
    if (!failed) break;
  }
  // Checked once for all passes: an error path that freed a block twice would not show in the
  // count of outstanding blocks alone.
  EXPECT_EQ(h.platform.InvalidFrees(), 0u);
}

}  // namespace
}  // namespace vesk::test
