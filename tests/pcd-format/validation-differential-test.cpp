// Validation against the one it replaced (reference-validation-fixture.cpp): on the fuzz
// corpus and on built images corrupted at random, both give the same verdict for the same
// reason (check, entry and offset), drop the same patch blocks and mark them alike.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "pcd-format/pcd-validation.h"
#include "pcd-image-fixture.h"
#include "tests/doubles/test-files.h"
#include "tests/pcd-format/reference-validation-fixture.h"
#include "tools/vesk/pcd-image-builder.h"
#include "tools/vesk/pcd-image-dump.h"

using namespace vesk::test;
using namespace vesk::pcd;

namespace {

const PcdValidationScratch *const kScratch = &vesk::pcd::kHeapValidationScratch;

struct Verdict {
  EFI_STATUS Status = EFI_SUCCESS;
  PcdValidationResult Result{};
  std::vector<PcdValidationResult> Dropped;
  std::vector<uint8_t> Marked;  // the patch image after validation
};

bool operator==(const PcdValidationResult &a, const PcdValidationResult &b) {
  return a.Check == b.Check && a.Index == b.Index && a.Offset == b.Offset;
}

std::string Describe(const Verdict &v) {
  return "status " + std::to_string(v.Status) + ", '" + PcdValidationCheckName(v.Result.Check) + "' entry " +
         std::to_string(v.Result.Index) + " offset " + std::to_string(v.Result.Offset) + ", " +
         std::to_string(v.Dropped.size()) + " dropped";
}

// One database and, when given, the patch chain that goes into it, validated as the driver
// does. Each is a copy in a block of exactly its size.
struct Case {
  std::vector<uint8_t> Database;
  bool IsPei = false;
  UINTN TokenBase = 0;
  std::vector<uint8_t> PatchImage;  // empty: no chain (a PEI database without its full image)
  bool SameBuffer = false;          // the DXE image: database and chain are one buffer
};

Verdict RunNew(const Case &c, bool combined) {
  Verdict v;
  std::vector<uint8_t> database = c.Database;
  v.Marked = c.SameBuffer ? database : c.PatchImage;
  std::vector<PcdValidationResult> reasons(64);
  PcdDroppedBlocks dropped{reasons.data(), reasons.size(), 0};
  UINT8 *patches = v.Marked.empty() ? nullptr : v.Marked.data();
  if (combined) {
    v.Status = ValidatePcdImage(database.data(), database.size(), c.IsPei, c.TokenBase, patches, v.Marked.size(),
                                kScratch, &v.Result, &dropped);
  } else {
    v.Status = ValidatePcdDatabase(database.data(), database.size(), c.IsPei, c.TokenBase, kScratch, &v.Result);
    if (!EFI_ERROR(v.Status) && patches != nullptr) {
      v.Status =
          ValidatePcdSkuPatches(patches, v.Marked.size(), database.data(), c.IsPei, kScratch, &v.Result, &dropped);
    }
  }
  reasons.resize(std::min<size_t>(dropped.Count, reasons.size()));
  v.Dropped = reasons;
  return v;
}

Verdict RunReference(const Case &c) {
  Verdict v;
  std::vector<uint8_t> database = c.Database;
  v.Marked = c.SameBuffer ? database : c.PatchImage;
  std::vector<PcdValidationResult> reasons(64);
  PcdDroppedBlocks dropped{reasons.data(), reasons.size(), 0};
  v.Status = reference::ReferenceValidatePcdDatabase(database.data(), database.size(), c.IsPei, c.TokenBase, kScratch,
                                                     &v.Result);
  if (!EFI_ERROR(v.Status) && !v.Marked.empty()) {
    v.Status = reference::ReferenceValidatePcdSkuPatches(v.Marked.data(), v.Marked.size(), database.data(), c.IsPei,
                                                         kScratch, &v.Result, &dropped);
  }
  reasons.resize(std::min<size_t>(dropped.Count, reasons.size()));
  v.Dropped = reasons;
  return v;
}

// Counts the refusals seen, so that a run that only ever accepts shows it.
struct Tally {
  size_t Cases = 0, Refused = 0, Dropped = 0;
};

void ExpectSameVerdict(const Case &c, const std::string &what, Tally *tally) {
  Verdict expected = RunReference(c);
  ++tally->Cases;
  if (EFI_ERROR(expected.Status)) ++tally->Refused;
  if (!expected.Dropped.empty()) ++tally->Dropped;
  for (bool combined : {false, true}) {
    Verdict got = RunNew(c, combined);
    bool same = got.Status == expected.Status && got.Result == expected.Result &&
                got.Dropped.size() == expected.Dropped.size() && got.Marked == expected.Marked;
    for (size_t k = 0; same && k < got.Dropped.size(); ++k) same = got.Dropped[k] == expected.Dropped[k];
    EXPECT_TRUE(same) << what << (combined ? " (combined)" : "") << ": got " << Describe(got) << ", the reference "
                      << Describe(expected);
  }
}

// The three cases of one input as the driver sees them: the live PEI database with its
// full image's chain, and the DXE image numbered after the PEI tokens.
void ExpectSameForInput(const std::vector<uint8_t> &pei, const std::vector<uint8_t> &peiFull,
                        const std::vector<uint8_t> &dxe, const std::string &what, Tally *tally) {
  UINTN tokenBase = PcdImpliedTokenBase(dxe.data(), dxe.size());
  if (!pei.empty()) {
    ExpectSameVerdict({pei, true, 0, peiFull, false}, what + " PEI", tally);
    if (pei.size() >= PCD_DATABASE_HEADER_SIZE) tokenBase = PcdTokenCount(pei.data());
  }
  ExpectSameVerdict({dxe, false, tokenBase, dxe, true}, what + " DXE", tally);
}

TEST(ValidationDifferential, FuzzCorpus) {
  std::filesystem::path corpus = std::filesystem::path(VESK_SOURCE_DIR) / "tests/pcd-format/corpus/fuzz-pcd-image";
  Tally tally;
  for (const auto &file : std::filesystem::directory_iterator(corpus)) {
    std::vector<uint8_t> data = ReadTestFile(file.path().string());
    // The fuzz target's layout: u16 PEI length, u16 full PEI length, then the three parts.
    if (data.size() < 4) continue;
    size_t peiLength = LoadLe16(data.data()), fullLength = LoadLe16(data.data() + 2);
    if (4 + peiLength + fullLength > data.size()) continue;
    auto part = [&](size_t from, size_t length) {
      return std::vector<uint8_t>(data.begin() + 4 + from, data.begin() + 4 + from + length);
    };
    ExpectSameForInput(part(0, peiLength), part(peiLength, fullLength),
                       part(peiLength + fullLength, data.size() - 4 - peiLength - fullLength),
                       file.path().filename().string(), &tally);
  }
  EXPECT_GT(tally.Cases, 300u);
  EXPECT_GT(tally.Refused, 50u);
}

// Corruptions that reach every check: random bytes anywhere, header fields pointed at
// other tables, string and binding indices moved into other strings (shared names,
// suffixes, missing terminators), and patches aimed at the tables and terminators.
void Corrupt(std::vector<uint8_t> &image, std::mt19937 &random, bool hasChain) {
  if (image.size() < PCD_DATABASE_HEADER_SIZE) return;
  DatabaseHeader h = ReadDatabaseHeader(image.data());
  auto pick = [&](uint64_t bound) { return bound == 0 ? 0 : static_cast<uint64_t>(random() % bound); };
  auto put32 = [&](uint64_t at, uint32_t value) {
    if (at + 4 <= image.size()) StoreLe32(image.data() + at, value);
  };
  uint64_t pool = h.StringPoolOffset;
  int edits = 1 + static_cast<int>(pick(3));
  for (int e = 0; e < edits; ++e) {
    switch (pick(7)) {
      case 0:  // a random byte
        image[pick(image.size())] = static_cast<uint8_t>(random());
        break;
      case 1:  // a header offset or count moved
        put32(40 + 4 * pick(7), static_cast<uint32_t>(pick(h.ImageSize + 64)));
        break;
      case 2:  // a name index into the pool
        if (h.NameListOffset != 0 && h.TokenListCount != 0) {
          put32(h.NameListOffset + 8 * pick(h.TokenListCount) + 4 * pick(2),
                static_cast<uint32_t>(pick(image.size() - pool + 8)));
        }
        break;
      case 3:  // a terminator in the pool overwritten
        if (pool < image.size()) {
          uint64_t at = pool + pick(image.size() - pool);
          while (at < image.size() && image[at] != 0) ++at;
          if (at < image.size()) image[at] = 'x';
        }
        break;
      case 4:  // a token entry's item moved
        if (h.TokenListCount != 0) {
          uint64_t at = h.TokenListOffset + 4 * pick(h.TokenListCount);
          if (at + 4 <= image.size()) {
            uint32_t entry = LoadLe32(image.data() + at);
            put32(at, (entry & ~TOKEN_ITEM_OFFSET_MASK) | static_cast<uint32_t>(pick(h.ImageSize + 16)));
          }
        }
        break;
      case 5:  // a binding's or string token's index word
        if (h.TokenListCount != 0) {
          uint64_t at = h.TokenListOffset + 4 * pick(h.TokenListCount);
          if (at + 4 <= image.size()) {
            uint32_t item = TokenItemOffset(LoadLe32(image.data() + at));
            put32(item + 4 * pick(2), static_cast<uint32_t>(pick(image.size() + 8)));
          }
        }
        break;
      case 6:  // a patch aimed at the database's first bytes or its pool
        if (hasChain) {
          uint64_t block = AlignUpToPatchBlock(h.ImageSize);
          if (block + SKU_PATCH_BLOCK_HEAD_SIZE + 4 <= image.size()) {
            uint64_t target =
                pick(2) == 0 ? pick(h.ImageSize) : pool + pick(h.ImageSize > pool ? h.ImageSize - pool : 1);
            put32(block + SKU_PATCH_BLOCK_HEAD_SIZE, static_cast<uint32_t>(target) | (pick(3) << 24));
          }
        }
        break;
    }
  }
}

// A description whose names share one pooled space name and whose variables share names,
// so that corrupted indices land inside other strings.
PcdDescription SharedNamesDescription() {
  PcdDescription d = EveryKindDescription();
  size_t n = 0;
  for (DatabaseDesc *db : {&d.Pei, &d.Dxe}) {
    for (TokenDesc &t : db->Tokens) {
      t.SpaceName = "gSharedTokenSpaceGuidWithALongName";
      t.Name = "Pcd" + std::to_string(n) + std::string(n % 3, 'x');
      ++n;
    }
  }
  return d;
}

TEST(ValidationDifferential, CorruptedBuiltImages) {
  std::vector<PcdBuildOutput> built = {BuildPcdImages(EveryKindDescription()), BuildPcdImages(SharedNamesDescription()),
                                       BuildPcdImages(ReadPcdDescriptionFile(SampleDescriptionPath()))};
  std::mt19937 random(27);
  Tally tally;
  for (int round = 0; round < 3000; ++round) {
    const PcdBuildOutput &b = built[round % built.size()];
    std::vector<uint8_t> pei = b.PeiDatabase, full = b.PeiFullImage, dxe = b.DxeImage;
    switch (round % 3) {
      case 0:
        Corrupt(pei, random, false);
        break;
      case 1:
        Corrupt(full, random, true);
        break;
      default:
        Corrupt(dxe, random, true);
        break;
    }
    ExpectSameForInput(pei, full, dxe, "round " + std::to_string(round), &tally);
    if (HasFailure()) break;
  }
  // The corruptions reach refusals and dropped blocks, not only acceptance.
  EXPECT_GT(tally.Refused, 500u);
  EXPECT_GT(tally.Dropped, 20u);
}

}  // namespace
