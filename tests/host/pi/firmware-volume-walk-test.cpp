// The one volume walk: every fact and every problem, the loader's verdict as a policy
// over it, encapsulations opened within their limits, and flash images scanned for
// volumes.
#include "host/pi/firmware-volume-walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fv-fixture.h"
#include "host/helpers/names.h"
#include "host/pi/firmware-volume.h"
#include "support/memory.h"

namespace vesk::host {
namespace {

using test::kDriverFile;

// Where the named sample volume puts things: header 72 bytes, the pad file holding the
// extension header (72..116), then the three files.
constexpr uint64_t kPadAt = 72;
constexpr uint64_t kExtAt = 96;
constexpr uint64_t kDriverAt = 120;
constexpr uint64_t kFreeformAt = 192;
constexpr uint64_t kRawAt = 240;

uint16_t HeaderSum(const std::vector<uint8_t> &b) {
  uint16_t s = 0;
  for (size_t i = 0; i + 1 < 72; i += 2) s = uint16_t(s + LoadLe16(&b[i]));
  return s;
}

void ResealVolumeHeader(std::vector<uint8_t> &b) {
  StoreLe16(&b[50], 0);
  StoreLe16(&b[50], uint16_t(0x10000 - HeaderSum(b)));
}

std::vector<std::string> Problems(const FvWalk &w) {
  std::vector<std::string> texts;
  for (const FvProblem &p : w.problems) texts.push_back(p.text);
  return texts;
}

bool Mentions(const FvWalk &w, const std::string &piece) {
  for (const FvProblem &p : w.problems)
    if (p.text.find(piece) != std::string::npos) return true;
  return false;
}

EFI_STATUS Load(const std::vector<uint8_t> &bytes, FirmwareVolume *v = nullptr) {
  FirmwareVolume scratch;
  return ParseFirmwareVolume(bytes.data(), bytes.size(), v != nullptr ? v : &scratch);
}

// The cases where the inspector and the loader once read one volume two ways, and their
// neighbours: one walk now says what both see.
TEST(WalkFirmwareVolume, InspectorAndLoaderSeeOneVolume) {
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *problem;  // nullptr: none, the loader accepts the volume
    size_t walked;        // files the walk lists (the pad file included)
    uint64_t unparsedAt;  // 0: everything after the files is free space
    size_t loaded;        // files the loader offers when it accepts
  } cases[] = {
      {"sound", [](auto &) {}, nullptr, 4, 0, 3},
      {"extension header too small: files listed, volume refused", [](auto &b) { StoreLe32(&b[kExtAt + 16], 8); },
       "extension header at 0x60 has size 8", 4, 0, 0},
      {"a file under construction ends the files; no problem", [](auto &b) { b[kFreeformAt + 23] = 0xFE; }, nullptr, 2,
       kFreeformAt, 1},
      {"a file header without any state bit ends the files too", [](auto &b) { b[kFreeformAt + 23] = 0xFF; }, nullptr,
       2, kFreeformAt, 1},
      {"a size past the volume: the rest is unparsed",
       [](auto &b) {
         b[kFreeformAt + 22] = 0x10;
         b[kFreeformAt + 16] = uint8_t(b[kFreeformAt + 16] - 0x10);  // keep the header checksum
       },
       "file at 0xC0 has size 0x10002F, which does not fit the volume", 2, kFreeformAt, 0},
      {"a deleted file's broken sections are facts, not problems",
       [](auto &b) {
         b[kFreeformAt + 24] = 3;  // first section smaller than its header
         b[kFreeformAt + 23] = 0xE8;
       },
       nullptr, 4, 0, 2},
      {"a live file's broken sections are problems", [](auto &b) { b[kFreeformAt + 24] = 3; },
       "file at 0xC0: section at 0xD8 has size 0x3", 4, 0, 0},
      {"two live files of one name",
       [](auto &b) {
         std::memcpy(&b[kRawAt], &b[kDriverAt], 16);
         b[kRawAt + 16] = uint8_t(b[kRawAt + 16] - Sum8(&b[kRawAt], 16) + Sum8(&b[kDriverAt], 16));
       },
       "is already used by an earlier file", 4, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = test::BuildSampleVolume({.named = true});
    c.damage(b);
    FvWalk w = WalkFirmwareVolume(b.data(), b.size());
    ASSERT_TRUE(w.headerReadable);
    EXPECT_EQ(w.files.size(), c.walked);
    if (c.problem == nullptr) {
      EXPECT_TRUE(w.problems.empty()) << testing::PrintToString(Problems(w));
    } else {
      EXPECT_TRUE(Mentions(w, c.problem)) << testing::PrintToString(Problems(w));
    }
    EXPECT_EQ(w.unparsedOffset, c.unparsedAt);
    if (c.unparsedAt != 0) {
      EXPECT_EQ(w.unparsedSize, w.length - c.unparsedAt);
      EXPECT_EQ(w.freeSize, 0u) << "nothing after an untrusted file is free space";
      EXPECT_FALSE(w.endReason.empty());
    }
    FirmwareVolume v;
    EFI_STATUS status = Load(b, &v);
    EXPECT_EQ(status, c.problem == nullptr ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(LoadFromWalk(w, &v), status) << "the loader is the walk's policy";
    if (status == EFI_SUCCESS) EXPECT_EQ(v.files.size(), c.loaded);
  }
}

TEST(WalkFirmwareVolume, ThePadFileHoldingTheExtensionHeaderIsAFileABareOneIsNot) {
  std::vector<uint8_t> b = test::BuildSampleVolume({.named = true});
  FvWalk w = WalkFirmwareVolume(b.data(), b.size());
  ASSERT_EQ(w.files.size(), 4u);
  EXPECT_EQ(w.files[0].offset, kPadAt);
  EXPECT_EQ(w.files[0].type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_TRUE(w.files[0].holdsExtensionHeader);
  EXPECT_FALSE(w.files[1].holdsExtensionHeader);
  EXPECT_EQ(w.extensionHeaderOffset, kExtAt);
  EXPECT_TRUE(GuidEquals(w.name, test::kVolumeName));

  // The same header bare after the volume header, 48 bytes with its (zeroed) entries:
  // the files begin after it.
  std::memset(&b[kPadAt], 0, kDriverAt - kPadAt);
  std::memcpy(&b[kPadAt], &test::kVolumeName, sizeof(EFI_GUID));
  StoreLe32(&b[kPadAt + 16], uint32_t(kDriverAt - kPadAt));
  StoreLe16(&b[52], uint16_t(kPadAt));
  ResealVolumeHeader(b);
  w = WalkFirmwareVolume(b.data(), b.size());
  EXPECT_TRUE(w.problems.empty()) << testing::PrintToString(Problems(w));
  ASSERT_EQ(w.files.size(), 3u);
  EXPECT_EQ(w.files[0].offset, kDriverAt);
  EXPECT_TRUE(GuidEquals(w.name, test::kVolumeName));
}

// Each checksum comes with the value that would make it hold: writing that value back
// makes a sound volume.
TEST(WalkFirmwareVolume, ChecksumsComeWithTheValueThatHolds) {
  std::vector<uint8_t> b = test::BuildSampleVolume({.dataChecksums = true});
  b[44] ^= 0x01;         // a volume attribute bit: the header sum breaks
  b[144 + 18] = 0x09;    // the FREEFORM file becomes an APPLICATION: its header sum breaks
  b[144 + 24 + 4] ^= 1;  // a byte of its data: its data sum breaks
  FvWalk w = WalkFirmwareVolume(b.data(), b.size());
  ASSERT_TRUE(w.headerReadable);
  EXPECT_FALSE(w.headerChecksumValid);
  ASSERT_EQ(w.files.size(), 3u);
  const FvWalkFile &f = w.files[1];
  EXPECT_FALSE(f.headerChecksumValid);
  EXPECT_FALSE(f.dataChecksumValid);
  EXPECT_EQ(w.problems.size(), 3u) << testing::PrintToString(Problems(w));

  StoreLe16(&b[50], w.checksumExpected);
  b[144 + 16] = f.headerChecksumExpected;
  b[144 + 17] = f.dataChecksumExpected;
  FvWalk fixed = WalkFirmwareVolume(b.data(), b.size());
  EXPECT_TRUE(fixed.problems.empty()) << testing::PrintToString(Problems(fixed));
  EXPECT_EQ(Load(b), EFI_SUCCESS);
}

uint32_t Crc32(const std::vector<uint8_t> &bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

constexpr EFI_GUID kUnknownGuid = {0x0BADC0DE, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

FvSection Lzma(const std::vector<FvSection> &sections) {
  FvSection s;
  EXPECT_EQ(LzmaSection(sections, &s), EFI_SUCCESS);
  return s;
}

// Encapsulations as vendor volumes use them, and what the loader hands a dispatcher:
// every section in order, an encapsulation's own right after it.
TEST(WalkFirmwareVolume, EncapsulationsAreOpenedOrListedAsNotDecodable) {
  const FvSection pe32{EFI_SECTION_PE32, {'M', 'Z', 1, 2, 3}};
  const FvSection raw{EFI_SECTION_RAW, {7, 7}};
  const std::vector<uint8_t> inner = test::Laid({pe32, raw});
  struct Case {
    const char *name;
    FvSection section;
    std::vector<EFI_SECTION_TYPE> types;  // what the loader's file lists, in order
    std::vector<unsigned> depths;
    FvEncapsulation encapsulation;
    const char *note;
  } cases[] = {
      {"LZMA",
       Lzma({pe32, raw}),
       {EFI_SECTION_GUID_DEFINED, EFI_SECTION_PE32, EFI_SECTION_RAW},
       {0, 1, 1},
       FvEncapsulation::kDecoded,
       ""},
      {"not compressed",
       test::UncompressedSection({pe32, raw}),
       {EFI_SECTION_COMPRESSION, EFI_SECTION_PE32, EFI_SECTION_RAW},
       {0, 1, 1},
       FvEncapsulation::kStored,
       ""},
      {"CRC32",
       test::GuidSection(EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID, 2, inner, Le32(Crc32(inner))),
       {EFI_SECTION_GUID_DEFINED, EFI_SECTION_PE32, EFI_SECTION_RAW},
       {0, 1, 1},
       FvEncapsulation::kStored,
       ""},
      {"a GUID that needs no processing",
       test::GuidSection(kUnknownGuid, 0, inner),
       {EFI_SECTION_GUID_DEFINED, EFI_SECTION_PE32, EFI_SECTION_RAW},
       {0, 1, 1},
       FvEncapsulation::kStored,
       ""},
      {"a GUID nobody here decodes",
       test::GuidSection(kUnknownGuid, EFI_GUIDED_SECTION_PROCESSING_REQUIRED, inner),
       {EFI_SECTION_GUID_DEFINED},
       {0},
       FvEncapsulation::kNotDecodable,
       "0BADC0DE-1111-4222-8333-444455556666: no decoder"},
      {"EFI standard compression",
       test::CompressionSection(EFI_STANDARD_COMPRESSION, 100, {1, 2, 3, 4}),
       {EFI_SECTION_COMPRESSION},
       {0},
       FvEncapsulation::kNotDecodable,
       "EFI standard compression: not decoded"},
      {"nested: stored inside LZMA inside stored",
       test::UncompressedSection({Lzma({test::UncompressedSection({pe32})})}),
       {EFI_SECTION_COMPRESSION, EFI_SECTION_GUID_DEFINED, EFI_SECTION_COMPRESSION, EFI_SECTION_PE32},
       {0, 1, 2, 3},
       FvEncapsulation::kStored,
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = test::VolumeOfOneFile({c.section, {EFI_SECTION_USER_INTERFACE, {'D', 0, 0, 0}}});
    FvWalk w = WalkFirmwareVolume(b.data(), b.size());
    EXPECT_TRUE(w.problems.empty()) << testing::PrintToString(Problems(w));
    ASSERT_EQ(w.files.size(), 1u);
    const FvWalkFile &f = w.files[0];
    EXPECT_EQ(f.uiName, "D") << "the section after the encapsulation is walked too";
    ASSERT_EQ(f.sections.size(), c.types.size() + 1);
    EXPECT_EQ(f.sections[0].encapsulation, c.encapsulation);
    EXPECT_NE(f.sections[0].note.find(c.note), std::string::npos) << f.sections[0].note;
    for (size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(f.sections[i].type, c.types[i]) << i;
      EXPECT_EQ(f.sections[i].depth, c.depths[i]) << i;
    }
    FirmwareVolume v;
    ASSERT_EQ(LoadFromWalk(w, &v), EFI_SUCCESS);
    ASSERT_EQ(v.files[0].sections.size(), c.types.size() + 1);
    for (size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(v.files[0].sections[i].type, c.types[i]) << i;
      if (c.types[i] == EFI_SECTION_PE32) EXPECT_EQ(v.files[0].sections[i].data, pe32.data);
      if (c.types[i] == EFI_SECTION_RAW) EXPECT_EQ(v.files[0].sections[i].data, raw.data);
    }
  }
}

TEST(WalkFirmwareVolume, CrcSectionsAreCheckedNotRefused) {
  const std::vector<uint8_t> inner = test::Laid({{EFI_SECTION_RAW, {1, 2, 3}}});
  for (bool good : {true, false}) {
    SCOPED_TRACE(good);
    uint32_t crc = Crc32(inner) ^ (good ? 0 : 1);
    auto b = test::VolumeOfOneFile({test::GuidSection(EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID, 2, inner, Le32(crc))});
    FvWalk w = WalkFirmwareVolume(b.data(), b.size());
    const FvWalkSection &s = w.files[0].sections[0];
    EXPECT_TRUE(s.crcChecked);
    EXPECT_EQ(s.crcValid, good);
    EXPECT_EQ(s.crcStored, crc);
    EXPECT_EQ(s.crcComputed, Crc32(inner));
    EXPECT_TRUE(w.problems.empty()) << "a dispatcher records a failed sum in the authentication status";
  }
}

// Decoding is outside input: sizes are checked against the limits before memory is
// taken, nesting is bounded, and data that does not decode is a problem of the volume.
TEST(WalkFirmwareVolume, EncapsulationsThatCannotBeOpenedAreProblems) {
  const FvSection pe32{EFI_SECTION_PE32, std::vector<uint8_t>(3000, 'Z')};
  FvSection lzma = Lzma({pe32});
  FvSection truncated = lzma;
  truncated.data.resize(truncated.data.size() - 10);
  FvSection corrupt = lzma;
  for (size_t i = 40; i < corrupt.data.size(); ++i) corrupt.data[i] ^= 0x5A;
  FvSection huge = lzma;
  StoreLe64(&huge.data[20 + 5], uint64_t{1} << 40);  // the LZMA header's decoded size
  FvSection unknownSize = lzma;
  StoreLe64(&unknownSize.data[20 + 5], UINT64_MAX);
  FvSection deep = {EFI_SECTION_RAW, {}};
  for (int i = 0; i < 5; ++i) deep = test::UncompressedSection({deep});
  FvSection lying = test::UncompressedSection({pe32});
  StoreLe32(lying.data.data(), 10);

  FvWalkLimits limits;
  limits.maxStreamSize = 4096;
  limits.maxDepth = 4;
  struct Case {
    const char *name;
    std::vector<FvSection> sections;
    const char *problem;
  } cases[] = {
      {"LZMA data cut short", {truncated}, "LZMA section at 0x60: the LZMA data ends after"},
      {"LZMA data damaged", {corrupt}, "LZMA section at 0x60: the LZMA data"},
      {"LZMA declaring more than a stream may hold",
       {huge},
       "declares 1099511627776 decoded bytes, more than the limit of 4096"},
      {"LZMA without a declared size", {unknownSize}, "does not declare the decoded size"},
      {"two streams past the limit for all", {lzma, lzma}, "would pass the limit of 5000 bytes"},
      {"nested past the depth limit", {deep}, "encapsulations nested more than 4 deep"},
      {"an uncompressed section declaring another size", {lying}, "declares 10 bytes and holds 3004"},
      {"a GUID-defined data offset past the section",
       {[] {
         FvSection s = test::GuidSection(kUnknownGuid, 0, {1, 2, 3});
         StoreLe16(&s.data[16], 200);
         return s;
       }()},
       "has data offset 0xC8, outside the section"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    limits.maxDecodedTotal = std::string(c.name).find("two streams") != std::string::npos ? 5000 : 1 << 20;
    auto b = test::VolumeOfOneFile(c.sections);
    FvWalk w = WalkFirmwareVolume(b.data(), b.size(), limits);
    EXPECT_TRUE(Mentions(w, c.problem)) << testing::PrintToString(Problems(w));
    FirmwareVolume v;
    EXPECT_EQ(LoadFromWalk(w, &v), EFI_VOLUME_CORRUPTED);
    uint64_t decoded = 0;
    for (size_t i = 1; i < w.streams.size(); ++i) decoded += w.streams[i].size();
    EXPECT_LE(decoded, limits.maxDecodedTotal);
  }
}

constexpr EFI_GUID kVolumeFile = {0x7E57F00D, 0x1234, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}};

FvSection VolumeSection(const std::vector<uint8_t> &volume) { return {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, volume}; }

// A volume of one FIRMWARE_VOLUME_IMAGE file (kVolumeFile, at 0x48, its first section
// at 0x60) holding these sections.
std::vector<uint8_t> OuterVolume(const std::vector<FvSection> &sections) {
  FirmwareVolumeBuilder b;
  b.AddFile(kVolumeFile, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, sections);
  std::vector<uint8_t> out;
  EXPECT_EQ(b.Build(&out), EFI_SUCCESS);
  return out;
}

// The volume the first FIRMWARE_VOLUME_IMAGE section of the walk's first file holds.
const FvWalk *NestedIn(const FvWalk &w) {
  if (w.files.empty()) return nullptr;
  for (const FvWalkSection &s : w.files[0].sections)
    if (s.type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) return s.volume.get();
  return nullptr;
}

// A volume inside a FIRMWARE_VOLUME_IMAGE section is walked as any volume is, as it lies
// or inside encapsulations, and the loader hands it over with its file.
TEST(WalkFirmwareVolume, AVolumeInAVolumeImageSectionIsWalkedAndLoaded) {
  const std::vector<uint8_t> inner = test::BuildSampleVolume({.named = true});
  struct Case {
    const char *name;
    std::vector<FvSection> sections;
    unsigned levels;  // volumes inside volumes down to the sample
  } cases[] = {
      {"as it lies", {VolumeSection(inner)}, 1},
      {"inside LZMA, as vendor volumes keep it", {Lzma({VolumeSection(inner)})}, 1},
      {"inside an uncompressed section inside LZMA", {Lzma({test::UncompressedSection({VolumeSection(inner)})})}, 1},
      {"a volume inside a volume inside a volume", {Lzma({VolumeSection(OuterVolume({VolumeSection(inner)}))})}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = OuterVolume(c.sections);
    FvWalk w = WalkFirmwareVolume(b.data(), b.size());
    EXPECT_TRUE(w.problems.empty()) << testing::PrintToString(Problems(w));
    const FvWalk *nested = &w;
    for (unsigned level = 0; level < c.levels; ++level) {
      nested = NestedIn(*nested);
      ASSERT_NE(nested, nullptr) << level;
    }
    EXPECT_TRUE(nested->problems.empty());
    EXPECT_TRUE(GuidEquals(nested->name, test::kVolumeName));
    ASSERT_EQ(nested->files.size(), 4u);
    EXPECT_EQ(nested->files[1].offset, kDriverAt) << "offsets of a nested volume count from its start";
    EXPECT_EQ(nested->files[1].uiName, "Pcd");
    EXPECT_EQ(nested->Data(nested->files[3]).size(), 13u) << "\"raw file data\"";

    FirmwareVolume v;
    ASSERT_EQ(LoadFromWalk(w, &v), EFI_SUCCESS);
    const FirmwareVolume *loaded = &v;
    for (unsigned level = 0; level < c.levels; ++level) {
      ASSERT_EQ(loaded->files.size(), 1u);
      ASSERT_EQ(loaded->files[0].volumes.size(), 1u) << level;
      loaded = &loaded->files[0].volumes[0];
    }
    EXPECT_TRUE(loaded->named);
    ASSERT_EQ(loaded->files.size(), 3u);
    ASSERT_NE(loaded->Find(kDriverFile), nullptr);
    EXPECT_EQ(loaded->Find(kDriverFile)->sections[0].data,
              std::vector<uint8_t>({'M', 'Z', '-', 'i', 'm', 'a', 'g', 'e'}));
  }
}

// A nested volume is outside input like any other: listed as far as it goes, and its
// problems, in a live file, the outer volume's, saying which file and section.
TEST(WalkFirmwareVolume, ADamagedNestedVolumeIsListedAsFarAsItGoesAndRefused) {
  const std::vector<uint8_t> sample = test::BuildSampleVolume({.named = true});
  std::vector<uint8_t> unsigned_ = sample;
  unsigned_[40] = 'X';  // "_FVH" -> "XFVH"
  std::vector<uint8_t> longer = sample;
  StoreLe64(&longer[32], sample.size() + 0x100);
  ResealVolumeHeader(longer);
  std::vector<uint8_t> brokenFile = sample;
  brokenFile[kDriverAt + 16] ^= 1;  // the driver file's header checksum
  FvSection deep = VolumeSection(sample);
  for (int i = 0; i < 3; ++i) deep = test::UncompressedSection({deep});
  char longerLength[24];
  std::snprintf(longerLength, sizeof longerLength, "%zX", sample.size() + 0x100);
  const std::string file = "file at 0x48 (" + GuidText(kVolumeFile) + "): ";
  const std::string in = "the volume in its FIRMWARE_VOLUME_IMAGE section at ";

  struct Case {
    const char *name;
    std::vector<FvSection> sections;
    std::string problem;
    bool walked;    // the nested volume is there to list
    bool readable;  // ... with its header read
    size_t files;   // ... and these files
    uint64_t decodedTotal = 1 << 20;
    unsigned maxDepth = 3;
  } cases[] = {
      {"no signature", {VolumeSection(unsigned_)}, file + in + "0x60: no _FVH signature", true, false, 0},
      {"longer than its section",
       {VolumeSection(longer)},
       file + in + "0x60: FvLength 0x" + longerLength + " is past the end of its section",
       true,
       false,
       0},
      {"a damaged file inside",
       {VolumeSection(brokenFile)},
       file + in + "0x60: file at 0xDC: header checksum",
       true,
       true,
       4},
      {"a damaged file inside LZMA",
       {Lzma({VolumeSection(brokenFile)})},
       file + in +
           "0x0 of the data decoded from the section at 0x60: file at 0x7C of the data decoded from the "
           "section at 0x60: header checksum",
       true,
       true,
       4},
      {"nested past the depth limit",
       {deep},
       "file at 0x48: FIRMWARE_VOLUME_IMAGE section at 0x7B: volumes and encapsulations nested more than 3 deep",
       false,
       false,
       0},
      {"decoded bytes of nested volumes count against the walk's total",
       {Lzma({VolumeSection(OuterVolume({Lzma({VolumeSection(sample)})}))})},
       "would pass the limit of 6000 bytes",
       true,
       true,
       1,
       6000,
       8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FvWalkLimits limits;
    limits.maxDecodedTotal = c.decodedTotal;
    limits.maxDepth = c.maxDepth;
    std::vector<uint8_t> b = OuterVolume(c.sections);
    FvWalk w = WalkFirmwareVolume(b.data(), b.size(), limits);
    EXPECT_TRUE(Mentions(w, c.problem)) << testing::PrintToString(Problems(w));
    FirmwareVolume v;
    EXPECT_EQ(LoadFromWalk(w, &v), EFI_VOLUME_CORRUPTED);
    const FvWalk *nested = nullptr;
    for (const FvWalkSection &s : w.files[0].sections)
      if (s.type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE && nested == nullptr) nested = s.volume.get();
    ASSERT_EQ(nested != nullptr, c.walked);
    if (nested == nullptr) continue;
    EXPECT_EQ(nested->headerReadable, c.readable);
    EXPECT_EQ(nested->files.size(), c.files);

    // The same bytes in a deleted file are facts: the loader takes the volume, without it.
    b[0x48 + 23] = 0xE8;
    w = WalkFirmwareVolume(b.data(), b.size(), limits);
    EXPECT_TRUE(w.problems.empty()) << testing::PrintToString(Problems(w));
    ASSERT_EQ(LoadFromWalk(w, &v), EFI_SUCCESS);
    EXPECT_TRUE(v.files.empty());
  }
}

// A block map is outside input: its entries' sizes are summed without wrapping, so one
// that only adds up to the volume's length past 2^64 is refused like any other.
TEST(WalkFirmwareVolume, ABlockMapThatWrapsPast64BitsDoesNotCoverTheVolume) {
  const std::vector<uint8_t> sample = test::BuildSampleVolume();
  std::vector<uint8_t> v(sample.begin(), sample.begin() + 56);  // the header before the block map
  v.resize(128, 0xFF);                                          // no files: all free space
  StoreLe64(&v[32], v.size());                                  // FvLength
  StoreLe16(&v[48], 80);                                        // HeaderLength: two entries and {0, 0}
  // (2^32 - 1)^2 + 3 * 2863311573 is 2^64 + 128.
  const uint32_t map[6] = {0xFFFFFFFF, 0xFFFFFFFF, 3, 2863311573, 0, 0};
  std::memcpy(&v[56], map, sizeof map);
  StoreLe16(&v[50], 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < 80; i += 2) sum = uint16_t(sum + LoadLe16(&v[i]));
  StoreLe16(&v[50], uint16_t(0x10000 - sum));

  const FvWalk w = WalkFirmwareVolume(v.data(), v.size());
  EXPECT_TRUE(w.headerChecksumValid);
  EXPECT_TRUE(Mentions(w, "the block map covers more than")) << testing::PrintToString(Problems(w));
  EXPECT_EQ(Load(v), EFI_VOLUME_CORRUPTED);
}

// A flash image: padding, volumes at 8-byte-aligned offsets, a stray signature, and data
// that belongs to no volume. Problems name image offsets.
TEST(ScanFlashImage, FindsEveryVolumeAndWhatLiesBetween) {
  const std::vector<uint8_t> first = test::BuildSampleVolume();
  std::vector<uint8_t> second = test::BuildSampleVolume({.named = true});
  second[kDriverAt + 16] ^= 1;  // a file header checksum
  std::vector<uint8_t> image(0x1000, 0xFF);
  image.insert(image.end(), first.begin(), first.end());    // at 0x1000
  image.insert(image.end(), 0x808, 0x00);                   // 0x2000..0x2808
  image.insert(image.end(), second.begin(), second.end());  // at 0x2808
  std::vector<uint8_t> stray(0x100, 0x5A);                  // at 0x3808
  std::memcpy(&stray[0x40 + 40], "_FVH", 4);                // a signature at 0x3848, revision 0x5A
  image.insert(image.end(), stray.begin(), stray.end());

  FlashImage scan = ScanFlashImage(image.data(), image.size());
  EXPECT_EQ(scan.size, image.size());
  ASSERT_EQ(scan.volumes.size(), 3u);
  EXPECT_EQ(scan.volumes[0].offset, 0x1000u);
  EXPECT_TRUE(scan.volumes[0].walk.problems.empty());
  EXPECT_EQ(scan.volumes[0].walk.files.size(), 3u);
  EXPECT_EQ(scan.volumes[1].offset, 0x2808u);
  ASSERT_EQ(scan.volumes[1].walk.problems.size(), 1u);
  EXPECT_EQ(scan.volumes[1].walk.problems[0].text.rfind("file at 0x2880: header checksum 0x", 0), 0u)
      << scan.volumes[1].walk.problems[0].text << ": named by its offset in the image";
  EXPECT_EQ(scan.volumes[2].offset, 0x3848u);
  EXPECT_FALSE(scan.volumes[2].walk.headerReadable);
  EXPECT_EQ(Problems(scan.volumes[2].walk), (std::vector<std::string>{"header revision 90, not 2"}));

  ASSERT_EQ(scan.gaps.size(), 3u);
  EXPECT_EQ(scan.gaps[0].offset, 0u);
  EXPECT_EQ(scan.gaps[0].size, 0x1000u);
  EXPECT_TRUE(scan.gaps[0].erased);
  EXPECT_EQ(scan.gaps[1].offset, 0x2000u);
  EXPECT_EQ(scan.gaps[1].size, 0x808u);
  EXPECT_TRUE(scan.gaps[1].erased);
  EXPECT_EQ(scan.gaps[2].offset, 0x3808u);
  EXPECT_EQ(scan.gaps[2].size, 0x100u) << "the stray header's bytes stay part of the gap";
  EXPECT_FALSE(scan.gaps[2].erased);

  // Nothing that looks like a volume: no volumes, one gap.
  std::vector<uint8_t> blank(0x400, 0xFF);
  FlashImage none = ScanFlashImage(blank.data(), blank.size());
  EXPECT_TRUE(none.volumes.empty());
  ASSERT_EQ(none.gaps.size(), 1u);
  EXPECT_EQ(none.gaps[0].size, 0x400u);
}

// The decoded total is the image's: volumes that each stay under it cannot add up past it.
TEST(ScanFlashImage, VolumesShareTheDecodedTotal) {
  const FvSection pe32{EFI_SECTION_PE32, std::vector<uint8_t>(3000, 'Z')};
  const std::vector<uint8_t> volume = test::VolumeOfOneFile({Lzma({pe32})});
  ASSERT_EQ(volume.size() % 8, 0u);
  std::vector<uint8_t> image = volume;
  image.insert(image.end(), volume.begin(), volume.end());
  FvWalkLimits limits;
  limits.maxDecodedTotal = 5000;

  EXPECT_TRUE(WalkFirmwareVolume(volume.data(), volume.size(), limits).problems.empty()) << "one alone fits";
  FlashImage scan = ScanFlashImage(image.data(), image.size(), limits);
  ASSERT_EQ(scan.volumes.size(), 2u);
  EXPECT_TRUE(scan.volumes[0].walk.problems.empty());
  EXPECT_TRUE(Mentions(scan.volumes[1].walk, "the decoded data of the image's volumes would pass the limit of 5000"))
      << testing::PrintToString(Problems(scan.volumes[1].walk));
  uint64_t decoded = 0;
  for (const FlashVolume &v : scan.volumes)
    for (size_t i = 1; i < v.walk.streams.size(); ++i) decoded += v.walk.streams[i].size();
  EXPECT_LE(decoded, limits.maxDecodedTotal);
}

}  // namespace
}  // namespace vesk::host
