// Validation: built images are accepted; one corrupted field is refused with the check
// that names it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "pcd-format/pcd-validation.h"
#include "pcd-image-fixture.h"
#include "tools/vesk/pcd-image-builder.h"
#include "tools/vesk/pcd-image-dump.h"

using namespace vesk::test;
using namespace vesk::pcd;

namespace {

// A built image and ways to find its parts.
struct Image {
  std::vector<uint8_t> Data;
  bool IsPei = false;
  uint32_t TokenBase = 0;

  DatabaseHeader Header() const { return ReadDatabaseHeader(Data.data()); }
  uint64_t Storage() const { return PcdDatabaseStorageSize(Data.data()); }
  uint32_t EntryIndex(const std::string &name) {
    for (uint32_t i = 0; i < Header().TokenListCount; ++i) {
      const CHAR8 *space, *token;
      if (TokenNamesAt(Data.data(), i, &space, &token) && name == token) return i;
    }
    ADD_FAILURE() << "no token " << name;
    return 0;
  }
  uint32_t EntryAt(uint32_t i) { return TokenEntryAt(Data.data(), i); }
  uint32_t Item(const std::string &name) { return TokenItemOffset(EntryAt(EntryIndex(name))); }
  void SetEntry(const std::string &name, uint32_t entry) {
    StoreLe32(Data.data() + Header().TokenListOffset + 4 * EntryIndex(name), entry);
  }
  void Put16(uint64_t at, uint16_t v) { StoreLe16(Data.data() + at, v); }
  void Put32(uint64_t at, uint32_t v) { StoreLe32(Data.data() + at, v); }
  void Put64(uint64_t at, uint64_t v) { StoreLe64(Data.data() + at, v); }
  // The first patch block of the image (DXE or full PEI).
  uint64_t FirstBlock() const { return AlignUpToPatchBlock(Header().ImageSize); }
  uint64_t LastBlock() const {
    uint64_t at = FirstBlock();
    for (;;) {
      uint64_t next = AlignUpToPatchBlock(at + LoadLe32(Data.data() + at + 16));
      if (next >= Data.size()) return at;
      at = next;
    }
  }
  // Offset of the terminator of token entryIndex's name.
  uint64_t NameTerminator(uint32_t entryIndex) {
    const CHAR8 *space, *token;
    TokenNamesAt(Data.data(), entryIndex, &space, &token);
    return static_cast<uint64_t>(reinterpret_cast<const uint8_t *>(token) - Data.data()) + std::strlen(token);
  }
  uint64_t PoolIndexOf(uint64_t offset) const { return offset - Header().StringPoolOffset; }
};

struct Built {
  Image PeiLive, PeiFull, Dxe;
};

Built BuildEveryKind() {
  PcdBuildOutput out = BuildPcdImages(EveryKindDescription());
  Built b;
  b.PeiLive = {out.PeiDatabase, true, 0};
  b.PeiFull = {out.PeiFullImage, false, 0};
  b.Dxe = {out.DxeImage, false, static_cast<uint32_t>(EveryKindDescription().Pei.Tokens.size())};
  return b;
}

// The failed check; for an image whose chain is sound but one of whose blocks was
// dropped, the reason it was dropped (and *droppedAt the block's offset).
PcdValidationResult ValidateDatabase(const Image &image, uint64_t *droppedAt = nullptr) {
  PcdValidationResult r{};
  EFI_STATUS s = ValidatePcdDatabase(image.Data.data(), image.Data.size(), image.IsPei, image.TokenBase,
                                     &vesk::pcd::kHeapValidationScratch, &r);
  EXPECT_EQ(s == EFI_SUCCESS, r.Check == PcdCheckPassed) << PcdValidationCheckName(r.Check);
  if (!EFI_ERROR(s) && !image.IsPei) {
    std::vector<uint8_t> copy = image.Data;
    PcdValidationResult reason{};
    PcdDroppedBlocks dropped{&reason, 1, 0};
    s = ValidatePcdSkuPatches(copy.data(), copy.size(), image.Data.data(), FALSE, &vesk::pcd::kHeapValidationScratch,
                              &r, &dropped);
    if (EFI_ERROR(s)) EXPECT_EQ(s, EFI_VOLUME_CORRUPTED);
    if (!EFI_ERROR(s) && dropped.Count != 0) {
      // A dropped block is made one for the default SKU, which is never applied.
      EXPECT_EQ(LoadLe64(copy.data() + reason.Index), 0u);
      if (droppedAt != nullptr) *droppedAt = reason.Index;
      return reason;
    }
  }
  return r;
}

TEST(PcdValidation, AcceptsBuiltImages) {
  Built b = BuildEveryKind();
  for (Image *image : {&b.PeiLive, &b.PeiFull, &b.Dxe}) {
    EXPECT_EQ(ValidateDatabase(*image).Check, PcdCheckPassed) << PcdValidationCheckName(ValidateDatabase(*image).Check);
  }
  // The full PEI image's chain goes into the live PEI database.
  PcdValidationResult r{};
  EXPECT_EQ(ValidatePcdSkuPatches(b.PeiFull.Data.data(), b.PeiFull.Data.size(), b.PeiLive.Data.data(), TRUE,
                                  &vesk::pcd::kHeapValidationScratch, &r, nullptr),
            EFI_SUCCESS);

  PcdBuildOutput sample = BuildPcdImages(ReadPcdDescriptionFile(SampleDescriptionPath()));
  uint32_t p = PcdTokenCount(sample.PeiDatabase.data());
  EXPECT_EQ(ValidateDatabase({sample.PeiDatabase, true, 0}).Check, PcdCheckPassed);
  EXPECT_EQ(ValidateDatabase({sample.PeiFullImage, false, 0}).Check, PcdCheckPassed);
  EXPECT_EQ(ValidateDatabase({sample.DxeImage, false, p}).Check, PcdCheckPassed);
}

TEST(PcdValidation, NeverLooksAtTheProducersHeaderBytes) {
  Built b = BuildEveryKind();
  for (Image *image : {&b.PeiLive, &b.Dxe}) {
    for (size_t at = 0; at < 20; ++at) image->Data[at] = 0xA5;
    for (size_t at = 32; at < 36; ++at) image->Data[at] = 0xA5;
    for (size_t at = 74; at < 80; ++at) image->Data[at] = 0xA5;
    EXPECT_EQ(ValidateDatabase(*image).Check, PcdCheckPassed);
  }
}

TEST(PcdValidation, EmptyHeaders) {
  // The empty PEI database the driver uses without a hand-off is valid; a DXE image must
  // cover its own header, since the driver copies only ImageSize bytes of it.
  std::vector<uint8_t> zero(PCD_DATABASE_HEADER_SIZE, 0);
  EXPECT_EQ(ValidateDatabase({zero, true, 0}).Check, PcdCheckPassed);
  EXPECT_EQ(ValidateDatabase({zero, false, 0}).Check, PcdCheckImageSizeBelowHeader);
}

TEST(PcdValidation, RefusesMissingPointers) {
  std::vector<uint8_t> db(PCD_DATABASE_HEADER_SIZE, 0);
  const PcdValidationScratch *scratch = &vesk::pcd::kHeapValidationScratch;
  PcdValidationResult r{};
  EXPECT_EQ(ValidatePcdDatabase(nullptr, 80, TRUE, 0, scratch, &r), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ValidatePcdDatabase(db.data(), 80, TRUE, 0, nullptr, &r), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ValidatePcdDatabase(db.data(), 80, TRUE, 0, scratch, nullptr), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> image = db;
  struct Case {
    UINT8 *image;
    const UINT8 *database;
    const PcdValidationScratch *scratch;
    PcdValidationResult *result;
  } cases[] = {{nullptr, db.data(), scratch, &r},
               {image.data(), nullptr, scratch, &r},
               {image.data(), db.data(), nullptr, &r},
               {image.data(), db.data(), scratch, nullptr}};
  for (const Case &c : cases) {
    EXPECT_EQ(ValidatePcdSkuPatches(c.image, image.size(), c.database, TRUE, c.scratch, c.result, nullptr),
              EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(image, db);
}

TEST(PcdValidation, EveryCheckHasItsOwnName) {
  // Tools and the dump show these names; a check added without one would read as
  // "unknown check", and two checks sharing a name could not be told apart.
  std::set<std::string> names;
  for (UINT32 check = PcdCheckPassed; check < PcdCheckCount; ++check) {
    std::string name = PcdValidationCheckName(check);
    EXPECT_NE(name, "unknown check") << "check " << check;
    EXPECT_TRUE(names.insert(name).second) << "check " << check << " repeats '" << name << "'";
  }
  EXPECT_STREQ(PcdValidationCheckName(PcdCheckCount), "unknown check");
  EXPECT_STREQ(PcdValidationCheckName(0xFFFFFFFFu), "unknown check");
}

struct Corruption {
  const char *Name;
  Image Built::*Target;
  std::function<void(Image &)> Corrupt;
  PcdValidationCheck Expected;
};

void PrintTo(const Corruption &c, std::ostream *out) { *out << c.Name; }

class PcdValidationRefuses : public ::testing::TestWithParam<Corruption> {};

TEST_P(PcdValidationRefuses, NamesTheFailedCheck) {
  Built b = BuildEveryKind();
  Image &image = b.*(GetParam().Target);
  GetParam().Corrupt(image);
  PcdValidationResult r = ValidateDatabase(image);
  EXPECT_EQ(r.Check, GetParam().Expected) << "got '" << PcdValidationCheckName(r.Check) << "', expected '"
                                          << PcdValidationCheckName(GetParam().Expected) << "'";
}

constexpr size_t kImageSize = offsetof(DatabaseHeader, ImageSize);
const EFI_GUID kVendorForImage = TestGuid(0x91);
constexpr size_t kZeroFill = offsetof(DatabaseHeader, ZeroFillSize);

uint32_t Patch(uint64_t offset, uint8_t value) { return static_cast<uint32_t>(offset) | (uint32_t(value) << 24); }

// Replaces the first patch of the image's first block.
void SetFirstPatch(Image &i, uint32_t patch) { i.Put32(i.FirstBlock() + SKU_PATCH_BLOCK_HEAD_SIZE, patch); }

const Corruption kCorruptions[] = {
    {"Truncated", &Built::Dxe, [](Image &i) { i.Data.resize(79); }, PcdCheckHeaderTruncated},
    {"ImageSizeBeyondImage", &Built::Dxe, [](Image &i) { i.Put32(kImageSize, uint32_t(i.Data.size() + 1)); },
     PcdCheckImageSizeBeyondImage},
    {"ImageSizeBelowHeader", &Built::Dxe, [](Image &i) { i.Put32(kImageSize, 72); }, PcdCheckImageSizeBelowHeader},
    {"StorageOverflow", &Built::Dxe, [](Image &i) { i.Put32(kZeroFill, 0xFFFFFFF0u); }, PcdCheckStorageSizeOverflow},
    {"PeiZeroFillMissing", &Built::PeiLive, [](Image &i) { i.Data.resize(i.Data.size() - 8); },
     PcdCheckZeroFillBeyondHandOff},
    {"TokenTableOutside", &Built::Dxe,
     [](Image &i) { i.Put32(offsetof(DatabaseHeader, TokenListOffset), uint32_t(i.Storage() - 4)); },
     PcdCheckTokenTable},
    {"TokenCountTooLarge", &Built::PeiLive, [](Image &i) { i.Put16(offsetof(DatabaseHeader, TokenListCount), 0xFFFF); },
     PcdCheckTokenTable},
    {"GuidTableOutside", &Built::Dxe,
     [](Image &i) { i.Put32(offsetof(DatabaseHeader, GuidListOffset), uint32_t(i.Storage() - 8)); }, PcdCheckGuidTable},
    {"MapCountAboveTokens", &Built::Dxe,
     [](Image &i) { i.Put16(offsetof(DatabaseHeader, GuidMapCount), uint16_t(i.Header().TokenListCount + 1)); },
     PcdCheckGuidMapCount},
    {"MapOutside", &Built::PeiLive,
     [](Image &i) { i.Put32(offsetof(DatabaseHeader, GuidMapOffset), uint32_t(i.Storage())); }, PcdCheckGuidMapTable},
    {"MapGuidIndex", &Built::Dxe, [](Image &i) { i.Put16(i.Header().GuidMapOffset + 6, i.Header().GuidListCount); },
     PcdCheckGuidMapGuidIndex},
    {"MapLocalTokenOfPei", &Built::Dxe, [](Image &i) { i.Put16(i.Header().GuidMapOffset + 4, uint16_t(i.TokenBase)); },
     PcdCheckGuidMapLocalToken},
    {"MapLocalTokenBeyond", &Built::PeiLive,
     [](Image &i) { i.Put16(i.Header().GuidMapOffset + 4, uint16_t(i.Header().TokenListCount + 1)); },
     PcdCheckGuidMapLocalToken},
    {"SizeTableOutside", &Built::Dxe,
     [](Image &i) { i.Put32(offsetof(DatabaseHeader, SizeListOffset), uint32_t(i.Storage() - 2)); }, PcdCheckSizeTable},
    {"CurrentSizeAboveMaximum", &Built::Dxe,
     [](Image &i) {
       i.Put16(i.Header().SizeListOffset + 2, uint16_t(LoadLe16(i.Data.data() + i.Header().SizeListOffset) + 1));
     },
     PcdCheckPointerCurrentSize},
    {"SkuListOutside", &Built::Dxe,
     [](Image &i) { i.Put32(offsetof(DatabaseHeader, SkuListOffset), uint32_t(i.Storage() - 4)); }, PcdCheckSkuList},
    {"SkuCountTooLarge", &Built::Dxe, [](Image &i) { i.Put64(i.Header().SkuListOffset, 1ull << 40); }, PcdCheckSkuList},
    {"StringPoolOutside", &Built::Dxe,
     [](Image &i) { i.Put32(offsetof(DatabaseHeader, StringPoolOffset), uint32_t(i.Storage() + 1)); },
     PcdCheckStringPool},
    {"NameTableOutside", &Built::PeiLive,
     [](Image &i) { i.Put32(offsetof(DatabaseHeader, NameListOffset), uint32_t(i.Storage() - 8)); }, PcdCheckNameTable},
    {"NameIndexOutside", &Built::Dxe, [](Image &i) { i.Put32(i.Header().NameListOffset + 4, 0xFFFFFF00u); },
     PcdCheckNameString},
    {"PlainItemOutside", &Built::Dxe,
     [](Image &i) {
       i.SetEntry("DxeByte", (i.EntryAt(i.EntryIndex("DxeByte")) & ~TOKEN_ITEM_OFFSET_MASK) | uint32_t(i.Storage()));
     },
     PcdCheckItem},
    {"PointerValueRunsOut", &Built::Dxe,
     [](Image &i) {
       i.SetEntry("DxeBlob",
                  (i.EntryAt(i.EntryIndex("DxeBlob")) & ~TOKEN_ITEM_OFFSET_MASK) | uint32_t(i.Storage() - 2));
     },
     PcdCheckItem},
    {"StringIndexOutside", &Built::PeiLive, [](Image &i) { i.Put32(i.Item("PeiText"), 0x7FFFFFFF); },
     PcdCheckStringValue},
    {"VariableNameOutside", &Built::Dxe, [](Image &i) { i.Put32(i.Item("DxeVarWord"), 0x10000000); },
     PcdCheckVariableName},
    {"VariableNameTerminatorDoesNotFit", &Built::Dxe,
     // One byte before the end of the storage: no UTF-16 terminator fits after it.
     [](Image &i) { i.Put32(i.Item("DxeVarWord"), uint32_t(i.Storage() - 1 - i.Header().StringPoolOffset)); },
     PcdCheckVariableName},
    {"VariableGuidIndex", &Built::Dxe, [](Image &i) { i.Put16(i.Item("DxeVarLocked") + 8, i.Header().GuidListCount); },
     PcdCheckVariableGuidIndex},
    {"VariableDefaultOutside", &Built::Dxe,
     [](Image &i) { i.Put32(i.Item("DxeVarWord") + 4, uint32_t(i.Storage() - 1)); }, PcdCheckVariableDefault},
    {"PooledDefaultSlotOutside", &Built::Dxe,
     // The slot that holds the pooled default's index lies past the storage.
     [](Image &i) { i.Put32(i.Item("DxeVarPooled") + 4, uint32_t(i.Storage() - 2)); }, PcdCheckVariableDefault},
    {"PooledDefaultIndexOutside", &Built::Dxe,
     [](Image &i) { i.Put32(LoadLe32(i.Data.data() + i.Item("DxeVarPooled") + 4), 0xFFFFFF00u); },
     PcdCheckVariableDefault},
    {"ValueOnTokenTable", &Built::Dxe,
     [](Image &i) {
       i.SetEntry("DxeByte",
                  (i.EntryAt(i.EntryIndex("DxeByte")) & ~TOKEN_ITEM_OFFSET_MASK) | i.Header().TokenListOffset);
     },
     PcdCheckValueOverlapsTables},
    {"ValueOnHeaderCounts", &Built::PeiLive,
     [](Image &i) { i.SetEntry("PeiWord", (i.EntryAt(i.EntryIndex("PeiWord")) & ~TOKEN_ITEM_OFFSET_MASK) | 68); },
     PcdCheckValueOverlapsTables},
    // A value that a write or a variable read may change must not hold an index the driver
    // follows, nor the terminator of a string it scans.
    {"ValueOnStringIndex", &Built::PeiLive,
     [](Image &i) {
       i.SetEntry("PeiWord", (i.EntryAt(i.EntryIndex("PeiWord")) & ~TOKEN_ITEM_OFFSET_MASK) | i.Item("PeiText"));
     },
     PcdCheckValueOverlapsIndices},
    {"ValueOnBindingGuidIndex", &Built::Dxe,
     [](Image &i) {
       i.SetEntry("DxeByte",
                  (i.EntryAt(i.EntryIndex("DxeByte")) & ~TOKEN_ITEM_OFFSET_MASK) | (i.Item("DxeVarWord") + 9));
     },
     PcdCheckValueOverlapsIndices},
    {"DefaultOnPooledDefaultIndex", &Built::Dxe,
     [](Image &i) { i.Put32(i.Item("DxeVarWord") + 4, LoadLe32(i.Data.data() + i.Item("DxeVarPooled") + 4)); },
     PcdCheckValueOverlapsIndices},
    {"StringValueOnNameTerminator", &Built::PeiLive,
     [](Image &i) {
       i.Put32(i.Item("PeiText"), uint32_t(i.PoolIndexOf(i.NameTerminator(i.EntryIndex("PeiWord")) - 3)));
     },
     PcdCheckValueOverlapsIndices},
    {"ValueOnVariableNameTerminator", &Built::Dxe,
     [](Image &i) {
       uint64_t name = i.Header().StringPoolOffset + LoadLe32(i.Data.data() + i.Item("DxeVarWord"));
       i.SetEntry("DxeByte",
                  (i.EntryAt(i.EntryIndex("DxeByte")) & ~TOKEN_ITEM_OFFSET_MASK) | uint32_t(name + 2 * 9 + 1));
     },
     PcdCheckValueOverlapsIndices},
    {"BindingOnActiveSku", &Built::Dxe,
     // Choosing a SKU would rewrite the binding's name and default indices.
     [](Image &i) {
       i.SetEntry("DxeVarWord", (i.EntryAt(i.EntryIndex("DxeVarWord")) & ~TOKEN_ITEM_OFFSET_MASK) |
                                    uint32_t(offsetof(DatabaseHeader, ActiveSku)));
     },
     PcdCheckWrittenHeaderOverlaps},
    {"BitThirtyOneKindChecksBinding", &Built::Dxe, [](Image &i) { i.SetEntry("DxeByte", 0xC1000000u | 0x000FFFF0u); },
     PcdCheckItem},
    {"PatchBlockLengthZero", &Built::Dxe, [](Image &i) { i.Put32(i.FirstBlock() + 16, 0); }, PcdCheckPatchBlockLength},
    {"PatchBlockPastImage", &Built::PeiFull, [](Image &i) { i.Put32(i.FirstBlock() + 16, uint32_t(i.Data.size())); },
     PcdCheckPatchBlockLength},
    {"LastPatchRunsPastImage", &Built::Dxe,
     // The last patch still starts before the block's end but its bytes leave the image.
     [](Image &i) {
       uint64_t last = i.LastBlock();
       uint32_t length = LoadLe32(i.Data.data() + last + 16) - 1;
       i.Put32(last + 16, length);
       i.Data.resize(last + length);
     },
     PcdCheckPatchBlockLength},
    {"PatchBlockHeadTruncated", &Built::Dxe,
     [](Image &i) { i.Data.resize(AlignUpToPatchBlock(i.Data.size()) + 12, 0); }, PcdCheckPatchBlockHead},
    {"PatchOutsideDatabase", &Built::Dxe, [](Image &i) { SetFirstPatch(i, Patch(i.Storage(), 1)); },
     PcdCheckPatchOffset},
    {"PatchOnTokenTable", &Built::Dxe, [](Image &i) { SetFirstPatch(i, Patch(i.Header().TokenListOffset + 1, 1)); },
     PcdCheckPatchStructure},
    {"PatchOnMaximumSize", &Built::Dxe, [](Image &i) { SetFirstPatch(i, Patch(i.Header().SizeListOffset, 0xFF)); },
     PcdCheckPatchStructure},
    {"PatchOnBindingNameIndex", &Built::Dxe, [](Image &i) { SetFirstPatch(i, Patch(i.Item("DxeVarWord") + 1, 0x40)); },
     PcdCheckPatchStructure},
    {"PatchOnStringIndex", &Built::PeiFull, [](Image &i) { SetFirstPatch(i, Patch(i.Item("PeiText"), 0x40)); },
     PcdCheckPatchStructure},
    {"PatchOnImageSize", &Built::Dxe, [](Image &i) { SetFirstPatch(i, Patch(offsetof(DatabaseHeader, ImageSize), 1)); },
     PcdCheckPatchStructure},
    {"PatchOnGuidMap", &Built::Dxe, [](Image &i) { SetFirstPatch(i, Patch(i.Header().GuidMapOffset + 4, 1)); },
     PcdCheckPatchStructure},
    {"PatchOnSkuList", &Built::Dxe, [](Image &i) { SetFirstPatch(i, Patch(i.Header().SkuListOffset, 0x20)); },
     PcdCheckPatchStructure},
    {"PatchOnNameTable", &Built::Dxe, [](Image &i) { SetFirstPatch(i, Patch(i.Header().NameListOffset + 5, 0x7F)); },
     PcdCheckPatchStructure},
    {"PatchOnHeaderOffsets", &Built::PeiFull,
     [](Image &i) { SetFirstPatch(i, Patch(offsetof(DatabaseHeader, GuidListOffset), 9)); }, PcdCheckPatchStructure},
};

INSTANTIATE_TEST_SUITE_P(Table, PcdValidationRefuses, ::testing::ValuesIn(kCorruptions),
                         [](const ::testing::TestParamInfo<Corruption> &info) { return info.param.Name; });

// A DXE image of 144 bytes with one variable-backed pointer token. Its pointer-size entry
// lies at sizeTable; at 88 its CurrentSize word is the upper half of the binding's name
// index, so one pointer set of size 1 would move the name 64 KiB past the pool.
std::vector<uint8_t> VariablePointerImage(uint32_t sizeTable, uint32_t tokenTable = 80) {
  Bytes b(144);
  b.Put32(offsetof(DatabaseHeader, ImageSize), 144);
  b.Put32(offsetof(DatabaseHeader, ZeroFillSize), 16);
  b.Put32(offsetof(DatabaseHeader, TokenListOffset), tokenTable);
  b.Put32(offsetof(DatabaseHeader, GuidListOffset), 112);
  b.Put32(offsetof(DatabaseHeader, StringPoolOffset), 128);
  b.Put32(offsetof(DatabaseHeader, SizeListOffset), sizeTable);
  b.Put32(offsetof(DatabaseHeader, SkuListOffset), 152);  // zero-filled: no SKUs
  b.Put16(offsetof(DatabaseHeader, TokenListCount), 1);
  b.Put16(offsetof(DatabaseHeader, GuidListCount), 1);
  b.Put32(tokenTable, TOKEN_STORAGE_VARIABLE | 88);  // size code 0: a pointer token
  b.Put32(88, 16);                                   // name at pool + 16: "" in the zero fill
  b.Put32(92, 128);                                  // default buffer: 16 bytes of the pool
  b.Put16(sizeTable, 16);                            // MaximumSize (at 88, the name index's low half)
  std::memcpy(b.At(112), &kVendorForImage, sizeof(EFI_GUID));
  return b.Data;
}

TEST(PcdValidation, RunTimeWritesStayOffWhatTheChecksReliedOn) {
  PcdValidationResult r{};
  // The size table beside the binding: accepted.
  std::vector<uint8_t> sound = VariablePointerImage(106);
  EXPECT_EQ(ValidateDatabase({sound, false, 0}).Check, PcdCheckPassed);
  // On the binding: a pointer set rewrites the name index.
  std::vector<uint8_t> hole = VariablePointerImage(88);
  ASSERT_EQ(hole.size(), 144u);
  EXPECT_EQ(ValidatePcdDatabase(hole.data(), hole.size(), FALSE, 0, &vesk::pcd::kHeapValidationScratch, &r),
            EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(r.Check, PcdCheckSizeWordOverlaps) << PcdValidationCheckName(r.Check);
  EXPECT_EQ(r.Offset, 90u);
  EXPECT_FALSE(DumpPcdImage(hole, DumpKind::Dxe).Valid);
  // The token table on the header's ActiveSku, which choosing a SKU rewrites.
  std::vector<uint8_t> onSku = VariablePointerImage(106, 24);
  EXPECT_EQ(ValidateDatabase({onSku, false, 0}).Check, PcdCheckWrittenHeaderOverlaps);
  // A PEI database's ActiveSku is never written.
  std::vector<uint8_t> peiOnSku = onSku;
  peiOnSku.resize(160, 0);
  EXPECT_EQ(ValidateDatabase({peiOnSku, true, 0}).Check, PcdCheckPassed);
}

TEST(PcdValidation, UnsafePatchBlockIsDroppedAndTheOthersKept) {
  Built b = BuildEveryKind();
  Image &dxe = b.Dxe;
  uint64_t first = dxe.FirstBlock();
  uint64_t last = dxe.LastBlock();
  ASSERT_NE(first, last);
  uint64_t lastSku = LoadLe64(dxe.Data.data() + last);
  SetFirstPatch(dxe, Patch(dxe.Header().TokenListOffset + 1, 1));
  std::vector<uint8_t> copy = dxe.Data;
  PcdValidationResult reasons[4] = {};
  PcdDroppedBlocks dropped{reasons, 4, 0};
  PcdValidationResult r{};
  ASSERT_EQ(ValidatePcdSkuPatches(copy.data(), copy.size(), dxe.Data.data(), FALSE, &vesk::pcd::kHeapValidationScratch,
                                  &r, &dropped),
            EFI_SUCCESS);
  ASSERT_EQ(dropped.Count, 1u);
  EXPECT_EQ(reasons[0].Check, PcdCheckPatchStructure);
  EXPECT_EQ(reasons[0].Index, first);
  EXPECT_EQ(reasons[0].Offset, first + SKU_PATCH_BLOCK_HEAD_SIZE);
  // The dropped block produces the default SKU, which is never applied; the rest of the
  // image is as it was.
  EXPECT_EQ(LoadLe64(copy.data() + first), 0u);
  StoreLe64(copy.data() + first, LoadLe64(dxe.Data.data() + first));
  EXPECT_EQ(copy, dxe.Data);
  EXPECT_EQ(LoadLe64(copy.data() + last), lastSku);

  // The dump shows the block as it is, and why it cannot be chosen.
  DumpResult dump = DumpPcdImage(dxe.Data, DumpKind::Dxe, dxe.TokenBase);
  ASSERT_TRUE(dump.Valid) << dump.Error;
  const auto &block = dump.Json["patch_blocks"][0];
  EXPECT_EQ(block["target_sku"], LoadLe64(dxe.Data.data() + first));
  EXPECT_EQ(block["dropped"]["check"], PcdValidationCheckName(PcdCheckPatchStructure));
  EXPECT_FALSE(dump.Json["patch_blocks"][1].contains("dropped"));
  EXPECT_NE(FormatPcdDump(dump.Json).find("dropped: SKU patch on the database's tables or indices"), std::string::npos);
}

TEST(PcdValidation, PatchesThatMayBeWrittenAreAccepted) {
  Built b = BuildEveryKind();
  // A CurrentSize byte, a value byte, and a block relative to another SKU whose patches go
  // nowhere (it is never applied).
  SetFirstPatch(b.Dxe, Patch(b.Dxe.Header().SizeListOffset + 2, 3));
  EXPECT_EQ(ValidateDatabase(b.Dxe).Check, PcdCheckPassed);
  SetFirstPatch(b.Dxe, Patch(b.Dxe.Item("DxeByte"), 0x7E));
  EXPECT_EQ(ValidateDatabase(b.Dxe).Check, PcdCheckPassed);
  b.Dxe.Put64(b.Dxe.FirstBlock() + 8, 5);
  SetFirstPatch(b.Dxe, Patch(0xFFFFFF, 1));
  EXPECT_EQ(ValidateDatabase(b.Dxe).Check, PcdCheckPassed);
  // The patch walk takes every patch that starts before the block's end, so a block
  // whose length is not a whole number of patches is sound while its last patch lies in
  // the image (here in the alignment gap before the next block).
  Built partial = BuildEveryKind();
  uint64_t first = partial.Dxe.FirstBlock();
  partial.Dxe.Put32(first + 16, LoadLe32(partial.Dxe.Data.data() + first + 16) - 1);
  EXPECT_EQ(ValidateDatabase(partial.Dxe).Check, PcdCheckPassed);
  // An entry of an invalid kind without bit 31 is never read through its item.
  b.Dxe.SetEntry("DxeByte", 0x51000000u | 0x000FFFF0u);
  EXPECT_EQ(ValidateDatabase(b.Dxe).Check, PcdCheckPassed);
}

}  // namespace

// The fuzz target passes over databases of more than a thousand tokens, so the checks'
// sorted indices and slot counting are taken to a large database here: 60,000 tokens of
// fixed, pointer, zero-filled and string kinds, accepted whole, and the last plain value
// moved onto the size table still refused.
TEST(PcdValidation, LargeDatabase) {
  constexpr uint32_t kTokens = 60000;
  PcdDescription d;
  for (uint32_t i = 0; i < kTokens; ++i) {
    TokenDesc t;
    t.Where = "large token";
    switch (i % 4) {
      case 0:
        t.Value = {static_cast<uint8_t>(i), 0, 0, 0};
        break;
      case 1:
        t.Type = TokenType::Pointer;
        t.MaximumSize = 8;
        t.Value = std::vector<uint8_t>(1 + i % 8, static_cast<uint8_t>(i));
        break;
      case 2:
        t.Value = {0, 0, 0, 0};
        t.ZeroFill = true;
        break;
      default:
        t.Type = TokenType::Pointer;
        t.Kind = Storage::String;
        t.MaximumSize = 4;
        t.Value = {'a', 0, 0, 0};
        break;
    }
    d.Dxe.Tokens.push_back(std::move(t));
  }
  Image dxe{BuildPcdImages(d).DxeImage, false, 0};
  ASSERT_EQ(dxe.Header().TokenListCount, kTokens);
  EXPECT_EQ(ValidateDatabase(dxe).Check, PcdCheckPassed) << PcdValidationCheckName(ValidateDatabase(dxe).Check);

  // The last plain token's value moved onto the last pointer token's CurrentSize word,
  // which every pointer set rewrites.
  const uint32_t lastPlain = kTokens - 4;
  const uint64_t lastSizeWord = dxe.Header().SizeListOffset + 4ull * (kTokens / 2 - 1) + 2;
  const uint32_t entry = dxe.EntryAt(lastPlain);
  ASSERT_EQ(TokenStorageKind(entry), TOKEN_STORAGE_PLAIN);
  ASSERT_EQ(TokenSizeCode(entry), 4u);
  StoreLe32(dxe.Data.data() + dxe.Header().TokenListOffset + 4ull * lastPlain,
            (entry & ~TOKEN_ITEM_OFFSET_MASK) | static_cast<uint32_t>(lastSizeWord));
  PcdValidationResult r = ValidateDatabase(dxe);
  EXPECT_EQ(r.Check, PcdCheckValueOverlapsTables) << PcdValidationCheckName(r.Check);
  EXPECT_EQ(r.Index, lastPlain);
}
