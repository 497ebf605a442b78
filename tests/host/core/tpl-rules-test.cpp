// Task priority rules the platform enforces as faults: the level moves only the way
// RaiseTPL and RestoreTPL allow, to named levels; pool is not touched above TPL_NOTIFY;
// a driver function comes back at the level it was called at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-fixture.h"
#include "host/core/platform.h"
#include "uefi/device-path-protocols.h"
#include "uefi/hand-off.h"
#include "uefi/runtime-services.h"

namespace {

using ::testing::HasSubstr;
using vesk::host::Platform;

// Calls firmware services at chosen priority levels and compares the faults the platform records
// with the expected text. The helpers reach the platform through Platform::Current(), so a
// Platform must be alive before they are used, and callbacks without any context can use them too.
// Two tables feed the parameterized suites, one for level changes and one for services with a
// highest permitted level. The remaining tests cover pool use, the variable exception and driver
// functions that come back at another level. Taking faults empties the list, so each step reads
// its own before the next begins.
EFI_BOOT_SERVICES *BS() { return Platform::Current()->BootServices(); }

// The single fault a step left, or "" when it left none.
std::string OneFault(Platform &platform) {
  // Taking the faults clears them, so a later call reports only what happened in between.
  std::vector<std::string> faults = platform.TakeFaults();
  // More than one fault fails the test here, but the first is still returned so the caller's own
  // comparison also runs.
  EXPECT_LE(faults.size(), 1u);
  return faults.empty() ? "" : faults.front();
}

// One level change: where it starts, which of the two services makes it, and what must be left
// behind. The fault text and the level afterwards are independent, because some faulty calls still
// move the level.
struct LevelCase {
  const char *name;
  EFI_TPL start;  // raised to before the call (TPL_APPLICATION: not raised)
  bool raise;     // RaiseTPL(value), else RestoreTPL(value)
  EFI_TPL value;
  const char *fault;  // expected in the fault text; null: no fault
  EFI_TPL after;      // level after the call
};

// Needs no state of its own: each case builds a fresh Platform in the test body.
class TplLevels : public ::testing::TestWithParam<LevelCase> {};

// Brings the platform to the start level, makes the one call under test, then checks the fault and
// the resulting level separately.
TEST_P(TplLevels, MovesTheWayTheRulesAllowAndFaultsOtherwise) {
  const LevelCase &c = GetParam();
  Platform platform;
  // The platform is already at TPL_APPLICATION after construction, so that case needs no raise.
  if (c.start != TPL_APPLICATION) BS()->RaiseTPL(c.start);
  // The preparing raise must itself be clean, and reading here keeps its faults apart from those
  // of the call under test.
  ASSERT_EQ(OneFault(platform), "");
  if (c.raise) {
    // RaiseTPL answers with the level before the call, even when the raise is faulty.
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
  // Leaves the platform at its base level whatever the case did. Faults from this clean-up do not
  // belong to the case and are dropped.
  BS()->RestoreTPL(TPL_APPLICATION);
  platform.TakeFaults();
}

// A move in the wrong direction faults and leaves the level alone, so RaiseDown stays at
// TPL_NOTIFY. A reserved level faults but still takes effect: 5, 20 and 9 lie between the named
// levels 4, 8, 16 and 31, and the level afterwards is exactly that number. RestoreReserved goes
// from 16 down to 9, so its direction is right and only the unnamed level is at fault.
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

// TPL_NOTIFY is the last level at which pool may be used. Above it the services still do their
// work and return success, so the faults are the only sign of the broken rule.
TEST(TplRules, PoolAboveNotifyFaults) {
  Platform platform;
  void *block = nullptr;
  EFI_TPL old = BS()->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(BS()->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);
  EXPECT_EQ(BS()->FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(OneFault(platform), "");

  // Raised a second time from TPL_NOTIFY. The restore at the end goes straight back to the level
  // saved before the first raise.
  BS()->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);
  // Each fault is taken before the next call, because OneFault accepts at most one at a time.
  EXPECT_THAT(OneFault(platform), HasSubstr("pool allocated at TPL_HIGH_LEVEL"));
  // The block has to be freed anyway, and doing it at this level tests the rule for freeing as
  // well.
  BS()->FreePool(block);
  EXPECT_THAT(OneFault(platform), HasSubstr("pool freed at TPL_HIGH_LEVEL"));
  EFI_PHYSICAL_ADDRESS pages = 0;
  EXPECT_EQ(BS()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  EXPECT_THAT(OneFault(platform), HasSubstr("pages allocated"));
  BS()->FreePages(pages, 1);
  EXPECT_THAT(OneFault(platform), HasSubstr("pages freed"));
  BS()->RestoreTPL(old);
  // Returning to the old level must not add a fault of its own.
  EXPECT_EQ(OneFault(platform), "");
}

// ---- Every service at its level ----------------------------------------------------

EFI_RUNTIME_SERVICES *RT() { return Platform::Current()->RuntimeServices(); }

// Looks up a protocol on the platform's own handle. The interface arrives as an untyped pointer,
// so T must be the type that belongs to the GUID; nothing here checks the match.
template <typename T>
T *PlatformProtocol(const EFI_GUID &guid) {
  return static_cast<T *>(Platform::Current()->GetInterface(Platform::Current()->PlatformHandle(), guid));
}

// A service with the last level that permits it and the next named level, which does not. The call
// is a plain function pointer, so the lambdas in the table cannot capture anything and must work
// through the current platform.
struct ServiceCase {
  const char *name;
  EFI_TPL highestAllowed;
  EFI_TPL firstRefused;
  const char *fault;  // at the first level refused
  void (*call)();     // a harmless call: refused arguments are fine, the level is checked first
};

class ServiceLevels : public ::testing::TestWithParam<ServiceCase> {};

// Makes the same call on both sides of the limit, so the level is the only difference between no
// fault and one. The whole fault list is compared, which also rules out additional faults from
// services used inside the call.
TEST_P(ServiceLevels, AServiceAboveItsLevelFaultsAndAtItsLevelDoesNot) {
  const ServiceCase &c = GetParam();
  Platform platform;
  EFI_TPL old = BS()->RaiseTPL(c.highestAllowed);
  c.call();
  EXPECT_EQ(platform.TakeFaults(), std::vector<std::string>{});
  // The refused level is always above the permitted one in the table, so this raise is itself
  // within the rules.
  BS()->RaiseTPL(c.firstRefused);
  c.call();
  EXPECT_EQ(platform.TakeFaults(), std::vector<std::string>{c.fault});
  // Goes back past both raises in one step, to the level before the first.
  BS()->RestoreTPL(old);
}

// Serves as an interface pointer for the table's lambdas. It is global because they cannot capture
// a local, and because an installed interface must outlive the call that installs it.
int gScratch = 0;
// Lets a call reach its service without any set-up. At a permitted level the service may reject
// the null handle, but that must not count as a fault.
EFI_HANDLE NoHandle() { return nullptr; }

// The fault texts state limits in two ways. "Above X" means that X itself is still permitted, as
// for OpenProtocol at TPL_NOTIFY. "Not below X" means that X is already too high, so CreateEvent
// is permitted at TPL_NOTIFY and refused at TPL_HIGH_LEVEL.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceLevels,
    ::testing::Values(
        ServiceCase{"LoadImage", TPL_APPLICATION, TPL_CALLBACK,
                    "LoadImage called at TPL_CALLBACK, not below TPL_CALLBACK",
                    [] {
                      EFI_HANDLE image = nullptr;
                      BS()->LoadImage(FALSE, Platform::Current()->FirmwareImageHandle(), nullptr, nullptr, 0, &image);
                    }},
        ServiceCase{"StartImage", TPL_APPLICATION, TPL_CALLBACK,
                    "StartImage called at TPL_CALLBACK, not below TPL_CALLBACK",
                    [] { BS()->StartImage(NoHandle(), nullptr, nullptr); }},
        ServiceCase{"UnloadImage", TPL_CALLBACK, TPL_NOTIFY, "UnloadImage called at TPL_NOTIFY, above TPL_CALLBACK",
                    [] { BS()->UnloadImage(NoHandle()); }},
        ServiceCase{"Exit", TPL_CALLBACK, TPL_NOTIFY, "Exit called at TPL_NOTIFY, above TPL_CALLBACK",
                    [] { BS()->Exit(NoHandle(), EFI_SUCCESS, 0, nullptr); }},
        ServiceCase{"InstallProtocolInterface", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "InstallProtocolInterface called at TPL_HIGH_LEVEL, above TPL_NOTIFY",
                    [] {
                      // A null handle asks for a new one, so the call at the permitted level does
                      // not collide with an interface that is already installed.
                      EFI_HANDLE handle = nullptr;
                      BS()->InstallProtocolInterface(&handle, &vesk::test::kProtocolA, EFI_NATIVE_INTERFACE, &gScratch);
                    }},
        ServiceCase{"OpenProtocol", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "OpenProtocol called at TPL_HIGH_LEVEL, above TPL_NOTIFY",
                    [] {
                      void *interface = nullptr;
                      BS()->OpenProtocol(NoHandle(), &vesk::test::kProtocolA, &interface, NoHandle(), NoHandle(),
                                         EFI_OPEN_PROTOCOL_GET_PROTOCOL);
                    }},
        ServiceCase{"CloseProtocol", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "CloseProtocol called at TPL_HIGH_LEVEL, above TPL_NOTIFY",
                    [] { BS()->CloseProtocol(NoHandle(), &vesk::test::kProtocolA, NoHandle(), NoHandle()); }},
        ServiceCase{"UninstallProtocolInterface", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "UninstallProtocolInterface called at TPL_HIGH_LEVEL, above TPL_NOTIFY",
                    [] { BS()->UninstallProtocolInterface(NoHandle(), &vesk::test::kProtocolA, &gScratch); }},
        ServiceCase{"LocateProtocol", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "LocateProtocol called at TPL_HIGH_LEVEL, above TPL_NOTIFY",
                    [] {
                      void *interface = nullptr;
                      BS()->LocateProtocol(&vesk::test::kProtocolA, nullptr, &interface);
                    }},
        ServiceCase{"LocateHandle", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "LocateHandle called at TPL_HIGH_LEVEL, above TPL_NOTIFY",
                    [] {
                      // With size 0 and no buffer, the call can only ask how much room is needed,
                      // so it writes no handles.
                      UINTN size = 0;
                      BS()->LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr);
                    }},
        ServiceCase{"ConnectController", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "ConnectController called at TPL_HIGH_LEVEL, above TPL_NOTIFY",
                    [] { BS()->ConnectController(NoHandle(), nullptr, nullptr, FALSE); }},
        ServiceCase{"CreateEvent", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "CreateEvent called at TPL_HIGH_LEVEL, not below TPL_HIGH_LEVEL",
                    [] { BS()->CreateEvent(0, 0, nullptr, nullptr, nullptr); }},
        ServiceCase{"CloseEvent", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "CloseEvent called at TPL_HIGH_LEVEL, not below TPL_HIGH_LEVEL", [] { BS()->CloseEvent(nullptr); }},
        ServiceCase{"SetTimer", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "SetTimer called at TPL_HIGH_LEVEL, not below TPL_HIGH_LEVEL",
                    [] { BS()->SetTimer(nullptr, TimerCancel, 0); }},
        ServiceCase{"WaitForEvent", TPL_APPLICATION, TPL_CALLBACK,
                    "WaitForEvent called at TPL_CALLBACK, above TPL_APPLICATION",
                    [] {
                      // Zero events leave nothing to wait for, so the call returns at once instead
                      // of blocking the test.
                      UINTN index = 0;
                      BS()->WaitForEvent(0, nullptr, &index);
                    }},
        ServiceCase{"GetVariable", TPL_CALLBACK, TPL_NOTIFY, "GetVariable called at TPL_NOTIFY, above TPL_CALLBACK",
                    [] {
                      // Size 0 with no data buffer means that no value can be written, whether or
                      // not the variable exists.
                      UINTN size = 0;
                      RT()->GetVariable(u"Lang", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, nullptr);
                    }},
        ServiceCase{"SetVariable", TPL_CALLBACK, TPL_NOTIFY, "SetVariable called at TPL_NOTIFY, above TPL_CALLBACK",
                    [] { RT()->SetVariable(u"Probe", &EFI_GLOBAL_VARIABLE_GUID, 0, 0, nullptr); }},
        ServiceCase{"GetTime", TPL_CALLBACK, TPL_NOTIFY, "GetTime called at TPL_NOTIFY, above TPL_CALLBACK",
                    [] { RT()->GetTime(nullptr, nullptr); }},
        ServiceCase{"InstallConfigurationTable", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "InstallConfigurationTable called at TPL_HIGH_LEVEL, above TPL_NOTIFY",
                    [] { BS()->InstallConfigurationTable(nullptr, nullptr); }},
        ServiceCase{"GetDevicePathSize", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "GetDevicePathSize called at TPL_HIGH_LEVEL, above TPL_NOTIFY",
                    [] {
                      // The lookup runs at the raised level too. It must not fault by itself,
                      // since the test expects exactly one fault from the service.
                      PlatformProtocol<EFI_DEVICE_PATH_UTILITIES_PROTOCOL>(EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID)
                          ->GetDevicePathSize(nullptr);
                    }},
        ServiceCase{"ConvertDevicePathToText", TPL_NOTIFY, TPL_HIGH_LEVEL,
                    "ConvertDevicePathToText called at TPL_HIGH_LEVEL, above TPL_NOTIFY",
                    [] {
                      PlatformProtocol<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID)
                          ->ConvertDevicePathToText(nullptr, FALSE, FALSE);
                    }}),
    [](const auto &info) { return std::string(info.param.name); });

