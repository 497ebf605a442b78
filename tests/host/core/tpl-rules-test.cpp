// Task priority rules the platform enforces as faults: the level moves only the way
// RaiseTPL and RestoreTPL allow, to named levels; pool is not touched above TPL_NOTIFY;
// a driver function comes back at the level it was called at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-fixture.h"
#include "host/core/platform.h"
#include "uefi/runtime-services.h"

namespace {

using ::testing::HasSubstr;
using vesk::host::Platform;

// Drives a host Platform through its boot services table and checks which faults it records when
// code breaks the task priority rules. BS() looks the table up through Platform::Current(), so a
// test has to construct its Platform before any step that uses it. The usual path is one step,
// then OneFault for what that step left, then CurrentTpl for where the level ended up. Callbacks
// that leave the level raised are handed to the platform as an event notification, image entry
// points and driver binding operations, to show that the fault names the kind of function.
EFI_BOOT_SERVICES *BS() { return Platform::Current()->BootServices(); }

// The single fault a step left, or "" when it left none.
std::string OneFault(Platform &platform) {
  // Taking the faults also empties the record, so each check sees only what happened since the
  // previous one. The size check is EXPECT rather than ASSERT because ASSERT needs a function that
  // returns void.
  std::vector<std::string> faults = platform.TakeFaults();
  EXPECT_LE(faults.size(), 1u);
  return faults.empty() ? "" : faults.front();
}

// One row is a start level, a single call and its outcome. RaiseDown starts at TPL_NOTIFY and
// raises to TPL_CALLBACK: the call faults and the level stays at TPL_NOTIFY.
struct LevelCase {
  const char *name;
  EFI_TPL start;  // raised to before the call (TPL_APPLICATION: not raised)
  bool raise;     // RaiseTPL(value), else RestoreTPL(value)
  EFI_TPL value;
  const char *fault;  // expected in the fault text; null: no fault
  // A call in the wrong direction leaves the level alone, while a reserved level faults and still
  // takes effect: RaiseReserved goes from TPL_APPLICATION to 5.
  EFI_TPL after;      // level after the call
};

class TplLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(TplLevels, MovesTheWayTheRulesAllowAndFaultsOtherwise) {
  const LevelCase &c = GetParam();
  Platform platform;
  // A new platform is already at TPL_APPLICATION. The setup must leave no fault of its own, or the
  // check below would blame the call under test.
  if (c.start != TPL_APPLICATION) BS()->RaiseTPL(c.start);
  ASSERT_EQ(OneFault(platform), "");
  if (c.raise) {
    // The previous level is returned even when the call faults, so this holds for each raising
    // row.
    EXPECT_EQ(BS()->RaiseTPL(c.value), c.start);
  } else {
    BS()->RestoreTPL(c.value);
  }
  std::string fault = OneFault(platform);
  if (c.fault == nullptr) {
    EXPECT_EQ(fault, "");
  } else {
    EXPECT_THAT(fault, HasSubstr(c.fault));
  }
  EXPECT_EQ(platform.CurrentTpl(), c.after);
  // Undoes the row's level change; whatever the cleanup records is discarded because it is not
  // part of the case.
  BS()->RestoreTPL(TPL_APPLICATION);
  platform.TakeFaults();
}

// The row name becomes the test's suffix, so a new row needs a unique name made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Table, TplLevels,
    ::testing::Values(LevelCase{"RaiseUp", TPL_APPLICATION, true, TPL_NOTIFY, nullptr, TPL_NOTIFY},
                      LevelCase{"RaiseToTheSame", TPL_CALLBACK, true, TPL_CALLBACK, nullptr, TPL_CALLBACK},
                      LevelCase{"RaiseToHigh", TPL_NOTIFY, true, TPL_HIGH_LEVEL, nullptr, TPL_HIGH_LEVEL},
                      LevelCase{"RaiseDown", TPL_NOTIFY, true, TPL_CALLBACK,
                                "RaiseTPL(TPL_CALLBACK) at TPL_NOTIFY would lower", TPL_NOTIFY},
                      LevelCase{"RaiseReserved", TPL_APPLICATION, true, 5, "RaiseTPL(reserved level 5)", 5},
                      LevelCase{"RaiseReservedFirmwareLevel", TPL_APPLICATION, true, 20, "reserved level 20", 20},
                      LevelCase{"RestoreDown", TPL_HIGH_LEVEL, false, TPL_CALLBACK, nullptr, TPL_CALLBACK},
                      LevelCase{"RestoreUp", TPL_CALLBACK, false, TPL_NOTIFY,
                                "RestoreTPL(TPL_NOTIFY) at TPL_CALLBACK would raise", TPL_CALLBACK},
                      LevelCase{"RestoreReserved", TPL_NOTIFY, false, 9, "RestoreTPL(reserved level 9)", 9}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TplRules, PoolAboveNotifyFaultsAndVariablesAtNotifyDoNot) {
  Platform platform;
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  void *block = nullptr;
  // At TPL_NOTIFY pool and variables are allowed (a lock at that level needs both).
  EFI_TPL old = BS()->RaiseTPL(TPL_NOTIFY);
  // The block is allocated and freed inside the same raised section, so both calls are shown to be
  // fault-free at TPL_NOTIFY.
  ASSERT_EQ(BS()->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);
  UINT8 value = 7;
  EXPECT_EQ(rt->SetVariable(u"Probe", &EFI_GLOBAL_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &value),
            EFI_SUCCESS);
  UINTN size = sizeof value;
  EXPECT_EQ(rt->GetVariable(u"Probe", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &value), EFI_SUCCESS);
  EXPECT_EQ(BS()->FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(OneFault(platform), "");

  // The return value is dropped on purpose: old still holds the level from before the first raise,
  // so the one RestoreTPL at the end undoes both.
  BS()->RaiseTPL(TPL_HIGH_LEVEL);
  // The fault is recorded but the allocation still succeeds, which gives the FreePool below a real
  // block. Each call is followed by its own OneFault, since two faults together would fail that
  // check.
  EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);
  EXPECT_THAT(OneFault(platform), HasSubstr("pool allocated at TPL_HIGH_LEVEL"));
  BS()->FreePool(block);
  EXPECT_THAT(OneFault(platform), HasSubstr("pool freed at TPL_HIGH_LEVEL"));
  EFI_PHYSICAL_ADDRESS pages = 0;
  EXPECT_EQ(BS()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  EXPECT_THAT(OneFault(platform), HasSubstr("pages allocated"));
  BS()->FreePages(pages, 1);
  EXPECT_THAT(OneFault(platform), HasSubstr("pages freed"));
  BS()->RestoreTPL(old);
  EXPECT_EQ(OneFault(platform), "");
}

// ---- Returning at another level ---------------------------------------------------

void EFIAPI NotifyLeavingRaised(EFI_EVENT, void *) { BS()->RaiseTPL(TPL_HIGH_LEVEL); }

// The event's level is above TPL_APPLICATION, so the notification runs before SignalEvent returns
// and its fault can be read straight away.
TEST(TplRules, ANotificationReturningRaisedFaultsAndTheLevelIsPutBack) {
  Platform platform;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyLeavingRaised, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(BS()->SignalEvent(event), EFI_SUCCESS);
  EXPECT_THAT(OneFault(platform),
              HasSubstr("a notification function was called at TPL_CALLBACK and returned at TPL_HIGH_LEVEL"));
  EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
}

EFI_STATUS EFIAPI EntryLeavingRaised(EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
  st->BootServices->RaiseTPL(TPL_CALLBACK);
  return EFI_SUCCESS;
}

// Leaves through Exit instead of a plain return, so the level check has to cover both ways out of
// an entry point.
EFI_STATUS EFIAPI EntryExitingRaised(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  st->BootServices->RaiseTPL(TPL_CALLBACK);
  return st->BootServices->Exit(image, EFI_ABORTED, 0, nullptr);
}

TEST(TplRules, AnEntryPointReturningOrExitingRaisedFaults) {
  Platform platform;
  // Both entries run on one platform, so the second only starts at TPL_APPLICATION because the
  // level was put back after the first.
  for (EFI_IMAGE_ENTRY_POINT entry : {EntryLeavingRaised, EntryExitingRaised}) {
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(platform.RegisterHostImage(entry, &image), EFI_SUCCESS);
    platform.StartImage(image);
    EXPECT_THAT(OneFault(platform), HasSubstr("an image entry point was called at TPL_APPLICATION and returned at "
                                              "TPL_CALLBACK"));
    EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
  }
}

// Binding operations that come back at TPL_NOTIFY, as a driver that forgot its
// RestoreTPL would.
EFI_STATUS EFIAPI SupportedLeavingRaised(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  // Reports success so that connecting goes on to Start even though the level is wrong.
  BS()->RaiseTPL(TPL_NOTIFY);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI StartLeavingRaised(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
  BS()->RaiseTPL(TPL_NOTIFY);
  void *interface = nullptr;
  // The BY_DRIVER open records the driver as managing the controller; without it
  // DisconnectController would have nothing to stop.
  return BS()->OpenProtocol(controller, &vesk::test::kProtocolA, &interface, This->DriverBindingHandle, controller,
                            EFI_OPEN_PROTOCOL_BY_DRIVER);
}
EFI_STATUS EFIAPI StopLeavingRaised(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, UINTN, EFI_HANDLE *) {
  BS()->RaiseTPL(TPL_NOTIFY);
  // Closes with the same agent and controller handles that a start opened with, so the protocol is
  // really released.
  return BS()->CloseProtocol(controller, &vesk::test::kProtocolA, This->DriverBindingHandle, controller);
}

TEST(TplRules, ABindingOperationReturningAtAnotherLevelFaults) {
  struct Case {
    const char *operation;
    EFI_DRIVER_BINDING_SUPPORTED supported;
    EFI_DRIVER_BINDING_START start;
    EFI_DRIVER_BINDING_STOP stop;
  } cases[] = {{"Supported", SupportedLeavingRaised, nullptr, nullptr},
               {"Start", nullptr, StartLeavingRaised, nullptr},
               {"Stop", nullptr, nullptr, StopLeavingRaised}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operation);
    Platform platform;
    vesk::test::FakeDriver driver("d", 0x10, nullptr);
    // Only the operation under test is replaced; the others stay the fake driver's own, so a fault
    // can come from one place only.
    if (c.supported != nullptr) driver.binding.Supported = c.supported;
    if (c.start != nullptr) driver.binding.Start = c.start;
    if (c.stop != nullptr) driver.binding.Stop = c.stop;
    driver.Install(platform);
    int interface = 0;
    EFI_HANDLE controller = nullptr;
    ASSERT_EQ(platform.InstallProtocol(&controller, vesk::test::kProtocolA, &interface), EFI_SUCCESS);
    BS()->ConnectController(controller, nullptr, nullptr, FALSE);
    BS()->DisconnectController(controller, nullptr, nullptr);
    std::string expected =
        std::string("a driver binding's ") + c.operation + " was called at TPL_APPLICATION and returned at TPL_NOTIFY";
    // Takes the whole list instead of using OneFault, because connecting may call an operation
    // more than once. Each entry must then match the full text, which also rules out a fault from
    // another operation.
    std::vector<std::string> faults = platform.TakeFaults();
    ASSERT_FALSE(faults.empty());
    for (const std::string &fault : faults) EXPECT_EQ(fault, expected);
    EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
  }
}

}  // namespace
