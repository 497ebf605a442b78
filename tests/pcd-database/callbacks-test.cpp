// Set callbacks: registration, order, arguments, and calls relative to the store.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "pcd-driver-fixture.h"

namespace vesk::test {
namespace {

// Drives the set callbacks of a started PCD driver through both of its protocols. A test registers
// First, Second or Third for a token and writes that token; the driver calls back into Record,
// which saves the arguments in gCalls and then runs gAction, where a test can change registrations
// or write from inside the callback. The tests compare gCalls and the stored values with what was
// written. This state is global, so SetUp must reset it before a test and gNative must be set
// before a callback runs.
const EFI_GUID kSpace = Guid(0x30);

// Plain PEI 1..2, PEI by GUID 3; plain DXE 4..5, DXE by GUID 6.
PcdDescription CallbackDescription() {
  PcdDescription d;
  d.Pei.Tokens = {
      Fixed(TokenType::Uint32, 100),                         // 1
      Mapped(TokenType::Uint32, 0x40),                       // 2
      InSpace(Fixed(TokenType::Uint16, 300), kSpace, 0x77),  // 3
  };
  // Global numbers run on from the PEI list: three PEI tokens, so the first DXE token is 4.
  d.Dxe.Tokens = {
      Fixed(TokenType::Uint32, 400),                                // 4
      Pointer(8, {1, 2}),                                           // 5
      InSpace(Fixed(TokenType::Uint32, 600), kSpace, 0x1234'5678),  // 6
  };
  return d;
}

// One callback invocation, held by value so that it can be checked after the write has returned
// and its buffer is gone.
struct Call {
  int callback;
  bool hasGuid;
  EFI_GUID guid;
  UINTN token;
  std::vector<uint8_t> data;
  uint32_t storedAtCall;  // what token 1 / 4 / 6 held when the callback ran
};

// Callbacks are plain function pointers: a test reaches its state through globals.
std::vector<Call> gCalls;
// Record reads through this pointer without a check, so it has to be set for as long as a write
// can trigger a callback.
PCD_NATIVE_PROTOCOL *gNative = nullptr;
std::function<void(int)> gAction;

// The number passed in is the global one for a plain write and the one within the space for a GUID
// write. Hence 1 and 4 watch themselves, while 0x12345678 falls through to token 6. Tokens 2 and 5
// land on 6 as well, so storedAtCall says nothing about them.
void Record(int which, const EFI_GUID *guid, UINTN token, VOID *data, UINTN size) {
  Call c{which, guid != nullptr, guid != nullptr ? *guid : EFI_GUID{}, token, BytesAt(data, size), 0};
  UINTN watched = token == 1 ? 1 : token == 4 ? 4 : 6;
  c.storedAtCall = gNative->TokenGet32(watched);
  gCalls.push_back(c);
  // Runs after the call is recorded: if the action writes another token, the nested call lands
  // behind this one in gCalls. It runs for all three callbacks, so an action has to filter on
  // which.
  if (gAction) gAction(which);
}
VOID EFIAPI First(const EFI_GUID *g, UINTN t, VOID *d, UINTN s) { Record(1, g, t, d, s); }
VOID EFIAPI Second(const EFI_GUID *g, UINTN t, VOID *d, UINTN s) { Record(2, g, t, d, s); }
VOID EFIAPI Third(const EFI_GUID *g, UINTN t, VOID *d, UINTN s) { Record(3, g, t, d, s); }

class Callbacks : public ::testing::Test {
 protected:
  // The globals outlive a single test, so leftovers of the previous one are dropped before the
  // driver starts. If the start fails, the fatal assertion keeps the test body from running with
  // null protocol pointers.
  void SetUp() override {
    gCalls.clear();
    gAction = nullptr;
    ASSERT_EQ(harness_.Start(CallbackDescription()), EFI_SUCCESS);
    native_ = gNative = harness_.Native();
    pi_ = harness_.Pi();
  }
  // Actions capture the fixture by this, so they are dropped before the fixture is destroyed.
  void TearDown() override {
    gAction = nullptr;
    gNative = nullptr;
  }
  std::vector<int> Order() const {
    std::vector<int> order;
    for (const Call &c : gCalls) order.push_back(c.callback);
    return order;
  }
  PcdDriverHarness harness_;
  PCD_NATIVE_PROTOCOL *native_ = nullptr;
  EFI_PCD_PROTOCOL *pi_ = nullptr;
};

TEST_F(Callbacks, CalledInRegistrationOrderBeforeTheValueChanges) {
  // Second goes in before First, so the expected order {2, 1} cannot come from sorting by callback
  // number.
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 4, Second), EFI_SUCCESS);
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 4, First), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenSet32(4, 0xABCD), EFI_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<int>{2, 1}));
  for (const Call &c : gCalls) {
    EXPECT_FALSE(c.hasGuid);
    EXPECT_EQ(c.token, 4u);
    EXPECT_EQ(c.data, Le(0xABCD, 4));
    EXPECT_EQ(c.storedAtCall, 400u);  // the old value still in place
  }
  EXPECT_EQ(native_->TokenGet32(4), 0xABCDu);
  // Another token's callbacks are not called.
  gCalls.clear();
  EXPECT_EQ(native_->TokenSet32(1, 5), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(Callbacks, RefusedStoreStillCallsButFailedSizeCheckDoesNot) {
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 2, First), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenSet32(2, 9), EFI_INVALID_PARAMETER);  // mapped: refused after the calls
  EXPECT_EQ(Order(), (std::vector<int>{1}));
  gCalls.clear();
  // Token 2 holds 4 bytes and this writes 1: by global number the size is checked ahead of the
  // callbacks.
  EXPECT_EQ(native_->TokenSet8(2, 9), EFI_INVALID_PARAMETER);  // wrong size: no call
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 5, First), EFI_SUCCESS);
  // Nine bytes for a token that takes at most 8, one past the limit.
  std::vector<uint8_t> data(9, 1);
  UINTN size = 9;
  EXPECT_EQ(native_->TokenSetPtr(5, &size, data.data()), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(Callbacks, GuidWritesPassTheSpaceAndItsNumberEvenWhenTheSizeIsWrong) {
  // Registered by global number and by space: both are the same list.
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 6, First), EFI_SUCCESS);
  ASSERT_EQ(pi_->CallbackOnSet(&kSpace, 0x1'1234'5678ull, Second), EFI_SUCCESS);
  EXPECT_EQ(pi_->Set32(&kSpace, 0x1234'5678, 0x66), EFI_SUCCESS);
  ASSERT_EQ(Order(), (std::vector<int>{1, 2}));
  for (const Call &c : gCalls) {
    EXPECT_TRUE(c.hasGuid);
    EXPECT_EQ(std::memcmp(&c.guid, &kSpace, sizeof kSpace), 0);
    EXPECT_EQ(c.token, 0x1234'5678u);
    EXPECT_EQ(c.storedAtCall, 600u);
  }
  gCalls.clear();
  EXPECT_EQ(pi_->Set8(&kSpace, 0x1234'5678, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Order(), (std::vector<int>{1, 2}));
  EXPECT_EQ(gCalls[0].data, Le(1, 1));
  // A write of a GUID-reachable token by global number calls nothing: the first such token
  // of either database included.
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 3, Third), EFI_SUCCESS);
  gCalls.clear();
  EXPECT_EQ(native_->TokenSet32(6, 7), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenSet16(3, 7), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(Callbacks, PointerWriteWithoutABufferReachesNoCallback) {
  // Callbacks read the data they are handed: a missing buffer is refused before them, by
  // number and by space alike. An empty value needs no buffer.
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 5, First), EFI_SUCCESS);
  // Needed for the write by space below: without a registration, an empty gCalls would prove
  // nothing about token 6.
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 6, First), EFI_SUCCESS);
  UINTN size = 2;
  EXPECT_EQ(native_->TokenSetPtr(5, &size, nullptr), EFI_INVALID_PARAMETER);
  size = 4;
  EXPECT_EQ(pi_->SetPtr(&kSpace, 0x1234'5678, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gCalls.empty());
  // The refused writes left the old contents: two bytes in token 5 and 600 in token 6.
  EXPECT_EQ(native_->TokenGetSize(5), 2u);
  EXPECT_EQ(native_->TokenGet32(6), 600u);
  // With size 0 the same null pointer is accepted: the callback runs once and the value becomes
  // empty.
  size = 0;
  EXPECT_EQ(native_->TokenSetPtr(5, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<int>{1}));
  EXPECT_EQ(native_->TokenGetSize(5), 0u);
}

TEST_F(Callbacks, RegistrationIsOncePerFunctionAndCancelNeedsARegistration) {
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 1, First), EFI_SUCCESS);
  // Repeating a registration succeeds but adds no second entry, so the write below makes one call.
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 1, First), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenSet32(1, 1), EFI_SUCCESS);
  EXPECT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(native_->CancelCallback(nullptr, 1, First), EFI_SUCCESS);
  // Registrations are not counted: a single cancel undid both requests, and the next one finds
  // nothing to remove.
  EXPECT_EQ(native_->CancelCallback(nullptr, 1, First), EFI_INVALID_PARAMETER);
  EXPECT_EQ(native_->CancelCallback(nullptr, 1, Second), EFI_INVALID_PARAMETER);
  gCalls.clear();
  EXPECT_EQ(native_->TokenSet32(1, 2), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());

  EXPECT_EQ(native_->CallbackOnSet(nullptr, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(native_->CancelCallback(nullptr, 1, nullptr), EFI_INVALID_PARAMETER);
  // The description has six tokens, so 0 and 7 lie just outside the range and ~0 is the largest
  // value a UINTN can hold.
  for (UINTN n : {UINTN{0}, UINTN{7}, ~UINTN{0}}) {
    EXPECT_EQ(native_->CallbackOnSet(nullptr, n, First), EFI_NOT_FOUND);
    EXPECT_EQ(native_->CancelCallback(nullptr, n, First), EFI_NOT_FOUND);
  }
  // First a known space with a number it lacks, then a number that exists but under a space no
  // database has.
  EXPECT_EQ(pi_->CallbackOnSet(&kSpace, 0x78, First), EFI_NOT_FOUND);
  const EFI_GUID unknown = Guid(0x31);
  EXPECT_EQ(pi_->CallbackOnSet(&unknown, 0x77, First), EFI_NOT_FOUND);
}

TEST_F(Callbacks, RegistrationThatCannotBeAllocatedChangesNothing) {
  // Makes the next allocation fail, which is the one the registration needs.
  harness_.platform.FailAllocationAt(1);
  EXPECT_EQ(native_->CallbackOnSet(nullptr, 1, First), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(native_->TokenSet32(1, 1), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  // Cancelling finds nothing, so the failed registration left no entry behind.
  EXPECT_EQ(native_->CancelCallback(nullptr, 1, First), EFI_INVALID_PARAMETER);
}

// The list starts as First, Second, Third. During the first write First's action turns it into
// Second, First, and the walk goes on to Second but stops short of the new entry, giving {1, 2}.
// The second write walks the changed list, giving {2, 1}.
TEST_F(Callbacks, WalkSurvivesCallbacksThatCancelAndRegister) {
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 4, First), EFI_SUCCESS);
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 4, Second), EFI_SUCCESS);
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 4, Third), EFI_SUCCESS);
  // First cancels itself and Third, and registers itself again at the tail.
  gAction = [this](int which) {
    if (which != 1) return;
    // Removes the entry the walk is standing on, so the driver cannot rely on that entry to find
    // the next one.
    EXPECT_EQ(native_->CancelCallback(nullptr, 4, First), EFI_SUCCESS);
    EXPECT_EQ(native_->CancelCallback(nullptr, 4, Third), EFI_SUCCESS);
    EXPECT_EQ(native_->CallbackOnSet(nullptr, 4, First), EFI_SUCCESS);
  };
  EXPECT_EQ(native_->TokenSet32(4, 1), EFI_SUCCESS);
  // Third was cancelled before its turn; First's new registration waits for the next write.
  EXPECT_EQ(Order(), (std::vector<int>{1, 2}));
  // Without this the second write would run the action again, and its cancel of Third would fail
  // because Third is already gone.
  gAction = nullptr;
  gCalls.clear();
  EXPECT_EQ(native_->TokenSet32(4, 2), EFI_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<int>{2, 1}));
}

// The write to 4 calls First, whose action writes 1; that nested write calls Second and stores
// 0x42 before the outer write stores 3. Both values must survive.
TEST_F(Callbacks, CallbackMayWriteTokensItself) {
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 4, First), EFI_SUCCESS);
  ASSERT_EQ(native_->CallbackOnSet(nullptr, 1, Second), EFI_SUCCESS);
  gAction = [this](int which) {
    // The filter also ends the recursion: Second runs for token 1, and writing token 1 from there
    // would call it again without end.
    if (which == 1) EXPECT_EQ(native_->TokenSet32(1, 0x42), EFI_SUCCESS);
  };
  EXPECT_EQ(native_->TokenSet32(4, 3), EFI_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<int>{1, 2}));
  EXPECT_EQ(native_->TokenGet32(1), 0x42u);
  EXPECT_EQ(native_->TokenGet32(4), 3u);
  // The task priority level is back where it was, even after one write nested in another.
  EXPECT_EQ(harness_.platform.CurrentTpl(), TPL_APPLICATION);
}

}  // namespace
}  // namespace vesk::test
