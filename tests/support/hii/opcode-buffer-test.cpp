// Opcode buffers: creation, growth, the byte layout of every append operation, and what
// a failed allocation leaves behind.
#include "support/opcode-buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "hii-support-fixture.h"
#include "tests/doubles/allocation-failures.h"

namespace vesk::test {
namespace {

// Drives the opcode buffer through creation, growth, appends and refused allocations, on a
// simulated platform that counts its blocks. The fixture notes the block count before a test and
// demands the same count after it, so a test has to free the buffers it creates. Expected opcodes
// are written out as literal bytes, which keeps the checks independent of the structures the
// append calls fill. Pointers into a buffer hold until it grows, so the tests compare against the
// current Bytes after a growth.
const EFI_GUID kTargetFormSet = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

class OpCodeBufferTest : public ::testing::Test {
 protected:
  // Taken once the platform member exists, so blocks it holds from its own construction are not
  // counted as leaks.
  void SetUp() override { baseline = hii.HostBlocks(); }
  void TearDown() override {
    // A fatal assertion that leaves a test early also skips its frees, so a mismatch here may just
    // follow from an earlier failure.
    EXPECT_EQ(hii.HostBlocks(), baseline) << hii.platform.LeakReport();
    EXPECT_EQ(hii.platform.InvalidFrees(), 0u);
  }
  // Copies the used part alone. The length of the result therefore also reveals a change of Used,
  // while spare capacity stays out of comparisons.
  Bytes Contents(const OpCodeBuffer *buffer) { return ToBytes(buffer->Bytes, buffer->Used); }

