// The health table: which drivers, controllers and children are asked, in which order,
// what each record keeps, and what a refresh frees.
#include <gtest/gtest.h>

#include "health-fixture.h"

namespace vesk::test {
namespace {

// Counts LocateHandleBuffer(AllHandles) calls while it lives.
class AllHandlesCounter {
 public:
  explicit AllHandlesCounter(vesk::host::Platform &platform) : bs_(platform.BootServices()) {
    saved_ = bs_->LocateHandleBuffer;
    current_ = this;
    bs_->LocateHandleBuffer = Count;
  }
  ~AllHandlesCounter() {
    bs_->LocateHandleBuffer = saved_;
    current_ = nullptr;
  }
  int calls = 0;
  bool failNext = false;

 private:
  static EFI_STATUS EFIAPI Count(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key, UINTN *count,
                                 EFI_HANDLE **buffer) {
    if (type == AllHandles) {
      ++current_->calls;
      if (current_->failNext) {
        current_->failNext = false;
        return EFI_OUT_OF_RESOURCES;
      }
    }
    return current_->saved_(type, protocol, key, count, buffer);
  }
  static inline AllHandlesCounter *current_ = nullptr;
  EFI_BOOT_SERVICES *bs_;
  EFI_LOCATE_HANDLE_BUFFER saved_;
};

struct Expected {
  EFI_HANDLE driver, controller, child;
  EFI_DRIVER_HEALTH_STATUS status;
};

void ExpectTable(const std::vector<Expected> &expected) {
  ASSERT_EQ(HealthCount, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(HealthTable[i].DriverHandle, expected[i].driver);
    EXPECT_EQ(HealthTable[i].ControllerHandle, expected[i].controller);
    EXPECT_EQ(HealthTable[i].ChildHandle, expected[i].child);
    EXPECT_EQ(HealthTable[i].HealthStatus, expected[i].status);
    EXPECT_NE(HealthTable[i].HealthProtocol, nullptr);
  }
}

TEST(HealthTable, NoHealthProtocolAnywhereLeavesTheTableEmpty) {
  HealthHarness h;
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  RefreshHealthTable();
  EXPECT_EQ(HealthCount, 0u);
  EXPECT_EQ(HealthTable, nullptr);
}

TEST(HealthTable, DriversInHandleOrderControllersThenTheirChildren) {
  HealthHarness h;
  // A healthy driver whose controller would report a problem: one record, not asked further.
  HealthDriverConfig healthy = NamedDriver(1, u"Healthy", {ControllerAnswering(0x10, EfiDriverHealthStatusFailed)});
  healthy.driverLevelStatus = EfiDriverHealthStatusHealthy;
  HealthDriver &first = h.AddDriver(healthy);
  // Failed at driver level, and managing nothing the manager can name: no record at all.
  HealthDriverConfig silent = NamedDriver(2, u"Silent", {ControllerAnswering(0x11, EfiDriverHealthStatusFailed)});
  silent.driverLevelStatus = EfiDriverHealthStatusFailed;
  h.AddDriver(silent, /*connect=*/false);
  // A driver-level error: skipped.
  HealthDriverConfig broken = NamedDriver(3, u"Broken", {ControllerAnswering(0x12, EfiDriverHealthStatusFailed)});
  broken.driverLevelError = EFI_DEVICE_ERROR;
  HealthDriver &third = h.AddDriver(broken);
  // Controller A with children A1, A2 (A1 healthy: listed too), then controller B.
  HealthControllerConfig a = ControllerAnswering(0x13, EfiDriverHealthStatusRepairRequired);
  a.children = {HealthAnswer{}, HealthAnswer{.status = EfiDriverHealthStatusFailed}};
  HealthDriver &bus = h.AddDriver(NamedDriver(4, u"Bus", {a, ControllerAnswering(0x14, EfiDriverHealthStatusHealthy)}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);

  AllHandlesCounter counter(h.platform);
  RefreshHealthTable();
  ExpectTable({
      {first.Handle(), nullptr, nullptr, EfiDriverHealthStatusHealthy},
      {bus.Handle(), bus.Controller(0), nullptr, EfiDriverHealthStatusRepairRequired},
      {bus.Handle(), bus.Controller(0), bus.Child(0, 0), EfiDriverHealthStatusHealthy},
      {bus.Handle(), bus.Controller(0), bus.Child(0, 1), EfiDriverHealthStatusFailed},
      {bus.Handle(), bus.Controller(1), nullptr, EfiDriverHealthStatusHealthy},
  });
  // A driver-level record keeps nothing of controllers.
  EXPECT_EQ(HealthTable[0].MessageList, nullptr);
  EXPECT_EQ(HealthTable[0].FormHiiHandle, nullptr);
  // One list of all handles for the whole refresh.
  EXPECT_EQ(counter.calls, 1);

  // The healthy driver and the broken one were asked about themselves only, without
  // message or form pointers.
  ASSERT_EQ(first.Calls().size(), 1u);
  EXPECT_EQ(first.Calls()[0].controller, nullptr);
  EXPECT_FALSE(first.Calls()[0].messageListAsked);
  EXPECT_FALSE(first.Calls()[0].formAsked);
  EXPECT_EQ(third.Calls().size(), 1u);
  // The bus driver: 1 + H + M·H questions (M = 2 controllers answered).
  const size_t handles = h.platform.Handles().size();
  EXPECT_EQ(bus.Calls().size(), 1 + handles + 2 * handles);
}

TEST(HealthTable, AFailedListOfAllHandlesIsTriedAgainAtTheNextDriver) {
  HealthHarness h;
  HealthDriver &one = h.AddDriver(NamedDriver(1, u"One", {ControllerAnswering(0x10, EfiDriverHealthStatusFailed)}));
  HealthDriver &two = h.AddDriver(NamedDriver(2, u"Two", {ControllerAnswering(0x11, EfiDriverHealthStatusFailed)}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  AllHandlesCounter counter(h.platform);
  counter.failNext = true;
  RefreshHealthTable();
  EXPECT_EQ(counter.calls, 2);
  ExpectTable({{two.Handle(), two.Controller(0), nullptr, EfiDriverHealthStatusFailed}});
  EXPECT_EQ(one.Calls().size(), 1u);
}

TEST(HealthTable, TwoRefreshesInARowGiveTheSameTableAndFreeTheFirstMessageLists) {
  HealthHarness h;
  HealthControllerConfig failed = ControllerAnswering(0x10, EfiDriverHealthStatusFailed);
  failed.answer.messages = {u"one", u"two"};
  HealthControllerConfig configure = ControllerAnswering(0x11, EfiDriverHealthStatusConfigurationRequired);
  configure.answer.messages = {u"three"};
  HealthDriver &driver = h.AddDriver(NamedDriver(1, u"Driver", {failed, configure}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);

  RefreshHealthTable();
  ASSERT_EQ(HealthCount, 2u);
  std::vector<HealthRecord> first(HealthTable, HealthTable + HealthCount);
  ASSERT_NE(first[0].MessageList, nullptr);
  EXPECT_EQ(first[0].MessageList[0].HiiHandle, driver.PackageList());
  EXPECT_EQ(first[0].MessageList[1].StringId, driver.MessageString(0, -1, 1));
  EXPECT_EQ(first[0].MessageList[2].HiiHandle, nullptr);
  EXPECT_EQ(first[0].FormHiiHandle, nullptr);
  EXPECT_EQ(first[1].FormHiiHandle, driver.PackageList());
  std::vector<EFI_STRING_ID> firstMessages;
  for (const HealthRecord &r : first) firstMessages.push_back(r.MessageList[0].StringId);
  const size_t blocks = h.Blocks();

  RefreshHealthTable();
  ASSERT_EQ(HealthCount, 2u);
  for (size_t i = 0; i < HealthCount; ++i) {
    EXPECT_EQ(HealthTable[i].DriverHandle, first[i].DriverHandle);
    EXPECT_EQ(HealthTable[i].ControllerHandle, first[i].ControllerHandle);
    EXPECT_EQ(HealthTable[i].ChildHandle, first[i].ChildHandle);
    EXPECT_EQ(HealthTable[i].HealthStatus, first[i].HealthStatus);
    EXPECT_EQ(HealthTable[i].FormHiiHandle, first[i].FormHiiHandle);
    ASSERT_NE(HealthTable[i].MessageList, nullptr);
    EXPECT_EQ(HealthTable[i].MessageList[0].StringId, firstMessages[i]);
  }
  // The first table and its two message lists went back to the pool.
  EXPECT_EQ(h.Blocks(), blocks);
  EXPECT_EQ(h.platform.InvalidFrees(), 0u);
}

TEST(HealthTable, EachAllocationFailingInTurnKeepsWhatWasBuiltAndLeaksNothing) {
  HealthHarness h;
  HealthControllerConfig a = ControllerAnswering(0x10, EfiDriverHealthStatusFailed);
  a.answer.messages = {u"first"};
  a.children = {HealthAnswer{.status = EfiDriverHealthStatusRepairRequired, .messages = {u"second"}}};
  h.AddDriver(NamedDriver(1, u"One", {a}));
  h.AddDriver(NamedDriver(2, u"Two", {ControllerAnswering(0x11, EfiDriverHealthStatusHealthy)}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);

  RefreshHealthTable();
  std::vector<HealthRecord> full(HealthTable, HealthTable + HealthCount);
  ASSERT_EQ(full.size(), 3u);
  const size_t blocks = h.Blocks();

  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const uint64_t before = h.platform.AllocationCalls();
    h.platform.FailAllocationAt(n);
    RefreshHealthTable();
    const bool failed = h.platform.AllocationCalls() - before >= n;
    h.platform.FailAllocationAt(0);
    // Whatever was kept are records of the full table, in its order: a driver whose
    // message list could not be allocated answers with an error and is left out, a table
    // that cannot grow ends the refresh.
    size_t next = 0;
    for (size_t i = 0; i < HealthCount; ++i) {
      while (next < full.size() && (HealthTable[i].ControllerHandle != full[next].ControllerHandle ||
                                    HealthTable[i].ChildHandle != full[next].ChildHandle)) {
        ++next;
      }
      EXPECT_LT(next, full.size()) << "record " << i << " is not in the full table's order";
      ++next;
    }
    if (!failed) {
      EXPECT_EQ(HealthCount, full.size());
      break;
    }
    RefreshHealthTable();
    EXPECT_EQ(HealthCount, full.size());
    EXPECT_EQ(h.Blocks(), blocks) << h.platform.LeakReport();
  }
  EXPECT_EQ(h.platform.InvalidFrees(), 0u);
}

}  // namespace
}  // namespace vesk::test
