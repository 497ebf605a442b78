// The enumerations against plain scans of the maps: random databases (repeated numbers,
// repeated GUIDs, spaces in both databases) and random call sequences, mostly walks that
// pass back what they were given, now and then any other number or space. The driver
// resumes a walk from where it left off; the answers must be exactly the plain scans'.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "pcd-driver-fixture.h"
#include "pcd-format/pcd-image.h"

namespace vesk::test {
namespace {

// One database as the plain scans read it: the GUID table and the map, nothing else.
struct PlainDatabase {
  std::vector<EFI_GUID> Guids;
  struct Entry {
    uint32_t Number;
    uint16_t GuidIndex;
  };
  std::vector<Entry> Map;

  explicit PlainDatabase(const std::vector<uint8_t> &bytes) {
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | u16(at + 2) << 16); };
    for (size_t g = 0; g < u16(72); ++g) {
      EFI_GUID guid;
      std::memcpy(&guid, bytes.data() + u32(48) + 16 * g, 16);
      Guids.push_back(guid);
    }
    for (size_t j = 0; j < u16(70); ++j) Map.push_back({u32(u32(44) + 8 * j), u16(u32(44) + 8 * j + 6)});
  }
  int GuidIndex(const EFI_GUID &guid) const {
    for (size_t g = 0; g < Guids.size(); ++g) {
      if (std::memcmp(&Guids[g], &guid, 16) == 0) return static_cast<int>(g);
    }
    return -1;
  }
  EFI_STATUS NextInSpace(const EFI_GUID &guid, UINTN *number) const {
    int index = GuidIndex(guid);
    if (index < 0) return EFI_NOT_FOUND;
    size_t j = 0;
    while (j < Map.size() && Map[j].GuidIndex != index) ++j;
    if (j == Map.size()) return EFI_NOT_FOUND;
    if (*number == 0) {
      *number = Map[j].Number;
      return EFI_SUCCESS;
    }
    while (j < Map.size() && !(Map[j].GuidIndex == index && Map[j].Number == static_cast<uint32_t>(*number))) ++j;
    if (j == Map.size()) return EFI_NOT_FOUND;
    for (++j; j < Map.size(); ++j) {
      if (Map[j].GuidIndex == index) {
        *number = Map[j].Number;
        return EFI_SUCCESS;
      }
    }
    *number = 0;
    return EFI_NOT_FOUND;
  }
};

struct PlainScans {
  PlainDatabase Pei, Dxe;
  std::vector<EFI_GUID> Spaces;

