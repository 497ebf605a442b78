// Format-level accessors over hand-laid databases, where the offsets matter.
#include <gtest/gtest.h>

#include <cstring>

#include "pcd-format/pcd-validation.h"
#include "pcd-image-fixture.h"
#include "tools/vesk/pcd-image-dump.h"

using namespace vesk::test;

namespace {

constexpr uint32_t kPtr = 0;  // size code 0
constexpr uint32_t kU8 = 1u << 24;
constexpr uint32_t kU32 = 4u << 24;

PcdDatabaseSet SetOf(Bytes &pei, Bytes &dxe) {
  PcdDatabaseSet set{};
  set.PeiDatabase = pei.At(0);
  set.DxeDatabase = dxe.At(0);
  set.DxeImage = dxe.At(0);
  set.DxeImageSize = dxe.Data.size();
  return set;
}

TEST(PcdTypeOf, FollowsSizeCodeAndBooleanFlag) {
  struct Case {
    uint32_t sizeCode;
    bool flag;
    EFI_PCD_TYPE expected;
  } cases[] = {
      {0, false, EFI_PCD_TYPE_PTR}, {0, true, EFI_PCD_TYPE_PTR}, {1, false, EFI_PCD_TYPE_8},
      {1, true, EFI_PCD_TYPE_BOOL}, {2, false, EFI_PCD_TYPE_16}, {2, true, EFI_PCD_TYPE_16},
      {4, true, EFI_PCD_TYPE_32},   {8, false, EFI_PCD_TYPE_64}, {3, false, EFI_PCD_TYPE_8},
      {5, true, EFI_PCD_TYPE_8},    {7, false, EFI_PCD_TYPE_8},  {9, false, EFI_PCD_TYPE_8},
      {15, true, EFI_PCD_TYPE_8},
  };
  for (auto &c : cases) {
    uint32_t entry = (c.sizeCode << 24) | (c.flag ? TOKEN_BOOLEAN_FLAG : 0) | TOKEN_STORAGE_VARIABLE | 0x1234;
    EXPECT_EQ(PcdTypeOf(entry), c.expected) << "size code " << c.sizeCode << " flag " << c.flag;
  }
}

TEST(ItemAddress, UsesOnlyTheOffsetBits) {
  uint8_t base[4];
  EXPECT_EQ(ItemAddress(base, 0xFFFFFFFF) - base, 0x20EFFFFF);
  EXPECT_EQ(ItemAddress(base, TOKEN_STORAGE_STRING | kU32 | TOKEN_BOOLEAN_FLAG | 0x40) - base, 0x40);
}

TEST(FindTokenEntry, NumbersPeiFirstThenDxe) {
  Bytes pei = DatabaseWithEntries({kU8 | 0x100, kU8 | 0x101}, 0x200);
  Bytes dxe = DatabaseWithEntries({kU32 | 0x100, kU32 | 0x104, kU32 | 0x108}, 0x200);
  PcdDatabaseSet set = SetOf(pei, dxe);
  PcdTokenLocation at{};
  ASSERT_TRUE(FindTokenEntry(&set, 2, &at));
  EXPECT_EQ(at.Database, pei.At(0));
  EXPECT_EQ(at.Entry, kU8 | 0x101u);
  ASSERT_TRUE(FindTokenEntry(&set, 3, &at));
  EXPECT_EQ(at.Database, dxe.At(0));
  EXPECT_EQ(at.EntryIndex, 0u);
  ASSERT_TRUE(FindTokenEntry(&set, 5, &at));
  EXPECT_EQ(at.Entry, kU32 | 0x108u);
  EXPECT_FALSE(FindTokenEntry(&set, 0, &at));
  EXPECT_FALSE(FindTokenEntry(&set, 6, &at));

  // Without a PEI hand-off the DXE tokens are numbered from 1.
  Bytes empty(PCD_DATABASE_HEADER_SIZE);
  set.PeiDatabase = empty.At(0);
  ASSERT_TRUE(FindTokenEntry(&set, 1, &at));
  EXPECT_EQ(at.Database, dxe.At(0));
  EXPECT_EQ(TokenSize(&set, 1), 4u);
  EXPECT_EQ(TokenSize(&set, 4), 0u);
}

TEST(PointerSizeSlot, CountsPointerTokensBeforeTheEntry) {
  // Entries 0, 3 and 4 are pointer tokens, 1 and 2 are not: entry 4 uses size entry 2.
  Bytes empty(PCD_DATABASE_HEADER_SIZE);
  Bytes dxe = DatabaseWithEntries({kPtr | 0x180, kU8 | 0x190, kU32 | 0x194, kPtr | 0x1A0, kPtr | 0x1B0}, 0x200);
  dxe.Put32(offsetof(DatabaseHeader, SizeListOffset), 0x140);
  for (uint16_t k = 0; k < 3; ++k) {
    dxe.Put16(0x140 + 4 * k, static_cast<uint16_t>(16 + k));  // MaximumSize
    dxe.Put16(0x142 + 4 * k, static_cast<uint16_t>(10 + k));  // CurrentSize
  }
  PcdDatabaseSet set = SetOf(empty, dxe);
  EXPECT_EQ(PointerSizeSlot(&set, 5), dxe.At(0x140 + 8));
  EXPECT_EQ(PointerSizeSlot(&set, 1), dxe.At(0x140));
  EXPECT_EQ(PointerSizeSlot(&set, 2), nullptr);  // fixed-size token: no slot of its own
  UINTN size = 0, maximum = 0;
  ASSERT_TRUE(ReadPointerSize(&set, 5, &size, &maximum));
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(maximum, 18u);
  EXPECT_EQ(TokenSize(&set, 4), 11u);
  EXPECT_FALSE(ReadPointerSize(&set, 2, &size, &maximum));
}

TEST(PointerSize, WriteRulesAndMappedTokens) {
  Bytes empty(PCD_DATABASE_HEADER_SIZE);
  Bytes dxe = DatabaseWithEntries({kPtr | 0x180, kPtr | TOKEN_STORAGE_MAPPED | 0x190, kU32 | 0x194}, 0x200);
  dxe.Put32(offsetof(DatabaseHeader, SizeListOffset), 0x140);
  dxe.Put16(0x140, 16);
  dxe.Put16(0x142, 4);
  dxe.Put16(0x144, 8);
  dxe.Put16(0x146, 2);
  PcdDatabaseSet set = SetOf(empty, dxe);

  UINTN size = 20;
  EXPECT_FALSE(WritePointerSize(&set, 1, &size));
  EXPECT_EQ(size, 16u);  // the caller learns the maximum
  EXPECT_EQ(LoadLe16(dxe.At(0x142)), 4);
  size = 12;
  EXPECT_TRUE(WritePointerSize(&set, 1, &size));
  EXPECT_EQ(TokenSize(&set, 1), 12u);

  // A mapped value always has its full size and its size word never changes.
  EXPECT_EQ(TokenSize(&set, 2), 8u);
  size = 3;
  EXPECT_FALSE(WritePointerSize(&set, 2, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(LoadLe16(dxe.At(0x146)), 2);

  // A fixed-size token has no size entry: nothing is consulted or changed.
  size = 2;
  EXPECT_FALSE(WritePointerSize(&set, 3, &size));
  EXPECT_EQ(LoadLe16(dxe.At(0x142)), 12);
  EXPECT_EQ(LoadLe16(dxe.At(0x146)), 2);

  // A size word above the maximum (a SKU patch could write one) is never reported.
  dxe.Put16(0x142, 40);
  EXPECT_EQ(TokenSize(&set, 1), 16u);
}

TEST(FindGuidIndex, FirstEqualGuidWins) {
  Bytes db = DatabaseWithEntries({}, 0x100);
  db.Put32(offsetof(DatabaseHeader, GuidListOffset), 0x53);  // unaligned on purpose
  db.Put16(offsetof(DatabaseHeader, GuidListCount), 3);
  EFI_GUID a = TestGuid(1), b = TestGuid(2), c = TestGuid(3);
  std::memcpy(db.At(0x53), &a, 16);
  std::memcpy(db.At(0x63), &b, 16);
  std::memcpy(db.At(0x73), &b, 16);
  UINT16 index = 99;
  ASSERT_TRUE(FindGuidIndex(db.At(0), &b, &index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(FindGuidIndex(db.At(0), &c, &index));
}

TEST(FindGuidMapEntry, ScansGroupsThenTheTailAndNeverReadsPastTheMap) {
  // Every map ends flush against the end of its buffer, so a read past it is a read past
  // the allocation. Entries hold number 7 or 8 in space 0 or 1; the rest are number 0.
  struct Entry {
    uint32_t at, number;
    uint16_t space;
  };
  struct Case {
    const char *what;
    uint16_t count;
    std::vector<Entry> entries;
    uint32_t from;
    uint32_t expected;  // for (space 1, number 7); count when absent
  } cases[] = {
      {"in the first group", 16, {{3, 7, 1}}, 0, 3},
      {"number-only matches, no entry", 16, {{2, 7, 0}, {14, 7, 0}}, 0, 16},
      {"number-only match on the last but one entry, key last", 16, {{14, 7, 0}, {15, 7, 1}}, 0, 15},
      {"number-only match then the key in the next group", 32, {{5, 7, 0}, {20, 7, 1}}, 0, 20},
      {"key in the tail after a group", 19, {{1, 8, 1}, {18, 7, 1}}, 0, 18},
      {"a search from past an earlier key", 17, {{0, 7, 1}, {16, 7, 1}}, 1, 16},
      {"space 0 only", 16, {{15, 7, 0}}, 0, 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t map = PCD_DATABASE_HEADER_SIZE;
    Bytes db(map + c.count * sizeof(GuidMapEntry));
    db.Put32(offsetof(DatabaseHeader, GuidMapOffset), map);
    db.Put16(offsetof(DatabaseHeader, GuidMapCount), c.count);
    for (const Entry &e : c.entries) {
      db.Put32(map + e.at * sizeof(GuidMapEntry), e.number);
      db.Put16(map + e.at * sizeof(GuidMapEntry) + offsetof(GuidMapEntry, GuidIndex), e.space);
    }
    ASSERT_EQ(db.Data.size(), map + c.count * sizeof(GuidMapEntry));
    EXPECT_EQ(FindGuidMapEntry(db.At(0), c.from, 1, 7), c.expected);
  }
}

// A DXE database of ImageSize 90 with a one-byte token at 0x50..: patches write offsets
// 0x58.. of it.
struct PatchFixture : ::testing::Test {
  Bytes pei{PCD_DATABASE_HEADER_SIZE};
  Bytes dxeImage = DatabaseWithEntries({kU8 | 0x58}, 90);
  Bytes dxeDatabase{0};
  PcdDatabaseSet set{};

  void Finish() {
    dxeDatabase.Data.assign(dxeImage.Data.begin(), dxeImage.Data.begin() + 90);
    set.PeiDatabase = pei.At(0);
    set.DxeDatabase = dxeDatabase.At(0);
    set.DxeImage = dxeImage.At(0);
    set.DxeImageSize = dxeImage.Data.size();
  }
  static uint32_t Patch(uint32_t offset, uint8_t value) { return offset | (uint32_t(value) << 24); }
};

TEST_F(PatchFixture, ChainIsAlignedAndSkipsBlocksNotRelativeToDefault) {
  // ImageSize 90 aligns to 96; a 28-byte block there is followed by the next at 128.
  PutPatchBlock(dxeImage, 96, 5, 0, {Patch(0x58, 0x11), Patch(0x59, 0x22)});
  PutPatchBlock(dxeImage, 128, 6, 2, {Patch(0x58, 0x33)});  // right SKU, wrong base
  PutPatchBlock(dxeImage, 152, 6, 0, {Patch(0x58, 0x44)});
  Finish();
  EXPECT_EQ(ApplySkuPatches(&set, 6, FALSE), EFI_SUCCESS);
  EXPECT_EQ(dxeDatabase.Data[0x58], 0x44);
  EXPECT_EQ(ApplySkuPatches(&set, 5, FALSE), EFI_SUCCESS);
  EXPECT_EQ(dxeDatabase.Data[0x58], 0x11);
  EXPECT_EQ(dxeDatabase.Data[0x59], 0x22);
  EXPECT_EQ(ApplySkuPatches(&set, 9, FALSE), EFI_NOT_FOUND);
}

TEST_F(PatchFixture, EmptyBlockSucceedsWithoutWriting) {
  PutPatchBlock(dxeImage, 96, 5, 0, {});
  Finish();
  auto before = dxeDatabase.Data;
  EXPECT_EQ(ApplySkuPatches(&set, 5, FALSE), EFI_SUCCESS);
  EXPECT_EQ(dxeDatabase.Data, before);
}

TEST_F(PatchFixture, DxeImageWithoutBlocksAppliesEverySkuButPeiImageDoesNot) {
  dxeImage.Data.resize(96);  // ends exactly at ImageSize aligned up
  Finish();
  EXPECT_EQ(ApplySkuPatches(&set, 42, FALSE), EFI_SUCCESS);
  EXPECT_EQ(ApplySkuPatches(&set, 42, TRUE), EFI_SUCCESS);  // no full PEI image known

  // The same shape as the full PEI image: no SKU is found, and DXE stays untouched.
  Bytes peiFull = DatabaseWithEntries({kU8 | 0x58}, 90);
  peiFull.Data.resize(96);
  set.PeiDatabase = peiFull.At(0);
  set.PeiFullImage = peiFull.At(0);
  set.PeiFullImageSize = 96;
  EXPECT_EQ(ApplySkuPatches(&set, 42, TRUE), EFI_NOT_FOUND);
}

TEST_F(PatchFixture, DxeImageEndingRightAfterAnUnalignedDatabaseFindsNothing) {
  dxeImage.Data.resize(90);
  Finish();
  EXPECT_EQ(ApplySkuPatches(&set, 1, FALSE), EFI_NOT_FOUND);
}

TEST_F(PatchFixture, MissingPeiBlockLeavesDxeUntouched) {
  PutPatchBlock(dxeImage, 96, 5, 0, {Patch(0x58, 0x11)});
  Bytes peiLive = DatabaseWithEntries({kU8 | 0x50}, 88);
  Bytes peiFull = DatabaseWithEntries({kU8 | 0x50}, 88);
  PutPatchBlock(peiFull, 88, 5, 0, {Patch(0x50, 0x77)});
  PutPatchBlock(peiFull, 112, 8, 0, {});
  Finish();
  set.PeiDatabase = peiLive.At(0);
  set.PeiFullImage = peiFull.At(0);
  set.PeiFullImageSize = peiFull.Data.size();

  EXPECT_EQ(ApplySkuPatches(&set, 4, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(dxeDatabase.Data[0x58], 0);
  // PEI block of SKU 8 exists, its DXE block does not: the PEI patches stay written.
  EXPECT_EQ(ApplySkuPatches(&set, 8, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(ApplySkuPatches(&set, 5, TRUE), EFI_SUCCESS);
  EXPECT_EQ(peiLive.Data[0x50], 0x77);
  EXPECT_EQ(dxeDatabase.Data[0x58], 0x11);
}

TEST_F(PatchFixture, MalformedChainEndsTheWalk) {
  // A zero block length would make the walk stand still; a block running past the image
  // would read beyond it. Both end the walk, and nothing is written.
  PutPatchBlock(dxeImage, 96, 5, 0, {}, 0);
  dxeImage.Put32(96 + 16, 0);
  Finish();
  EXPECT_EQ(ApplySkuPatches(&set, 1, FALSE), EFI_NOT_FOUND);
  dxeImage.Put32(96 + 16, 400);
  Finish();
  EXPECT_EQ(ApplySkuPatches(&set, 5, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(dxeDatabase.Data[0x58], 0);
}

TEST_F(PatchFixture, HandOffPaddingAndPartialPatchesAreTolerated) {
  // A GUID HOB's length is a multiple of 8, so the full PEI image in the second HOB ends
  // with up to 7 zero bytes after its last block. A block whose length is not a whole
  // number of patches still takes the patch that starts before its end.
  Bytes peiLive = DatabaseWithEntries({kU8 | 0x58, kU8 | 0x59}, 92);
  Bytes peiFull = DatabaseWithEntries({kU8 | 0x58, kU8 | 0x59}, 92);
  PutPatchBlock(peiFull, 96, 5, 0, {Patch(0x58, 0x77), Patch(0x59, 0x78)});  // ends at 124
  PutPatchBlock(peiFull, 128, 6, 0, {Patch(0x59, 0x66)}, 22);                // ends at 150
  peiFull.Data.resize(152, 0);                                               // the HOB's padding
  PutPatchBlock(dxeImage, 96, 5, 0, {});
  PutPatchBlock(dxeImage, 120, 6, 0, {});
  Finish();
  set.PeiDatabase = peiLive.At(0);
  set.PeiFullImage = peiFull.At(0);
  set.PeiFullImageSize = peiFull.Data.size();

  PcdValidationResult r{};
  EXPECT_EQ(ValidatePcdDatabase(peiLive.At(0), peiLive.Data.size(), TRUE, 0, &vesk::pcd::kHeapValidationScratch, &r),
            EFI_SUCCESS);
  EXPECT_EQ(ValidatePcdSkuPatches(peiFull.At(0), peiFull.Data.size(), peiLive.At(0), TRUE,
                                  &vesk::pcd::kHeapValidationScratch, &r, nullptr),
            EFI_SUCCESS)
      << PcdValidationCheckName(r.Check) << " at " << r.Offset;
  EXPECT_EQ(ValidatePcdDatabase(dxeImage.At(0), dxeImage.Data.size(), FALSE, 2, &vesk::pcd::kHeapValidationScratch, &r),
            EFI_SUCCESS);
  EXPECT_EQ(ValidatePcdSkuPatches(dxeImage.At(0), dxeImage.Data.size(), dxeImage.At(0), FALSE,
                                  &vesk::pcd::kHeapValidationScratch, &r, nullptr),
            EFI_SUCCESS)
      << PcdValidationCheckName(r.Check) << " at " << r.Offset;

  EXPECT_EQ(ApplySkuPatches(&set, 6, TRUE), EFI_SUCCESS);
  EXPECT_EQ(peiLive.Data[0x59], 0x66);
  EXPECT_EQ(ApplySkuPatches(&set, 5, TRUE), EFI_SUCCESS);
  EXPECT_EQ(peiLive.Data[0x58], 0x77);
  EXPECT_EQ(peiLive.Data[0x59], 0x78);
  EXPECT_EQ(ApplySkuPatches(&set, 7, TRUE), EFI_NOT_FOUND);  // the padding is no block

  // A last patch that would run past the image's end is neither accepted nor applied.
  peiFull.Data.resize(150);
  set.PeiFullImageSize = 150;
  peiLive.Data[0x59] = 0;
  EXPECT_EQ(
      ValidatePcdSkuPatches(peiFull.At(0), 150, peiLive.At(0), TRUE, &vesk::pcd::kHeapValidationScratch, &r, nullptr),
      EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(r.Check, PcdCheckPatchBlockLength);
  EXPECT_EQ(ApplySkuPatches(&set, 6, TRUE), EFI_SUCCESS);
  EXPECT_EQ(peiLive.Data[0x59], 0);
}

}  // namespace
