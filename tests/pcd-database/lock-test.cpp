// The database lock seen from outside: the task priority levels at which the platform's
// services and the set callbacks are called, and the level every caller gets back. Also
// the variable services failing in ways the host store never does by itself.
#include <gtest/gtest.h>

#include <functional>

#include "pcd-database/pcd-driver.h"
#include "pcd-driver-fixture.h"
#include "tests/doubles/fault-reports.h"

namespace vesk::test {
namespace {

const EFI_GUID kSpace = Guid(0x60);
const EFI_GUID kVendor = Guid(0x61);

// Plain 1 (U32), variable-backed plain 2 (U32), by GUID 3 (U16).
PcdDescription LockDescription() {
  PcdDescription d;
  d.Dxe.Tokens = {
      Fixed(TokenType::Uint32, 0x10),                                                                   // 1
      BoundTo(Fixed(TokenType::Uint32, 0x30), u"Locked", kVendor, 0, EFI_VARIABLE_BOOTSERVICE_ACCESS),  // 2
      InSpace(Fixed(TokenType::Uint16, 0x20), kSpace, 7),                                               // 3
  };
  return d;
}

// The services are plain function pointers: the wrappers reach the test through globals.
struct Services {
  vesk::host::Platform *platform = nullptr;
  EFI_RAISE_TPL raise = nullptr;
  EFI_RESTORE_TPL restore = nullptr;
  EFI_GET_VARIABLE getVariable = nullptr;
  EFI_SET_VARIABLE setVariable = nullptr;
  std::vector<std::string> log;  // "raise N->M", "restore N->M", "get@N", "set@N", "callback@N"
  std::function<EFI_STATUS(UINTN *size, VOID *data)> getHook;  // replaces GetVariable's answer
  std::function<void()> duringGet;
  UINT32 setAttributes = 0;
};
Services gServices;

std::string At(const char *what) { return std::string(what) + "@" + std::to_string(gServices.platform->CurrentTpl()); }

EFI_TPL EFIAPI LoggedRaise(EFI_TPL tpl) {
  EFI_TPL old = gServices.raise(tpl);
  gServices.log.push_back("raise " + std::to_string(old) + "->" + std::to_string(tpl));
  return old;
}
VOID EFIAPI LoggedRestore(EFI_TPL tpl) {
  gServices.log.push_back("restore " + std::to_string(gServices.platform->CurrentTpl()) + "->" + std::to_string(tpl));
  gServices.restore(tpl);
}
EFI_STATUS EFIAPI LoggedGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                    VOID *data) {
  gServices.log.push_back(At("get"));
  if (gServices.duringGet) gServices.duringGet();
  if (gServices.getHook) return gServices.getHook(size, data);
  return gServices.getVariable(name, guid, attributes, size, data);
}
EFI_STATUS EFIAPI LoggedSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                    const VOID *data) {
  gServices.log.push_back(At("set"));
  gServices.setAttributes = attributes;
  return gServices.setVariable(name, guid, attributes, size, data);
}
VOID EFIAPI Callback(const EFI_GUID *, UINTN, VOID *, UINTN) {
  gServices.log.push_back(At("callback"));
  // A callback may read and write tokens itself.
  VOID *interface = nullptr;
  gServices.platform->BootServices()->LocateProtocol(&PCD_NATIVE_PROTOCOL_GUID, nullptr, &interface);
  auto *native = static_cast<PCD_NATIVE_PROTOCOL *>(interface);
  if (native->TokenGet32(1) == 0x10) native->TokenSet16(3, 0x21);
}

class Lock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(harness_.Start(LockDescription()), EFI_SUCCESS);
    gServices = Services{};
    gServices.platform = &harness_.platform;
    EFI_BOOT_SERVICES *bs = harness_.platform.BootServices();
    EFI_RUNTIME_SERVICES *rt = harness_.platform.RuntimeServices();
    gServices.raise = bs->RaiseTPL;
    gServices.restore = bs->RestoreTPL;
    gServices.getVariable = rt->GetVariable;
    gServices.setVariable = rt->SetVariable;
    bs->RaiseTPL = LoggedRaise;
    bs->RestoreTPL = LoggedRestore;
    rt->GetVariable = LoggedGetVariable;
    rt->SetVariable = LoggedSetVariable;
    native_ = harness_.Native();
  }
  void TearDown() override {
    harness_.platform.BootServices()->RaiseTPL = gServices.raise;
    harness_.platform.BootServices()->RestoreTPL = gServices.restore;
    harness_.platform.RuntimeServices()->GetVariable = gServices.getVariable;
    harness_.platform.RuntimeServices()->SetVariable = gServices.setVariable;
    gServices = Services{};
  }
  // Runs an operation from a caller at `tpl` and returns the log; the caller's level must
  // come back exactly.
  std::vector<std::string> From(EFI_TPL tpl, const std::function<void()> &operation) {
    EFI_TPL old = gServices.raise(tpl);
    gServices.log.clear();
    operation();
    EXPECT_EQ(harness_.platform.CurrentTpl(), tpl);
    std::vector<std::string> log = gServices.log;
    gServices.restore(old);
    return log;
  }
  PcdDriverHarness harness_;
  PCD_NATIVE_PROTOCOL *native_ = nullptr;
};

using Log = std::vector<std::string>;

