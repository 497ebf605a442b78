/*
 * Tests building a HOB list, walking it and finding GUID HOBs in it, mostly on one sample list
 * whose layout is fixed by exact lengths and offsets. The builder produces a HobList, the walker
 * turns its bytes into views, and the lookup searches the same bytes. Malformed inputs are made by
 * damaging copies of that sample, so a change to the sample shifts the offsets used there and also
 * requires a new stored fuzz seed.
 */
#include "host/pi/hob-builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/doubles/test-files.h"
#include "uefi/hand-off.h"

namespace vesk::host {
namespace {

constexpr EFI_GUID kPcdHandoff = PCD_HANDOFF_HOB_GUID;
constexpr EFI_GUID kOther = HANDOFF_TABLE_GUID;

HobList Build(const HobListBuilder &b) {
  HobList list;
  EXPECT_EQ(b.Build(&list), EFI_SUCCESS);
  return list;
}

// The views point into the list's own buffer, so the list must outlive the returned vector.
std::vector<HobView> Walk(const HobList &list) {
  std::vector<HobView> hobs;
  EXPECT_EQ(WalkHobList(list.Start(), list.Size(), &hobs), EFI_SUCCESS);
  return hobs;
}

// The two kPcdHandoff entries stand on either side of a kOther entry, so an instance lookup has to
// skip a HOB that does not match. Their 5 and 1 data bytes need padding, while the 16 bytes of
// kOther do not.
HobListBuilder Sample() {
  HobListBuilder b;
  b.SetBootMode(BOOT_ASSUMING_NO_CONFIGURATION_CHANGES)
      .AddGuidHob(kPcdHandoff, std::vector<uint8_t>{1, 2, 3, 4, 5})
      .AddGuidHob(kOther, std::vector<uint8_t>(16, 0xAB))
      .AddGuidHob(kPcdHandoff, std::vector<uint8_t>{9})
      .AddFirmwareVolume(0x1000000, 0x20000)
      .AddCpu(48, 16);
  return b;
}

TEST(HobListBuilder, PhitFirstThenTheHobsThenTheEnd) {
  HobList list = Build(Sample());
  auto *start = static_cast<const uint8_t *>(list.Start());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(start) % 8, 0u);

  auto hobs = Walk(list);
  ASSERT_EQ(hobs.size(), 7u);
  const uint16_t types[] = {EFI_HOB_TYPE_HANDOFF,
                            EFI_HOB_TYPE_GUID_EXTENSION,
                            EFI_HOB_TYPE_GUID_EXTENSION,
                            EFI_HOB_TYPE_GUID_EXTENSION,
                            EFI_HOB_TYPE_FV,
                            EFI_HOB_TYPE_CPU,
                            EFI_HOB_TYPE_END_OF_HOB_LIST};
  // A GUID HOB is 24 bytes of header and name plus data, rounded up to 8: 24 + 5 = 29 becomes 32,
  // 24 + 16 stays 40, and 24 + 1 = 25 becomes 32.
  const uint16_t lengths[] = {56, 32, 40, 32, 24, 16, 8};
  // Running sum of the lengths, which proves the HOBs are packed without gaps. It ends at 208, the
  // size of the whole list.
  size_t offset = 0;
  for (size_t i = 0; i < hobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hobs[i].type, types[i]);
    EXPECT_EQ(hobs[i].length, lengths[i]);
    EXPECT_EQ(hobs[i].start, start + offset);
    offset += lengths[i];
  }
  EXPECT_EQ(list.Size(), offset);

  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, start, sizeof phit);
  const uint64_t base = reinterpret_cast<uintptr_t>(start);
  EXPECT_EQ(phit.Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  EXPECT_EQ(phit.BootMode, BOOT_ASSUMING_NO_CONFIGURATION_CHANGES);
  // The field holds the address of the end HOB itself, at offset 200, not the first byte after it.
  EXPECT_EQ(phit.EfiEndOfHobList, reinterpret_cast<uintptr_t>(hobs.back().start));
  EXPECT_EQ(phit.EfiMemoryBottom, base);
  EXPECT_EQ(phit.EfiMemoryTop, base + list.Size());
  // Equal bounds mean the list advertises no free memory.
  EXPECT_EQ(phit.EfiFreeMemoryBottom, phit.EfiFreeMemoryTop);

  // GUID HOB: name at 8, data at 24, padding to the 8-byte length reads zero.
  const uint8_t *g = hobs[1].start;
  EXPECT_EQ(std::memcmp(g + 8, &kPcdHandoff, 16), 0);
  EXPECT_EQ(std::memcmp(g + 24, "\x01\x02\x03\x04\x05\x00\x00\x00", 8), 0);

  EFI_HOB_FIRMWARE_VOLUME fv;
  std::memcpy(&fv, hobs[4].start, sizeof fv);
  EXPECT_EQ(fv.BaseAddress, 0x1000000u);
  EXPECT_EQ(fv.Length, 0x20000u);
  // The first byte after the 8-byte generic header is the CPU's memory address width, the first
  // argument to AddCpu.
  EXPECT_EQ(hobs[5].start[8], 48);
}