// The variable services' one exception: the PCD database driver holds its database lock
// (TPL_NOTIFY) around its variable reads and writes. Only that image gets it, only at
// TPL_NOTIFY.
EFI_STATUS EFIAPI DoNothing(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

// Sets a variable first as the host and then as a registered image, once with the PCD driver's
// file GUID and once with another. The two images differ only in that GUID, so it alone decides
// who gets the exception.
TEST(TplRules, OnlyThePcdDatabaseDriverMayUseVariablesAtNotify) {
  struct {
    const char *who;
    EFI_GUID file;
    std::vector<std::string> atNotify;
  } cases[] = {{"the PCD database driver", PCD_DRIVER_FILE_GUID, {}},
               {"another driver", vesk::test::kProtocolB, {"SetVariable called at TPL_NOTIFY, above TPL_CALLBACK"}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.who);
    Platform platform;
    // Device path nodes are found by adding each node's length to its address, so the end node
    // must follow the file node with no padding; hence the packed struct.
    struct {
      MEDIA_FW_VOL_FILEPATH_DEVICE_PATH node;
      EFI_DEVICE_PATH_PROTOCOL end;
    } __attribute__((packed)) path{};
    // The length is two bytes, low byte first. A 4-byte header and a 16-byte GUID make 20, which
    // fits in the low byte.
    path.node.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof path.node, 0}};
    path.node.FvFileName = c.file;
    // The end node is only a header, 4 bytes long, and closes the whole path.
    path.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    EFI_HANDLE image = nullptr;
    // The image is registered for its identity only. It is not started, so DoNothing does not run.
    ASSERT_EQ(platform.RegisterHostImage(DoNothing, &image, nullptr, &path.node.Header), EFI_SUCCESS);
    UINT8 value = 1;
    auto set = [&] {
      RT()->SetVariable(u"Probe", &EFI_GLOBAL_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &value);
    };

    EFI_TPL old = BS()->RaiseTPL(TPL_NOTIFY);
    set();  // from the host, which stands for no image yet
    // Establishes the normal rule first: without an image behind the call, the same write faults
    // in both cases.
    EXPECT_EQ(platform.TakeFaults(), std::vector<std::string>{"SetVariable called at TPL_NOTIFY, above TPL_CALLBACK"});
    // From here on the host's calls count as coming from this image.
    platform.SetHostLinkedImage(image);
    set();
    EXPECT_EQ(platform.TakeFaults(), c.atNotify);
    BS()->RaiseTPL(TPL_HIGH_LEVEL);
    set();
    // The exception covers TPL_NOTIFY alone. One level higher, both images get the same fault, and
    // its text still names the general limit.
    EXPECT_EQ(platform.TakeFaults(),
              std::vector<std::string>{"SetVariable called at TPL_HIGH_LEVEL, above TPL_CALLBACK"});
    BS()->RestoreTPL(old);
  }
}