TEST_F(Lock, ReadsStoresAndListChangesRunAtNotifyAndGiveTheCallerItsLevelBack) {
  for (EFI_TPL caller : {TPL_APPLICATION, TPL_CALLBACK}) {
    SCOPED_TRACE(caller);
    std::string raise = "raise " + std::to_string(caller) + "->16";
    std::string restore = "restore 16->" + std::to_string(caller);
    EXPECT_EQ(From(caller, [&] { native_->TokenGet32(1); }), (Log{raise, restore}));
    EXPECT_EQ(From(caller, [&] { native_->TokenSet32(1, 0x11); }), (Log{raise, restore}));
    EXPECT_EQ(From(caller, [&] { native_->CallbackOnSet(nullptr, 1, Callback); }), (Log{raise, restore}));
    EXPECT_EQ(From(caller, [&] { native_->CancelCallback(nullptr, 1, Callback); }), (Log{raise, restore}));
    // Refused changes of the list (no such token) too.
    EXPECT_EQ(From(caller, [&] { native_->CallbackOnSet(nullptr, 99, Callback); }), (Log{raise, restore}));
    EXPECT_EQ(From(caller, [&] { native_->CancelCallback(&kVendor, 7, Callback); }), (Log{raise, restore}));
    // The variable services are called with the lock held.
    // A read asks for the size, and for the content once the variable exists.
    Log read = caller == TPL_APPLICATION ? Log{raise, "get@16", restore} : Log{raise, "get@16", "get@16", restore};
    EXPECT_EQ(From(caller, [&] { native_->TokenGet32(2); }), read);
    // The first write creates the variable, the second reads it back first.
    Log write = caller == TPL_APPLICATION ? Log{raise, "get@16", "set@16", restore}
                                          : Log{raise, "get@16", "get@16", "set@16", restore};
    EXPECT_EQ(From(caller, [&] { native_->TokenSet32(2, 0x31); }), write);
  }
}

TEST_F(Lock, SetCallbacksRunBeforeItAtTheCallersLevelAndMayUseTokens) {
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 1, Callback), EFI_SUCCESS);
  Log log = From(TPL_CALLBACK, [&] { EXPECT_EQ(native_->TokenSet32(1, 0x12), EFI_SUCCESS); });
  // The callback's own read and write take the lock in their turn, then the store does.
  EXPECT_EQ(log, (Log{"callback@8", "raise 8->16", "restore 16->8", "raise 8->16", "restore 16->8", "raise 8->16",
                      "restore 16->8"}));
  EXPECT_EQ(native_->TokenGet16(3), 0x21u);
  EXPECT_EQ(native_->TokenGet32(1), 0x12u);
}

TEST_F(Lock, NestedAcquisitionKeepsTheOuterCallersLevelAndIsReportedAsAFault) {
  // A variable service that calls back into the driver takes the lock a second time.
  gServices.duringGet = [&] {
    gServices.duringGet = nullptr;
    native_->TokenGet32(1);
  };
  Log log = From(TPL_CALLBACK, [&] { EXPECT_EQ(native_->TokenGet32(2), 0x30u); });
  EXPECT_EQ(TakeFaultReports(), std::vector<std::string>{"pcd-database-driver: database lock taken twice"});
  EXPECT_EQ(log, (Log{"raise 8->16", "get@16", "raise 16->16", "restore 16->16", "restore 16->8"}));
  // The lock is whole again afterwards.
  EXPECT_EQ(From(TPL_APPLICATION, [&] { native_->TokenGet32(1); }), (Log{"raise 4->16", "restore 16->4"}));
}

TEST_F(Lock, VariableWriteFailuresWriteNothingAndReturnTheStatus) {
  struct Case {
    const char *what;
    std::function<EFI_STATUS(UINTN *, VOID *)> answer;
  } cases[] = {
      // The size query fails with a status that is neither "exists" nor "absent".
      {"size query", [](UINTN *, VOID *) { return EFI_DEVICE_ERROR; }},
      // The variable exists, but reading it fails.
      {"re-read",
       [](UINTN *size, VOID *data) {
         if (data == nullptr) {
           *size = 4;
           return EFI_BUFFER_TOO_SMALL;
         }
         return EFI_DEVICE_ERROR;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gServices.getHook = c.answer;
    gServices.log.clear();
    size_t blocks = harness_.platform.TotalOutstandingBlocks();
    EXPECT_EQ(native_->TokenSet32(2, 0x99), EFI_DEVICE_ERROR);
    for (const std::string &call : gServices.log) EXPECT_NE(call.substr(0, 3), "set");
    EXPECT_FALSE(harness_.HasVariable(u"Locked", kVendor));
    EXPECT_EQ(harness_.platform.TotalOutstandingBlocks(), blocks);
  }
}

TEST_F(Lock, ExistingVariableIsWrittenWithTheBindingsAttributes) {
  // The binding asks for boot-service access only; the variable has more. The platform
  // refuses to change a variable's attributes, and the driver passes that on.
  harness_.platform.PutVariable(u"Locked", kVendor, 7, Le(0x44, 4));
  EXPECT_EQ(native_->TokenSet32(2, 0x55), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gServices.setAttributes, static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  UINT32 attributes = 0;
  EXPECT_EQ(harness_.Variable(u"Locked", kVendor, &attributes), Le(0x44, 4));
  EXPECT_EQ(attributes, 7u);
}

}  // namespace
}  // namespace vesk::test
