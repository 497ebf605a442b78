// Byte-level copy, fill and compare. MemoryCopy is checked against the C library's
// memmove over overlapping ranges in both directions, at lengths around the eight-byte
// step and at unaligned addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "support/memory.h"

namespace {

// Returns address 0x10, which lies in the first page, normally left unmapped by hosted systems. A
// routine that reads or writes through it should crash the test, so "touches nothing" is checked
// without a buffer. The tests only pass the pointer along and compare it.
template <typename T>
T *Unreadable() {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(0x10));
}

// Byte i is i * 7 + 1 modulo 256: 1, 8, 15 and so on. As 7 is odd, no value repeats within 256
// bytes, so a byte copied from the wrong place shows up.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

TEST(MemoryCopy, MatchesMemmoveForEveryOverlap) {
  const size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 33, 64, 70};
  const int shifts[] = {-17, -9, -8, -7, -1, 0, 1, 7, 8, 9, 17};
  for (size_t length : lengths) {
    for (int shift : shifts) {
      for (size_t base = 40; base < 44; ++base) {  // source alignment varies
        // Offsets touched run from 40 - 17 = 23 to 43 + 17 + 70 = 130, exclusive, so 160 bytes
        // leave a margin on both sides. If a table grows, check these bounds again. Comparing
        // whole vectors also catches writes outside the destination.
        std::vector<uint8_t> ours = Pattern(160);
        std::vector<uint8_t> reference = ours;
        uint8_t *source = ours.data() + base;
        uint8_t *destination = source + shift;
        EXPECT_EQ(MemoryCopy(destination, source, length), destination);
        std::memmove(reference.data() + base + shift, reference.data() + base, length);
        EXPECT_EQ(ours, reference) << "length " << length << " shift " << shift << " base " << base;
      }
    }
  }
}

// An ascending byte-by-byte copy would read back what it had just stored and spread the 1 over the
// whole range. The 0xEE sits directly behind the ten bytes written.
TEST(MemoryCopy, DestinationOneAboveSourceShiftsBytes) {
  uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xEE};
  MemoryCopy(bytes + 1, bytes, 10);
  const uint8_t expected[] = {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xEE};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

TEST(MemoryCopy, NothingIsTouchedForZeroLengthOrSameAddress) {
  EXPECT_EQ(MemoryCopy(Unreadable<uint8_t>(), Unreadable<uint8_t>() + 4, 0), Unreadable<uint8_t>());
  EXPECT_EQ(MemoryCopy(Unreadable<uint8_t>(), Unreadable<uint8_t>(), 64), Unreadable<uint8_t>());
}

// MemoryZero and MemorySet, which stores eight bytes at a step: lengths round the step.
TEST(MemorySet, FillsExactlyTheRangeAtAnyAlignment) {
  // Zero goes through MemoryZero and 0xC3 through MemorySet. Lengths up to 25 cover three full
  // steps and one byte left over.
  for (const int value : {0x00, 0xC3}) {
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t length = 0; length <= 25; ++length) {
        std::vector<uint8_t> bytes(48, 0xAB);
        uint8_t *start = bytes.data() + offset;
        EXPECT_EQ(value == 0 ? MemoryZero(start, length) : MemorySet(start, length, value), start);
        for (size_t i = 0; i < bytes.size(); ++i) {
          const bool inside = i >= offset && i < offset + length;
          ASSERT_EQ(bytes[i], inside ? value : 0xAB)
              << "value " << value << " offset " << offset << " length " << length << " i " << i;
        }
      }
    }
  }
}

// The count is in 16-bit units, not bytes: four units from index 1 fill indexes 1 to 8.
TEST(MemoryFill16, FillsUnitsAtAnOddAddress) {
  std::vector<uint8_t> bytes(12, 0xAB);
  EXPECT_EQ(MemoryFill16(bytes.data() + 1, 4, 0x0020), bytes.data() + 1);
  const std::vector<uint8_t> expected = {0xAB, 0x20, 0, 0x20, 0, 0x20, 0, 0x20, 0, 0xAB, 0xAB, 0xAB};
  EXPECT_EQ(bytes, expected);
  MemoryFill16(bytes.data(), 0, 0x1234);
  EXPECT_EQ(bytes, expected);
}