// ---- Returning at another level ---------------------------------------------------

void EFIAPI NotifyLeavingRaised(EFI_EVENT, void *) { BS()->RaiseTPL(TPL_HIGH_LEVEL); }

// Signalling happens at TPL_APPLICATION, below the event's TPL_CALLBACK, so the notification has
// already run when SignalEvent returns and its fault can be read at once.
TEST(TplRules, ANotificationReturningRaisedFaultsAndTheLevelIsPutBack) {
  Platform platform;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyLeavingRaised, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(BS()->SignalEvent(event), EFI_SUCCESS);
  EXPECT_THAT(OneFault(platform),
              HasSubstr("a notification function was called at TPL_CALLBACK and returned at TPL_HIGH_LEVEL"));
  // The platform returns to the signaller's level, not the one the function left behind, so one
  // bad notification does not disturb later code.
  EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
}

// The first of two ways to leave an image with the level raised: an ordinary return that reports
// success.
EFI_STATUS EFIAPI EntryLeavingRaised(EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
  st->BootServices->RaiseTPL(TPL_CALLBACK);
  return EFI_SUCCESS;
}

// The second way leaves through Exit. TPL_CALLBACK is the highest level at which Exit may be
// called, so the call adds no fault of its own and only the changed level is reported.
EFI_STATUS EFIAPI EntryExitingRaised(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  st->BootServices->RaiseTPL(TPL_CALLBACK);
  return st->BootServices->Exit(image, EFI_ABORTED, 0, nullptr);
}

