// Pool operations over the boot services recorded by the entry prologue, with every
// allocation made to fail in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/memory.h"
#include "support/platform-binding.h"
#include "tests/doubles/platform-double.h"

namespace {

using vesk::test::PlatformDouble;

// The pool functions take no boot services argument and work on those in PlatformBinding, so a
// prologue has to run before the first allocation. TearDown adds a check to every test that no
// invalid pointer was freed.
class PoolTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetPlatformBinding();
    RunPcdDatabasePrologue(nullptr, platform_.SystemTable());
  }
  void TearDown() override { EXPECT_EQ(platform_.InvalidFrees(), 0); }

  PlatformDouble platform_;
};

// Copies the bytes out so that whole blocks can be compared and printed. The block must hold at
// least size bytes.
std::vector<uint8_t> Bytes(const void *block, size_t size) {
  const auto *b = static_cast<const uint8_t *>(block);
  return std::vector<uint8_t>(b, b + size);
}

TEST_F(PoolTest, AllocateAndFreeBalance) {
  void *block = PoolAllocate(24);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(platform_.OutstandingBlocks(), 1u);
  PoolFree(block);
  EXPECT_EQ(platform_.OutstandingBlocks(), 0u);
  PoolFree(nullptr);  // ignored, not passed on
  // Still the one call from the block above, so the null pointer never reached the firmware.
  EXPECT_TRUE(platform_.CallsTo("FreePool").size() == 1);
}

TEST_F(PoolTest, ZeroedAndCopiedBlocks) {
  auto *zeroed = static_cast<uint8_t *>(PoolAllocateZeroed(13));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(Bytes(zeroed, 13), std::vector<uint8_t>(13, 0));

  const uint8_t source[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  void *copy = PoolAllocateCopy(sizeof source, source);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, static_cast<const void *>(source));
  EXPECT_EQ(Bytes(copy, sizeof source), Bytes(source, sizeof source));

  EXPECT_NE(PoolAllocateZeroed(0), nullptr);  // a zero-size block is still a block
  PoolFree(zeroed);
  PoolFree(copy);
}

TEST_F(PoolTest, EveryAllocatorGivesNullWhenThePoolRefuses) {
  const uint8_t source[4] = {1, 2, 3, 4};
  platform_.FailAllocationAt(1);
  EXPECT_EQ(PoolAllocate(8), nullptr);
  // Armed anew before every allocator, so that each meets the refusal on its own first allocation.
  platform_.FailAllocationAt(1);
  EXPECT_EQ(PoolAllocateZeroed(8), nullptr);
  platform_.FailAllocationAt(1);
  EXPECT_EQ(PoolAllocateCopy(sizeof source, source), nullptr);
  platform_.FailAllocationAt(1);
  EXPECT_EQ(PoolReallocate(0, 8, nullptr), nullptr);
  EXPECT_EQ(platform_.OutstandingBlocks(), 0u);
}

TEST_F(PoolTest, ReallocateGrowsWithAZeroTailAndFreesTheOldBlock) {
  const uint8_t data[] = {9, 8, 7, 6, 5};
  void *old = PoolAllocateCopy(sizeof data, data);
  ASSERT_NE(old, nullptr);
  void *grown = PoolReallocate(sizeof data, 12, old);
  ASSERT_NE(grown, nullptr);
  // Five old bytes and seven zeros make up the twelve.
  const std::vector<uint8_t> expected = {9, 8, 7, 6, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(grown, 12), expected);
  EXPECT_EQ(platform_.OutstandingBlocks(), 1u);  // the old block went back
  PoolFree(grown);
}

TEST_F(PoolTest, ReallocateShrinkKeepsOnlyTheFirstBytes) {
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  void *old = PoolAllocateCopy(sizeof data, data);
  // Only the smaller of the two sizes may be copied, here 3 of 10 bytes; copying the old size
  // would run past the new block.
  void *shrunk = PoolReallocate(sizeof data, 3, old);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(Bytes(shrunk, 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(platform_.OutstandingBlocks(), 1u);
  PoolFree(shrunk);
}

TEST_F(PoolTest, ReallocateOfNoBlockIsAZeroedAllocation) {
  // The old size of 100 has to be ignored when there is no old block, as there is nothing to copy
  // from.
  void *block = PoolReallocate(100, 6, nullptr);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Bytes(block, 6), std::vector<uint8_t>(6, 0));
  EXPECT_TRUE(platform_.CallsTo("FreePool").empty());
  PoolFree(block);
}

TEST_F(PoolTest, FailedReallocateLeavesTheOldBlockUntouched) {
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  void *old = PoolAllocateCopy(sizeof data, data);
  ASSERT_NE(old, nullptr);
  // Armed only after the copy was made, so it is the new block inside PoolReallocate that is
  // refused. The old block may be freed only once its replacement exists.
  platform_.FailAllocationAt(1);
  EXPECT_EQ(PoolReallocate(sizeof data, 64, old), nullptr);
  EXPECT_EQ(Bytes(old, sizeof data), Bytes(data, sizeof data));
  EXPECT_EQ(platform_.OutstandingBlocks(), 1u);
  EXPECT_TRUE(platform_.CallsTo("FreePool").empty());
  PoolFree(old);  // still the caller's, and still valid
  EXPECT_EQ(platform_.OutstandingBlocks(), 0u);
}

}  // namespace