  PlainScans(const std::vector<uint8_t> &pei, const std::vector<uint8_t> &dxe) : Pei(pei), Dxe(dxe) {
    std::vector<EFI_GUID> peiSpaces;
    for (const PlainDatabase *db : {&Pei, &Dxe}) {
      std::vector<bool> seen(db->Guids.size());
      for (const auto &e : db->Map) {
        if (seen[e.GuidIndex]) continue;
        seen[e.GuidIndex] = true;
        const EFI_GUID &guid = db->Guids[e.GuidIndex];
        bool inPei = false;
        for (const EFI_GUID &p : peiSpaces) inPei = inPei || std::memcmp(&p, &guid, 16) == 0;
        if (!inPei) Spaces.push_back(guid);
      }
      if (db == &Pei) peiSpaces = Spaces;
    }
  }
  EFI_STATUS NextToken(const EFI_GUID &guid, UINTN *number) const {
    if (Pei.Map.empty() && Dxe.Map.empty()) return EFI_NOT_FOUND;
    if (!Pei.Map.empty() && Pei.NextInSpace(guid, number) == EFI_SUCCESS) return EFI_SUCCESS;
    if (Dxe.Map.empty()) return EFI_NOT_FOUND;
    return Dxe.NextInSpace(guid, number);
  }
  // The next space after `guid` (none: the first); *next none past the last.
  EFI_STATUS NextSpace(const EFI_GUID *guid, const EFI_GUID **next) const {
    *next = guid;
    if (Spaces.empty()) return EFI_NOT_FOUND;
    if (guid == nullptr) {
      *next = &Spaces[0];
      return EFI_SUCCESS;
    }
    for (size_t k = 0; k < Spaces.size(); ++k) {
      if (std::memcmp(&Spaces[k], guid, 16) != 0) continue;
      *next = k + 1 < Spaces.size() ? &Spaces[k + 1] : nullptr;
      return *next != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    return EFI_NOT_FOUND;
  }
};

EFI_GUID SpaceGuid(int k) { return Guid(static_cast<uint8_t>(0xC0 + k)); }

// Tokens spread over a few spaces in both databases, numbers drawn from a small range so
// that spaces share them.
PcdDescription RandomDescription(std::mt19937 &random) {
  PcdDescription d;
  std::set<std::pair<int, uint32_t>> used;
  for (auto *db : {&d.Pei, &d.Dxe}) {
    size_t tokens = random() % 40;
    for (size_t i = 0; i < tokens; ++i) {
      int space = static_cast<int>(random() % 5);
      uint32_t number = 1 + random() % 24;
      if (random() % 4 == 0 || !used.insert({space, number}).second) {
        db->Tokens.insert(db->Tokens.begin(), Fixed(TokenType::Uint8, i));  // plain tokens come first
      } else {
        db->Tokens.push_back(InSpace(Fixed(TokenType::Uint8, i), SpaceGuid(space), number));
      }
    }
  }
  return d;
}

// A DXE map entry that takes the number of a PEI entry of the same space.
void RepeatAcrossDatabases(std::mt19937 &random, const std::vector<uint8_t> &pei, std::vector<uint8_t> &dxe) {
  uint16_t peiEntries = PCD_HEADER_FIELD_16(pei.data(), GuidMapCount);
  uint16_t dxeEntries = PCD_HEADER_FIELD_16(dxe.data(), GuidMapCount);
  if (peiEntries == 0 || dxeEntries == 0 || random() % 3 != 0) return;
  auto entryGuid = [](const std::vector<uint8_t> &db, size_t j) {
    size_t at = PCD_HEADER_FIELD_32(db.data(), GuidMapOffset) + 8 * j;
    return db.data() + PCD_HEADER_FIELD_32(db.data(), GuidListOffset) + 16 * LoadLe16(db.data() + at + 6);
  };
  size_t from = random() % peiEntries;
  for (size_t j = 0; j < dxeEntries; ++j) {
    if (std::memcmp(entryGuid(pei, from), entryGuid(dxe, j), 16) != 0) continue;
    std::memcpy(dxe.data() + PCD_HEADER_FIELD_32(dxe.data(), GuidMapOffset) + 8 * j,
                pei.data() + PCD_HEADER_FIELD_32(pei.data(), GuidMapOffset) + 8 * from, 4);
    return;
  }
}

// What the builder never makes but an image may hold: a map entry that repeats another's
// number within its space, and a GUID table entry that repeats another GUID.
void Roughen(std::mt19937 &random, std::vector<uint8_t> &database) {
  uint32_t map = PCD_HEADER_FIELD_32(database.data(), GuidMapOffset);
  uint16_t entries = PCD_HEADER_FIELD_16(database.data(), GuidMapCount);
  uint32_t guids = PCD_HEADER_FIELD_32(database.data(), GuidListOffset);
  uint16_t guidCount = PCD_HEADER_FIELD_16(database.data(), GuidListCount);
  if (entries >= 2 && random() % 3 == 0) {
    size_t from = random() % entries, to = random() % entries;
    std::memcpy(database.data() + map + 8 * to, database.data() + map + 8 * from, 4);
    StoreLe16(database.data() + map + 8 * to + 6, LoadLe16(database.data() + map + 8 * from + 6));
  }
  if (guidCount >= 2 && random() % 3 == 0) {
    size_t from = random() % guidCount, to = random() % guidCount;
    std::memcpy(database.data() + guids + 16 * to, database.data() + guids + 16 * from, 16);
  }
}

TEST(EnumerationDifferential, RandomCallSequencesAnswerAsThePlainScans) {
  size_t resumed = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<uint8_t> pei, dxe;
    StartOptions options;
    options.Tweak = [&](std::vector<uint8_t> &p, std::vector<uint8_t> &, std::vector<uint8_t> &d) {
      RepeatAcrossDatabases(random, p, d);
      Roughen(random, p);
      Roughen(random, d);
      pei = p;
      dxe = d;
    };
    PcdDriverHarness harness;
    ASSERT_EQ(harness.Start(RandomDescription(random), options), EFI_SUCCESS);
    PlainScans plain(pei, dxe);
    EFI_PCD_PROTOCOL *pi = harness.Pi();

    EFI_GUID space = SpaceGuid(0);
    UINTN number = 0;
    const EFI_GUID *driverSpace = nullptr;
    const EFI_GUID *plainSpace = nullptr;
    for (int call = 0; call < 400; ++call) {
      SCOPED_TRACE(call);
      unsigned pick = random() % 16;
      if (pick < 11) {
        // GetNextToken: mostly the number it gave back last.
        if (pick == 0) space = SpaceGuid(static_cast<int>(random() % 6));
        if (pick == 1) number = 0;
        if (pick == 2) number = 1 + random() % 26;
        UINTN expected = number;
        EFI_STATUS want = plain.NextToken(space, &expected);
        EFI_STATUS got = pi->GetNextToken(&space, &number);
        ASSERT_EQ(got, want);
        ASSERT_EQ(number, expected);
        if (got == EFI_SUCCESS) ++resumed;
      } else {
        // GetNextTokenSpace: mostly the pointer it gave back last.
        if (pick == 11) driverSpace = plainSpace = nullptr;
        static EFI_GUID copy;
        if (pick == 12) {
          copy = SpaceGuid(static_cast<int>(random() % 6));
          driverSpace = plainSpace = &copy;
        }
        const EFI_GUID *next = nullptr;
        EFI_STATUS want = plain.NextSpace(plainSpace, &next);
        EFI_STATUS got = pi->GetNextTokenSpace(&driverSpace);
        ASSERT_EQ(got, want);
        ASSERT_EQ(driverSpace == nullptr, next == nullptr);
        if (next != nullptr) ASSERT_EQ(std::memcmp(driverSpace, next, 16), 0);
        plainSpace = next;
      }
    }
  }
  EXPECT_GT(resumed, 1000u);  // the walks went somewhere
}

}  // namespace
}  // namespace vesk::test