TEST(TplRules, AnEntryPointReturningOrExitingRaisedFaults) {
  Platform platform;
  // Both images run on one platform, so the second start also depends on the level having been put
  // back after the first.
  for (EFI_IMAGE_ENTRY_POINT entry : {EntryLeavingRaised, EntryExitingRaised}) {
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(platform.RegisterHostImage(entry, &image), EFI_SUCCESS);
    // The status is ignored because the two entry points end differently, one with success and one
    // with EFI_ABORTED.
    platform.StartImage(image);
    EXPECT_THAT(OneFault(platform), HasSubstr("an image entry point was called at TPL_APPLICATION and returned at "
                                              "TPL_CALLBACK"));
    // StartImage is refused at TPL_CALLBACK, so without this reset the next round would report a
    // different fault.
    EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
  }
}

// Binding operations that come back at TPL_NOTIFY, as a driver that forgot its
// RestoreTPL would.
EFI_STATUS EFIAPI SupportedLeavingRaised(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  // Claims support after raising, so the connection goes on to Start even though this operation
  // broke the rule.
  BS()->RaiseTPL(TPL_NOTIFY);
  return EFI_SUCCESS;
}
// Opens the protocol BY_DRIVER, which records the driver as managing the controller.
// DisconnectController relies on that record to know what to stop. OpenProtocol is permitted at
// TPL_NOTIFY, so the early raise adds no second kind of fault.
EFI_STATUS EFIAPI StartLeavingRaised(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
  BS()->RaiseTPL(TPL_NOTIFY);
  void *interface = nullptr;
  return BS()->OpenProtocol(controller, &vesk::test::kProtocolA, &interface, This->DriverBindingHandle, controller,
                            EFI_OPEN_PROTOCOL_BY_DRIVER);
}
// Closes with the binding handle as agent and the controller as its own controller, the same pair
// that StartLeavingRaised opens with, so the driver really lets go despite the raised level.
EFI_STATUS EFIAPI StopLeavingRaised(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, UINTN, EFI_HANDLE *) {
  BS()->RaiseTPL(TPL_NOTIFY);
  return BS()->CloseProtocol(controller, &vesk::test::kProtocolA, This->DriverBindingHandle, controller);
}