// Counts round the eight-byte step, at even and odd addresses: low byte first, nothing
// outside the units.
TEST(MemoryFill16, FillsExactlyTheUnitsForEveryCount) {
  for (size_t offset = 0; offset < 3; ++offset) {
    for (size_t count = 0; count <= 13; ++count) {
      std::vector<uint8_t> bytes(40, 0xAB);
      MemoryFill16(bytes.data() + offset, count, 0x12C5);
      for (size_t i = 0; i < bytes.size(); ++i) {
        const bool inside = i >= offset && i < offset + count * 2;
        // Parity is taken from the start of the fill, not from i: with offset 1 and count 2, bytes
        // 1 to 4 are C5 12 C5 12.
        const uint8_t want = !inside ? 0xAB : ((i - offset) % 2 == 0 ? 0xC5 : 0x12);
        ASSERT_EQ(bytes[i], want) << "offset " << offset << " count " << count << " i " << i;
      }
    }
  }
}

TEST(MemoryCompare, DifferenceOfTheFirstUnequalBytesUnsigned) {
  struct Case {
    size_t length;
    size_t differAt;  // == length: equal
    uint8_t first, second;
    INTN expected;
  };
  // Bytes with the top bit set tell unsigned from signed: 0x01 against 0xFF must give 1 - 255 =
  // -254, where signed bytes would give 2.
  const Case cases[] = {
      {1, 0, 0x01, 0xFF, 1 - 255}, {1, 0, 0xFF, 0x01, 255 - 1}, {8, 7, 0x80, 0x7F, 1},   {9, 8, 0x10, 0x20, -16},
      {20, 13, 0x05, 0x04, 1},     {20, 20, 0, 0, 0},           {16, 3, 0x00, 0x01, -1},
  };
  for (const Case &c : cases) {
    // The eight spare bytes make index c.length valid for the unequal bytes stored there below.
    std::vector<uint8_t> a = Pattern(c.length + 8);
    std::vector<uint8_t> b = a;
    if (c.differAt < c.length) {
      a[c.differAt] = c.first;
      b[c.differAt] = c.second;
      // A later difference must not change the result.
      if (c.differAt + 1 < c.length) b[c.length - 1] ^= 0xFF;
    }
    a[c.length] = 1;  // past the length: never compared
    b[c.length] = 2;
    EXPECT_EQ(MemoryCompare(a.data(), b.data(), c.length), c.expected) << "length " << c.length;
    // The same at an unaligned start.
    std::vector<uint8_t> a2(1), b2(3);
    // One lead byte here and three in b2 put the two operands at different offsets from their
    // buffers' starts.
    a2.insert(a2.end(), a.begin(), a.end());
    b2.insert(b2.end(), b.begin(), b.end());
    EXPECT_EQ(MemoryCompare(a2.data() + 1, b2.data() + 3, c.length), c.expected) << "length " << c.length;
  }
}

TEST(MemoryCompare, ReadsNothingForZeroLengthOrSamePointer) {
  EXPECT_EQ(MemoryCompare(Unreadable<uint8_t>(), nullptr, 0), 0);
  EXPECT_EQ(MemoryCompare(Unreadable<uint8_t>(), Unreadable<uint8_t>(), 100), 0);
}

TEST(GuidEquals, AllSixteenBytesCount) {
  const EFI_GUID a = {0x0379BE4E, 0xD706, 0x437D, {0xB0, 0x37, 0xED, 0xB8, 0x2F, 0xB7, 0x72, 0xA4}};
  EFI_GUID b = a;
  EXPECT_TRUE(GuidEquals(&a, &b));
  b.Data1 ^= 1;
  EXPECT_FALSE(GuidEquals(&a, &b));
  // Restoring b leaves the last byte as the only difference, so the next check cannot pass because
  // of Data1.
  b = a;
  b.Data4[7] ^= 0x80;
  EXPECT_FALSE(GuidEquals(&a, &b));
  // GUIDs inside byte-packed records need not be aligned.
  uint8_t packed[17];
  std::memcpy(packed + 1, &a, sizeof a);
  EXPECT_TRUE(GuidEquals(reinterpret_cast<const EFI_GUID *>(packed + 1), &a));
}

}  // namespace