  HiiSupportPlatform hii;
  size_t baseline = 0;
};

TEST_F(OpCodeBufferTest, CreateGivesAnEmptyBufferOfOneStep) {
  OpCodeBuffer *buffer = OpCodeBufferCreate();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Capacity, 512u);
  EXPECT_EQ(buffer->Used, 0u);
  EXPECT_NE(buffer->Bytes, nullptr);
  OpCodeBufferFree(buffer);
  // Freeing null has to be accepted, so cleanup code needs no check of its own.
  OpCodeBufferFree(nullptr);
}

TEST_F(OpCodeBufferTest, CreateFailsCleanlyWhenEitherAllocationFails) {
  OpCodeBuffer *buffer = nullptr;
  // The helper repeats the creation with a different allocation refused each time. The count of 2
  // pins how many allocations a creation makes, so adding a third would fail here.
  EXPECT_EQ(vesk::test::ForEachAllocationFailure(
                hii.platform, [&] { buffer = OpCodeBufferCreate(); },
                [&](uint64_t n) { EXPECT_EQ(buffer, nullptr) << "allocation " << n; }),
            2u);
  // The closing attempt meets no refusal, so a real buffer is left for this test to free.
  ASSERT_NE(buffer, nullptr);
  OpCodeBufferFree(buffer);
  // Repeats the fixture's check right here, so a block left by a half-finished creation is
  // reported in the test body.
  EXPECT_EQ(hii.HostBlocks(), baseline);
}

TEST_F(OpCodeBufferTest, ReserveGrowsOnceByTheNeedPlusAStepKeepingTheBytes) {
  OpCodeBuffer *buffer = OpCodeBufferCreate();
  ASSERT_NE(buffer, nullptr);
  UINT8 *first = OpCodeBufferReserve(buffer, 3);
  ASSERT_EQ(first, buffer->Bytes);
  std::memcpy(first, "\x01\x02\x03", 3);
  const UINT8 *before = buffer->Bytes;
  // 3 + 509 = 512, so the buffer is now full to the last byte and the next reservation has to grow
  // it.
  EXPECT_EQ(OpCodeBufferReserve(buffer, 509), buffer->Bytes + 3);  // fits exactly: no growth
  EXPECT_EQ(buffer->Bytes, before);
  EXPECT_EQ(buffer->Capacity, 512u);

  UINT8 *grown = OpCodeBufferReserve(buffer, 513);
  ASSERT_NE(grown, nullptr);
  // The old capacity, the size asked for and one spare step of 512 add up to 1537, of which 1025
  // are in use.
  EXPECT_EQ(buffer->Capacity, 512u + 513u + 512u);
  EXPECT_EQ(buffer->Used, 512u + 513u);
  // The reservation starts at the old Used, counted from the current Bytes. Growth may have moved
  // the block, so the earlier pointers are not used from here on.
  EXPECT_EQ(grown, buffer->Bytes + 512);
  EXPECT_EQ(ToBytes(buffer->Bytes, 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(ToBytes(grown, 513), Bytes(513, 0));  // the grown tail is zero
  OpCodeBufferFree(buffer);

  // A new buffer reserving 513 at once: one growth to 512 + 513 + 512.
  buffer = OpCodeBufferCreate();
  ASSERT_NE(buffer, nullptr);
  // Measured as a difference, because creating the buffer has already allocated.
  uint64_t calls = hii.platform.AllocationCalls();
  ASSERT_NE(OpCodeBufferReserve(buffer, 513), nullptr);
  EXPECT_EQ(hii.platform.AllocationCalls() - calls, 1u);
  EXPECT_EQ(buffer->Capacity, 1537u);
  OpCodeBufferFree(buffer);
}

TEST_F(OpCodeBufferTest, AFailedGrowthLeavesTheBufferAsItWas) {
  OpCodeBuffer *buffer = OpCodeBufferCreate();
  ASSERT_NE(buffer, nullptr);
  // A label takes 21 bytes, so 24 of them leave 512 - 504 = 8 bytes free. Each append below needs
  // at least 9 and so has to grow the buffer; a text opcode, at 8 bytes, would still fit.
  for (int i = 0; i < 24; ++i) ASSERT_NE(AppendLabelOpCode(buffer, static_cast<UINT16>(i)), nullptr);  // 504 bytes
  const Bytes before = Contents(buffer);
  const UINT8 *bytes = buffer->Bytes;

  const std::function<UINT8 *()> appends[] = {
      [&] { return OpCodeBufferReserve(buffer, 9); },
      [&] { return AppendLabelOpCode(buffer, 1); },
      [&] { return AppendCheckBoxOpCode(buffer, 1, 1, 1, 1, 1, 0, 0); },
      [&] { return AppendActionOpCode(buffer, 1, 1, 1, 0, 0); },
      [&] { return AppendGotoOpCode(buffer, 1, 1, &kTargetFormSet, 1); },
      [&] { return AppendOneOfOpCode(buffer, 1, 1, 0, 1, 1, 0, EFI_IFR_NUMERIC_SIZE_4, nullptr); },
      [&] { return AppendOneOfOptionOpCode(buffer, 1, 0, 1); },
  };
  for (const auto &append : appends) {
    // Armed again for each append, so that the growth it needs is the allocation refused.
    hii.platform.FailAllocationAt(1);
    EXPECT_EQ(append(), nullptr);
    EXPECT_EQ(buffer->Bytes, bytes);
    EXPECT_EQ(buffer->Capacity, 512u);
    // Also proves that Used did not advance, since the copy is as long as Used says.
    EXPECT_EQ(Contents(buffer), before);
  }
  hii.platform.FailAllocationAt(0);
  OpCodeBufferFree(buffer);
}

// Each append against the layout of its opcode, field by field.
TEST_F(OpCodeBufferTest, AppendOperationsWriteTheirLayouts) {
  const Bytes targetGuid = ToBytes(&kTargetFormSet, sizeof kTargetFormSet);
  const Bytes labelGuid = ToBytes(&LABEL_EXTENSION_GUID, sizeof LABEL_EXTENSION_GUID);
  // Joins byte runs, so that a GUID can stand between literal bytes in an expected layout.
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char *name;
    std::function<UINT8 *(OpCodeBuffer *)> append;
    Bytes expected;
  };
  // The second byte is the opcode's length: a label is 2 header bytes, a 16-byte GUID, 1 byte and
  // a 2-byte number, which makes 21 or 0x15. Multi-byte values are stored low byte first, so
  // 0x1234 appears as 0x34, 0x12. Arguments mostly differ from one another, so swapped fields show
  // up.
  const Case cases[] = {
      {"label", [](OpCodeBuffer *b) { return AppendLabelOpCode(b, 1); },
       concat({{0x5F, 0x15}, labelGuid, {0x00, 0x01, 0x00}})},
      {"label 0xFFFF", [](OpCodeBuffer *b) { return AppendLabelOpCode(b, 0xFFFF); },
       concat({{0x5F, 0x15}, labelGuid, {0x00, 0xFF, 0xFF}})},
      {"checkbox",
       [](OpCodeBuffer *b) { return AppendCheckBoxOpCode(b, 0x0103, 1, 0x0104, 0x0120, 14, 0x04, 0x01); },
       {0x06, 0x0E, 0x20, 0x01, 14, 0, 0x03, 0x01, 1, 0, 0x04, 0x01, 0x04, 0x01}},
      {"text",
       [](OpCodeBuffer *b) { return AppendTextOpCode(b, 0x1234, 0, 0x5678); },
       {0x03, 0x08, 0x34, 0x12, 0, 0, 0x78, 0x56}},
      {"action",
       [](OpCodeBuffer *b) { return AppendActionOpCode(b, 8, 0x21, 0x22, EFI_IFR_FLAG_CALLBACK, 0x23); },
       {0x0C, 0x0F, 0x21, 0, 0x22, 0, 8, 0, 0, 0, 0, 0, 0x04, 0x23, 0}},
      {"goto without device path", [](OpCodeBuffer *b) { return AppendGotoOpCode(b, 5, 6, &kTargetFormSet, 0); },
       concat({{0x0F, 33, 5, 0, 6, 0}, Bytes(11, 0), targetGuid})},
      {"goto with device path", [](OpCodeBuffer *b) { return AppendGotoOpCode(b, 5, 6, &kTargetFormSet, 0x77); },
       concat({{0x0F, 35, 5, 0, 6, 0}, Bytes(11, 0), targetGuid, {0x77, 0}})},
      {"option",
       [](OpCodeBuffer *b) { return AppendOneOfOptionOpCode(b, 0x31, EFI_IFR_OPTION_DEFAULT, 0xA1B2C3D4); },
       {0x09, 0x0A, 0x31, 0, 0x10, 0x02, 0xD4, 0xC3, 0xB2, 0xA1}},
      {"end", [](OpCodeBuffer *b) { return AppendEndOpCode(b); }, {0x29, 0x02}},
  };
  for (const Case &c : cases) {
    OpCodeBuffer *buffer = OpCodeBufferCreate();
    ASSERT_NE(buffer, nullptr);
    ASSERT_NE(AppendEndOpCode(buffer), nullptr);  // the new opcode goes after what is there
    UINT8 *opcode = c.append(buffer);
    ASSERT_EQ(opcode, buffer->Bytes + 2) << c.name;
    // Takes in all that was added after the leading END, so surplus bytes fail as well as wrong
    // ones.
    EXPECT_EQ(ToBytes(opcode, buffer->Used - 2), c.expected) << c.name;
    OpCodeBufferFree(buffer);
  }
}

TEST_F(OpCodeBufferTest, OneOfCarriesItsOptionsAndClosesItsScope) {
  OpCodeBuffer *options = OpCodeBufferCreate();
  OpCodeBuffer *buffer = OpCodeBufferCreate();
  ASSERT_NE(options, nullptr);
  ASSERT_NE(buffer, nullptr);
  ASSERT_NE(AppendOneOfOptionOpCode(options, 0x40, 0, 0), nullptr);
  ASSERT_NE(AppendOneOfOptionOpCode(options, 0x41, 0, 1), nullptr);
  const Bytes optionBytes = Contents(options);

  UINT8 *oneOf = AppendOneOfOpCode(buffer, 2, 1, 32, 7, 8, 0x04, EFI_IFR_NUMERIC_SIZE_4, options);
  // The returned pointer is the one-of itself, not the options or the END written after it.
  ASSERT_EQ(oneOf, buffer->Bytes);
  // 0x9A is the length 26 (0x1A) with the scope bit 0x80 set. That bit opens a scope, which is why
  // an END must follow the options.
  Bytes expected = {0x05, 0x9A, 7, 0, 8, 0, 2, 0, 1, 0, 32, 0, 0x04, EFI_IFR_NUMERIC_SIZE_4};
  expected.resize(26, 0);  // minimum, maximum and step: 32-bit zeros
  expected.insert(expected.end(), optionBytes.begin(), optionBytes.end());
  expected.insert(expected.end(), {0x29, 0x02});
  EXPECT_EQ(Contents(buffer), expected);
  EXPECT_EQ(Contents(options), optionBytes);  // read only

  // Without options: the one-of and its END.
  OpCodeBuffer *empty = OpCodeBufferCreate();
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(AppendOneOfOpCode(empty, 2, 1, 32, 7, 8, 0, EFI_IFR_NUMERIC_SIZE_4, nullptr), nullptr);
  // 26 bytes of one-of plus 2 of END: the scope is closed even when there are no options.
  EXPECT_EQ(empty->Used, 28u);
  OpCodeBufferFree(empty);
  OpCodeBufferFree(buffer);
  OpCodeBufferFree(options);
}

}  // namespace
}  // namespace vesk::test