// Replaces one binding operation per round and keeps the fake driver's own version of the others,
// so a fault can be traced to the operation under test.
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
    // A null entry in the case means that the fake driver's own function stays in place.
    if (c.supported != nullptr) driver.binding.Supported = c.supported;
    if (c.start != nullptr) driver.binding.Start = c.start;
    if (c.stop != nullptr) driver.binding.Stop = c.stop;
    driver.Install(platform);
    int interface = 0;
    EFI_HANDLE controller = nullptr;
    ASSERT_EQ(platform.InstallProtocol(&controller, vesk::test::kProtocolA, &interface), EFI_SUCCESS);
    // Connecting exercises Supported and Start, and disconnecting exercises Stop, so one pair of
    // calls serves all three cases.
    BS()->ConnectController(controller, nullptr, nullptr, FALSE);
    BS()->DisconnectController(controller, nullptr, nullptr);
    std::string expected =
        std::string("a driver binding's ") + c.operation + " was called at TPL_APPLICATION and returned at TPL_NOTIFY";
    std::vector<std::string> faults = platform.TakeFaults();
    // Without this check an empty list would pass the loop below unnoticed.
    ASSERT_FALSE(faults.empty());
    // An operation may be called more than once while connecting and disconnecting, so the number
    // of faults is left open but each must have the same text.
    for (const std::string &fault : faults) EXPECT_EQ(fault, expected);
    EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
  }
}

}  // namespace
