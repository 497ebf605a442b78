// Tokens kept in UEFI variables: refreshing reads, writes that grow or create the
// variable, and the hand-over of read-only variables to the platform.
#include <gtest/gtest.h>

#include "host/devices/read-only-variable.h"
#include "pcd-driver-fixture.h"
#include "uefi/runtime-services.h"

namespace vesk::test {
namespace {

// Runs the PCD driver on the host against one shared token description and checks values that live
// in UEFI variables through the driver's native protocol. The fixture tests place, remove or
// inspect variables on the emulated platform between token reads and writes, so each expectation
// compares the driver's answer with the raw variable bytes. The later tests drive the read-only
// hand-over, where the driver passes variable names to a protocol instance that may appear before
// or after the driver starts. Token numbers in the tests are positions in the description, PEI
// list first, so reordering the lists changes what they address.
const EFI_GUID kVendor = Guid(0x10);
// Exists so that two variables can share a name and differ in GUID alone.
const EFI_GUID kOtherVendor = Guid(0x11);

// Counting bytes make an offset readable from a value: in Sequence(0x40, 12) the byte at offset 8
// is 0x48. The cast wraps values past 0xFF.
std::vector<uint8_t> Sequence(uint8_t first, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Token 2 is P, the last PEI token.
PcdDescription VariableDescription() {
  PcdDescription d;
  d.Pei.Tokens = {
      Fixed(TokenType::Uint32, 1),                                       // 1
      BoundTo(Fixed(TokenType::Uint16, 0xAAAA), u"Shared", kVendor, 0),  // 2
  };
  // Numbering continues from the PEI list, so these are tokens 3 to 12. Tokens 2, 3 and 4 share
  // one variable at offsets 0, 4 and 8, leaving bytes 2 and 3 unclaimed; token 5 has the same name
  // under the other vendor. Tokens 9 and 11 are the ones with the read-only flag.
  d.Dxe.Tokens = {
      BoundTo(Fixed(TokenType::Uint32, 0x11111111), u"Shared", kVendor, 4),         // 3
      BoundTo(Pointer(16, Sequence(1, 6)), u"Shared", kVendor, 8),                  // 4
      BoundTo(Fixed(TokenType::Uint32, 0x22222222), u"Shared", kOtherVendor, 0),    // 5
      BoundTo(Fixed(TokenType::Uint32, 0x33), u"Short", kVendor, 8),                // 6
      BoundTo(Pointer(16, std::vector<uint8_t>(16, 0xEE)), u"PtrVar", kVendor, 4),  // 7
      BoundTo(Fixed(TokenType::Uint16, 0x5555), u"Grow", kVendor, 20),              // 8
      BoundTo(Fixed(TokenType::Uint32, 0x66), u"Locked", kVendor, 0, 0, true),      // 9
      BoundTo(Fixed(TokenType::Uint32, 0x77), u"Attr", kVendor, 0, EFI_VARIABLE_BOOTSERVICE_ACCESS, false,
              true),  // 10 (pooled default)
      // The binding of token 12 follows token 11's one-byte default buffer directly.
      BoundTo(Fixed(TokenType::Uint8, 0x88), u"Locked2", kOtherVendor, 0, 0, true),  // 11
      BoundTo(Fixed(TokenType::Uint32, 0xB0B0), u"After", kVendor, 0),               // 12
  };
  return d;
}

// A new harness is built for each test, so variables and refreshed defaults do not carry over. No
// read-only service is installed here.
class VariableValues : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so the tests can use native_ without
  // checking it.
  void SetUp() override {
    ASSERT_EQ(harness_.Start(VariableDescription()), EFI_SUCCESS);
    native_ = harness_.Native();
    ASSERT_NE(native_, nullptr);
  }
  vesk::host::Platform &platform() { return harness_.platform; }
  PcdDriverHarness harness_;
  // Borrowed from harness_ and valid only after Start succeeded.
  PCD_NATIVE_PROTOCOL *native_ = nullptr;
};

// Token 6 is four bytes at offset 8, so a 10-byte variable holds just half of it. A fixed-size
// value is taken whole or not at all: the two available bytes must not be mixed into 0x33.
TEST_F(VariableValues, VariableTooShortForTheFieldKeepsTheDefault) {
  platform().PutVariable(u"Short", kVendor, 7, Sequence(0x40, 10));  // the field needs 12
  EXPECT_EQ(native_->TokenGet32(6), 0x33u);
}

TEST_F(VariableValues, ReadRefreshesTheCacheWhichOutlivesTheVariable) {
  EXPECT_EQ(native_->TokenGet32(3), 0x11111111u);
  platform().PutVariable(u"Shared", kVendor, 7, {0, 0, 0, 0, 0x01, 0xEF, 0xCD, 0xAB});
  // Little-endian bytes 4 to 7, 01 EF CD AB, give 0xABCDEF01.
  EXPECT_EQ(native_->TokenGet32(3), 0xABCDEF01u);
  ASSERT_TRUE(platform().RemoveVariable(u"Shared", kVendor));
  EXPECT_EQ(native_->TokenGet32(3), 0xABCDEF01u);
  // The other vendor's variable of the same name is another variable.
  EXPECT_EQ(native_->TokenGet32(5), 0x22222222u);
}

// Unlike a fixed-size token, a pointer token accepts a partial field. The variable has 12 bytes
// and the field starts at 4, so 8 bytes (0x54 to 0x5B) are copied and the remaining 8 keep the
// default 0xEE.
TEST_F(VariableValues, PointerReadCopiesWhatTheVariableHoldsAndKeepsTheSize) {
  platform().PutVariable(u"PtrVar", kVendor, 7, Sequence(0x50, 12));
  std::vector<uint8_t> expected = Sequence(0x54, 8);
  expected.resize(16, 0xEE);
  EXPECT_EQ(BytesAt(native_->TokenGetPtr(7), 16), expected);
  EXPECT_EQ(native_->TokenGetSize(7), 16u);
}

TEST_F(VariableValues, WideReadOfAVariableTokenCopiesNoMoreThanItsSize) {
  // A 64-bit read of the 1-byte token 11 refreshes one byte of its default buffer only;
  // more would overwrite token 12's binding.
  platform().PutVariable(u"Locked2", kOtherVendor, 7, Sequence(0x91, 8));
  // Reading token 12 correctly afterwards needs its name, GUID and offset intact, which is how an
  // overrun from token 11 would show.
  platform().PutVariable(u"After", kVendor, 7, Le(0x12345678, 4));
  EXPECT_EQ(native_->TokenGet64(11), 0x91u);
  EXPECT_EQ(native_->TokenGet32(12), 0x12345678u);
}

// The field ends at 20 + 2 = 22, past the 16 existing bytes. The old bytes stay, the gap at 16 to
// 19 is filled with zeros, and the value lands at 20 and 21. The attributes come from the existing
// variable, which lacks runtime access, not from the binding.
TEST_F(VariableValues, WriteGrowsAnExistingVariableAndKeepsItsAttributes) {
  platform().PutVariable(u"Grow", kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                         Sequence(0x60, 16));
  EXPECT_EQ(native_->TokenSet16(8, 0x1234), EFI_SUCCESS);
  UINT32 attributes = 0;
  std::vector<uint8_t> expected = Sequence(0x60, 16);
  expected.insert(expected.end(), {0, 0, 0, 0, 0x34, 0x12});
  EXPECT_EQ(harness_.Variable(u"Grow", kVendor, &attributes), expected);
  EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // A write inside the variable changes only its field.
  platform().PutVariable(u"Grow", kVendor, 3, std::vector<uint8_t>(30, 0xFF));
  EXPECT_EQ(native_->TokenSet16(8, 0), EFI_SUCCESS);
  expected.assign(30, 0xFF);
  expected[20] = expected[21] = 0;
  EXPECT_EQ(harness_.Variable(u"Grow", kVendor), expected);
}

// The new variable reaches the furthest end among the bound fields: 8 + 6 = 14 bytes. Token 4
// counts with its current size of 6, not its maximum of 16, and the unclaimed bytes 2 and 3 are
// zero.
TEST_F(VariableValues, WriteCreatesAMissingVariableFromEveryBoundDefault) {
  EXPECT_EQ(native_->TokenSet32(3, 0xDEADBEEF), EFI_SUCCESS);
  UINT32 attributes = 0;
  // Token 2 (PEI) at 0, the written token 3 at 4, pointer token 4 (6 bytes) at 8; the other
  // vendor's token 5 plays no part.
  std::vector<uint8_t> expected = {0xAA, 0xAA, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(harness_.Variable(u"Shared", kVendor, &attributes), expected);
  EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_FALSE(harness_.HasVariable(u"Shared", kOtherVendor));
  // The default buffer is not updated by a write; the next read refreshes it.
  EXPECT_EQ(native_->TokenGet32(3), 0xDEADBEEFu);
  EXPECT_EQ(native_->TokenGet16(2), 0xAAAA);
}

// Token 3 has no attributes in its binding and gets all three when its variable is created; token
// 10 names boot-service access and must get exactly that. Its default is also reached through the
// pool, so both the first read and the refresh after the write take that path.
TEST_F(VariableValues, BindingAttributesAndPooledDefaults) {
  EXPECT_EQ(native_->TokenGet32(10), 0x77u);
  EXPECT_EQ(native_->TokenSet32(10, 0x99), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(harness_.Variable(u"Attr", kVendor, &attributes), Le(0x99, 4));
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(native_->TokenGet32(10), 0x99u);
}

// The size has to change before the variable is built, since the total depends on it: 8 + 3 = 11
// bytes here, where the old size would give 14.
TEST_F(VariableValues, PointerWriteSetsTheSizeThenTheField) {
  std::vector<uint8_t> data = {0xC1, 0xC2, 0xC3};
  UINTN size = 3;
  EXPECT_EQ(native_->TokenSetPtr(4, &size, data.data()), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenGetSize(4), 3u);
  // Created from the defaults, with token 4 now 3 bytes long.
  EXPECT_EQ(harness_.Variable(u"Shared", kVendor),
            (std::vector<uint8_t>{0xAA, 0xAA, 0, 0, 0x11, 0x11, 0x11, 0x11, 0xC1, 0xC2, 0xC3}));
  // One above the maximum of 16. The call must fail before touching the data, as the buffer holds
  // three bytes, and it reports the maximum through size.
  size = 17;
  EXPECT_EQ(native_->TokenSetPtr(4, &size, data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 16u);
}

// Covers the three paths that need a buffer: growing a variable, creating one and reading one. The
// failure is armed again before each call because it hits a single allocation; the last read, left
// unarmed, succeeds and returns bytes 0x48 to 0x4B from offset 8.
TEST_F(VariableValues, FailedAllocationLeavesTheVariableAndTheValueAlone) {
  platform().PutVariable(u"Grow", kVendor, 7, Sequence(0x60, 16));
  platform().FailAllocationAt(1);
  EXPECT_EQ(native_->TokenSet16(8, 0x1234), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(harness_.Variable(u"Grow", kVendor), Sequence(0x60, 16));
  platform().FailAllocationAt(1);
  EXPECT_EQ(native_->TokenSet32(3, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(harness_.HasVariable(u"Shared", kVendor));
  // A read whose buffer cannot be had returns the cached value.
  platform().PutVariable(u"Short", kVendor, 7, Sequence(0x40, 12));
  platform().FailAllocationAt(1);
  EXPECT_EQ(native_->TokenGet32(6), 0x33u);
  EXPECT_EQ(native_->TokenGet32(6), 0x4B4A4948u);
}

TEST(ReadOnlyVariables, ServiceInstalledBeforeTheDriverIsServedDuringItsEntry) {
  PcdDriverHarness harness;
  // Declared after the harness, so it is destroyed before the platform it was given.
  vesk::host::ReadOnlyVariableService service(harness.platform);
  StartOptions options;
  // Runs before the driver's entry, so the marks checked below were made without any later
  // installation event.
  options.BeforeStart = [&](vesk::host::Platform &) { ASSERT_EQ(service.Install(), EFI_SUCCESS); };
  ASSERT_EQ(harness.Start(VariableDescription(), options), EFI_SUCCESS);
  ASSERT_EQ(service.Marks().size(), 2u);
  EXPECT_EQ(service.Marks()[0].name, u"Locked");
  EXPECT_EQ(service.Marks()[1].name, u"Locked2");
  EXPECT_TRUE(harness.platform.IsVariableReadOnly(u"Locked", kVendor));
  EXPECT_TRUE(harness.platform.IsVariableReadOnly(u"Locked2", kOtherVendor));
  EXPECT_FALSE(harness.platform.IsVariableReadOnly(u"Shared", kVendor));
  // The write's SetVariable status reaches the caller; nothing is stored.
  EXPECT_EQ(harness.Native()->TokenSet32(9, 5), EFI_WRITE_PROTECTED);
  EXPECT_FALSE(harness.HasVariable(u"Locked", kVendor));
  // The refused write leaves the cached default in place, and with no variable to refresh from the
  // read returns it.
  EXPECT_EQ(harness.Native()->TokenGet32(9), 0x66u);
}

TEST(ReadOnlyVariables, ServiceInstalledLaterIsServedOnEachInstallation) {
  PcdDriverHarness harness;
  ASSERT_EQ(harness.Start(VariableDescription()), EFI_SUCCESS);
  // Until a service exists the flag on token 9 has no effect, and this write creates the variable.
  // Its value 5 must survive the refused write of 6 below.
  EXPECT_EQ(harness.Native()->TokenSet32(9, 5), EFI_SUCCESS);
  vesk::host::ReadOnlyVariableService first(harness.platform);
  vesk::host::ReadOnlyVariableService second(harness.platform);
  ASSERT_EQ(first.Install(), EFI_SUCCESS);
  EXPECT_EQ(first.Marks().size(), 2u);
  EXPECT_EQ(harness.Native()->TokenSet32(9, 6), EFI_WRITE_PROTECTED);
  EXPECT_EQ(harness.Variable(u"Locked", kVendor), Le(5, 4));
  // No memory of earlier runs: the walk is repeated, and the first instance located.
  ASSERT_EQ(second.Install(), EFI_SUCCESS);
  EXPECT_EQ(first.Marks().size(), 4u);
  EXPECT_EQ(second.Marks().size(), 0u);
}

// Marks follow token order without merging duplicates: two tokens bound to one variable at offsets
// 0 and 1 give two requests. Token 1 has no binding and the token bound to "Open" lacks the flag,
// so neither gives one.
TEST(ReadOnlyVariables, PeiTokensFirstAndOnceForEveryTokenThatSharesAVariable) {
  PcdDescription d;
  d.Pei.Tokens = {Fixed(TokenType::Uint8, 1), BoundTo(Fixed(TokenType::Uint8, 2), u"PeiLocked", kVendor, 0, 0, true)};
  d.Dxe.Tokens = {BoundTo(Fixed(TokenType::Uint8, 3), u"Both", kVendor, 0, 0, true),
                  BoundTo(Fixed(TokenType::Uint8, 4), u"Open", kVendor, 1),
                  BoundTo(Fixed(TokenType::Uint8, 5), u"Both", kVendor, 1, 0, true)};
  PcdDriverHarness harness;
  vesk::host::ReadOnlyVariableService service(harness.platform);
  ASSERT_EQ(harness.Start(d), EFI_SUCCESS);
  ASSERT_EQ(service.Install(), EFI_SUCCESS);
  std::vector<std::u16string> names;
  for (const auto &mark : service.Marks()) names.push_back(mark.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"PeiLocked", u"Both", u"Both"}));
}

TEST(ReadOnlyVariables, ServiceRefusesMalformedRequests) {
  vesk::host::Platform platform;
  vesk::host::ReadOnlyVariableService service(platform);
  READ_ONLY_VARIABLE_PROTOCOL *p = service.Protocol();
  // Has the same function pointer but another address, so the service must recognise its own
  // instance by address.
  READ_ONLY_VARIABLE_PROTOCOL stranger{p->MarkReadOnly};
  EXPECT_EQ(p->MarkReadOnly(&stranger, u"A", &kVendor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->MarkReadOnly(p, nullptr, &kVendor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->MarkReadOnly(p, u"", &kVendor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->MarkReadOnly(p, u"A", nullptr), EFI_INVALID_PARAMETER);
  // One character beyond the limit, which makes the length the sole reason for refusal.
  std::u16string endless(vesk::host::ReadOnlyVariableService::kMaxNameLength + 1, u'x');
  EXPECT_EQ(p->MarkReadOnly(p, endless.c_str(), &kVendor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->MarkReadOnly(p, u"A", &kVendor), EFI_SUCCESS);
  EXPECT_TRUE(platform.IsVariableReadOnly(u"A", kVendor));
  // The variable was never created: a mark applies to the name and GUID, and blocks creation as
  // well as change.
  EXPECT_EQ(platform.RuntimeServices()->SetVariable(u"A", &kVendor, 7, 1, "x"), EFI_WRITE_PROTECTED);
}

}  // namespace
}  // namespace vesk::test