TEST(HobListBuilder, EmptyListIsPhitAndEnd) {
  HobList list = Build(HobListBuilder());
  auto hobs = Walk(list);
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[0].type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(hobs[1].type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // 56 bytes of PHIT plus 8 of end HOB.
  EXPECT_EQ(list.Size(), 64u);
}

// The PHIT stores absolute addresses into the buffer, so moving a HobList must hand over the same
// allocation rather than copy the bytes elsewhere.
TEST(HobListBuilder, BufferStaysPutWhenTheListMoves) {
  HobList list = Build(Sample());
  const void *published = list.Start();
  HobList moved = std::move(list);
  EXPECT_EQ(moved.Start(), published);
  std::vector<HobList> lists;
  lists.push_back(std::move(moved));
  // Growing the vector can relocate its elements, which moves the HobList once more.
  lists.emplace_back();
  EXPECT_EQ(lists[0].Start(), published);
}

TEST(HobListBuilder, GuidHobDataLimits) {
  HobList list;
  std::vector<uint8_t> largest(HobListBuilder::kMaxGuidHobData, 0x5A);
  ASSERT_EQ(HobListBuilder().AddGuidHob(kOther, largest).Build(&list), EFI_SUCCESS);
  auto hobs = Walk(list);
  ASSERT_EQ(hobs.size(), 3u);
  // The largest multiple of 8 that a 16-bit length can hold, reached with 0xFFE0 data bytes after
  // the 24-byte header. One byte more would round up to 0x10000 and no longer fit.
  EXPECT_EQ(hobs[1].length, 0xFFF8u);

  std::vector<uint8_t> tooLarge(HobListBuilder::kMaxGuidHobData + 1);
  EXPECT_EQ(HobListBuilder().AddGuidHob(kOther, tooLarge).Build(&list), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(HobListBuilder().Build(nullptr), EFI_INVALID_PARAMETER);

  ASSERT_EQ(HobListBuilder().AddGuidHob(kOther, nullptr, 0).Build(&list), EFI_SUCCESS);
  EXPECT_EQ(Walk(list)[1].length, 24u) << "a GUID HOB without data is just its header";
}

TEST(FindGuidHob, InstancesInListOrder) {
  HobList list = Build(Sample());
  const uint8_t *data = nullptr;
  size_t size = 0;
  ASSERT_EQ(FindGuidHob(list.Start(), list.Size(), kPcdHandoff, 0, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 8u) << "data size counts the padding, as HobLength - 24";
  EXPECT_EQ(data[0], 1);
  // Instances count only HOBs with the requested name, so index 1 is the third GUID HOB in the
  // list, and index 2 runs past the last match.
  ASSERT_EQ(FindGuidHob(list.Start(), list.Size(), kPcdHandoff, 1, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(data[0], 9);
  EXPECT_EQ(FindGuidHob(list.Start(), list.Size(), kPcdHandoff, 2, &data, &size), EFI_NOT_FOUND);
  ASSERT_EQ(FindGuidHob(list.Start(), list.Size(), kOther, 0, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 16u);
  const EFI_GUID missing = {1, 2, 3, {4}};
  EXPECT_EQ(FindGuidHob(list.Start(), list.Size(), missing, 0, &data, &size), EFI_NOT_FOUND);
}

// One way to damage the sample. The callback may edit the bytes or lower limit, the size passed to
// the walker; the vector itself keeps its full length.
struct BadList {
  const char *name;
  std::function<void(std::vector<uint8_t> &, size_t &limit)> corrupt;
};

// The length is the second 16-bit field of the generic header, 2 bytes after the HOB's start at
// offset at.
void SetLength(std::vector<uint8_t> &b, size_t at, uint16_t length) { std::memcpy(&b[at + 2], &length, 2); }

// Offsets in the sample list: PHIT 0, GUID 56, GUID 88, GUID 128, FV 160, CPU 184, end 200.
const BadList kBadLists[] = {
    {"zero length", [](auto &b, auto &) { SetLength(b, 88, 0); }},
    {"length below the generic header", [](auto &b, auto &) { SetLength(b, 184, 4); }},
    {"length not a multiple of 8", [](auto &b, auto &) { SetLength(b, 88, 44); }},
    {"GUID HOB shorter than its name", [](auto &b, auto &) { SetLength(b, 56, 16); }},
    {"PHIT shorter than its table", [](auto &b, auto &) { SetLength(b, 0, 48); }},
    {"length past the limit", [](auto &b, auto &) { SetLength(b, 184, 0xFFF8); }},
    {"no end HOB", [](auto &b, auto &) { b[200] = 0x06; }},
    {"limit cuts the end HOB", [](auto &, auto &limit) { limit -= 4; }},
    {"limit below one header", [](auto &, auto &limit) { limit = 7; }},
};

TEST(WalkHobList, MalformedListsAreRefused) {
  HobList list = Build(Sample());
  for (const auto &c : kBadLists) {
    SCOPED_TRACE(c.name);
    auto *start = static_cast<const uint8_t *>(list.Start());
    // A fresh copy for each case keeps one corruption from leaking into the next.
    std::vector<uint8_t> b(start, start + list.Size());
    size_t limit = b.size();
    c.corrupt(b, limit);
    // Starts with one placeholder element so that both clearing and appending on failure would
    // show in the size check.
    std::vector<HobView> hobs(1);
    EXPECT_EQ(WalkHobList(b.data(), limit, &hobs), EFI_INVALID_PARAMETER);
    EXPECT_EQ(hobs.size(), 1u) << "output untouched";
    const uint8_t *data;
    size_t size;
    // The kOther HOB at 88 precedes some of the damage, such as the bad CPU length at 184 or the
    // missing end HOB. The lookup must still fail, so it cannot return a match before the whole
    // list has been validated.
    EXPECT_EQ(FindGuidHob(b.data(), limit, kOther, 0, &data, &size), EFI_INVALID_PARAMETER);
  }
}

// The fuzz seed is the sample list; set VESK_REGENERATE_SEEDS=1 to rewrite it. Its
// PHIT holds this run's addresses, which the walker never follows, so only the HOB
// structure is compared.
TEST(WalkHobList, FuzzSeedIsTheSampleList) {
  auto path = std::filesystem::path(VESK_SOURCE_DIR) / "tests/host/pi/corpus/fuzz-hob-list/sample.hob";
  HobList list = Build(Sample());
  auto *start = static_cast<const uint8_t *>(list.Start());
  // Writing comes before reading, so a regenerating run compares against the seed it has just
  // stored.
  if (std::getenv("VESK_REGENERATE_SEEDS") != nullptr)
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(start), list.Size());
  std::vector<uint8_t> stored = vesk::test::ReadTestFile(path.string());
  // Must stop the test on a mismatch, since the memcmp below reads list.Size() - 56 bytes from
  // both buffers.
  ASSERT_EQ(stored.size(), list.Size());
  EXPECT_EQ(std::memcmp(stored.data() + 56, start + 56, list.Size() - 56), 0);
}

}  // namespace
}  // namespace vesk::host
