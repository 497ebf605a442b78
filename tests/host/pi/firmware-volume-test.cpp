/*
 * Checks the firmware volume code from three sides: the builder's exact byte layout, the parser's
 * answer to sound and damaged volumes, and the protocol that serves a parsed volume to drivers.
 * Most tests start from the fixture's sample volume, whose file positions are fixed below as
 * constants, so a change of the fixture's layout has to be matched here. Damaged volumes are made
 * by patching single bytes and then resealing the checksum in front of the intended fault.
 * Protocol tests parse the sample, hand the result to a service and count the pool blocks it gives
 * out, each of which the caller must free. The last test ties the stored fuzz seeds to the
 * fixture's current output.
 */
#include "host/pi/firmware-volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "fv-fixture.h"
#include "host/core/platform.h"
#include "pe-fixture.h"
#include "support/memory.h"
#include "tests/doubles/platform-double.h"
#include "tests/doubles/test-files.h"

namespace vesk::host {
namespace {

using test::kDriverFile;
using test::kFreeformFile;
using test::kRawFile;

// Where the sample volume (unnamed) puts things: header 72 bytes, then the files.
constexpr uint64_t kDriverAt = 72;  // 69 bytes: header + 45 bytes of sections
// A file's data starts after its 24-byte header: 72 + 24 = 96.
constexpr uint64_t kDriverData = 96;
// The driver file ends at 72 + 69 = 141, and files start on multiples of 8, which leaves three
// erased bytes in between.
constexpr uint64_t kFreeformAt = 144;  // 8-aligned after 141
constexpr uint64_t kFreeformData = 168;
// The freeform file has 24 + 23 bytes and ends at 191, so one erased byte precedes this file.
constexpr uint64_t kRawAt = 192;
// 192 + 24 bytes of header + 13 bytes of "raw file data".
constexpr uint64_t kRawEnd = 229;

std::vector<uint8_t> Bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Adds up little-endian 16-bit words modulo 65536. An odd last byte is left out, so the callers'
// lengths are meant to be even. A sealed header sums to zero.
uint16_t Sum16(const std::vector<uint8_t> &b, size_t n) {
  uint16_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s = uint16_t(s + (b[i] | (b[i + 1] << 8)));
  return s;
}

// Byte sum modulo 256, the form of checksum that file headers use.
uint8_t Sum8(const uint8_t *p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
  return s;
}

// Re-seal a corrupted header so that the test reaches the fault it means, not the checksum.
void ResealVolumeHeader(std::vector<uint8_t> &b) {
  // Bytes 48 and 49 hold the header length, so the sum follows a length the test has just changed.
  // The buffer must really have that many bytes.
  uint16_t length = uint16_t(b[48] | (b[49] << 8));
  // The checksum field lies inside the summed range and has to be zero while the sum is taken, or
  // its old value would be counted.
  b[50] = b[51] = 0;
  // The value that brings the sum to zero: a sum of 0x1234 gives 0xEDCC. A sum of 0 gives 0x10000,
  // which the cast turns into 0.
  uint16_t c = uint16_t(0x10000 - Sum16(b, length));
  b[50] = uint8_t(c);
  b[51] = uint8_t(c >> 8);
}

// Recomputes the header checksum in byte 16. Byte 17, the data checksum, and byte 23, the state,
// do not belong to the sum and are restored afterwards. Large files pass 32 as `headerSize`.
void ResealFileHeader(std::vector<uint8_t> &b, uint64_t at, size_t headerSize = 24) {
  b[at + 16] = 0;
  // Both bytes are saved first, because the sum must see them as zero while the finished header
  // must keep them.
  uint8_t saveFile = b[at + 17], saveState = b[at + 23];
  b[at + 17] = b[at + 23] = 0;
  b[at + 16] = uint8_t(0x100 - Sum8(&b[at], headerSize));
  b[at + 17] = saveFile;
  b[at + 23] = saveState;
}

// File and section sizes are three bytes, low byte first; the top byte of `v` is dropped.
void PutSize24(std::vector<uint8_t> &b, uint64_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
  b[at + 2] = uint8_t(v >> 16);
}

// For volumes that should parse. On a failure the test is marked failed but goes on with an empty
// volume, so callers assert the file count before indexing.
FirmwareVolume Parse(const std::vector<uint8_t> &bytes) {
  FirmwareVolume v;
  EXPECT_EQ(ParseFirmwareVolume(bytes.data(), bytes.size(), &v), EFI_SUCCESS);
  return v;
}

TEST(FirmwareVolumeBuilder, LayoutFollowsTheFfs2Rules) {
  auto b = test::BuildSampleVolume();
  ASSERT_EQ(b.size(), 4096u);
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, b.data(), sizeof h);
  // The signature stands at offset 40, after the 16-byte zero vector, the file system GUID and the
  // 8-byte length.
  EXPECT_EQ(std::memcmp(b.data() + 40, "_FVH", 4), 0);
  EXPECT_TRUE(GuidEquals(h.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID));
  EXPECT_EQ(h.FvLength, 4096u);
  EXPECT_EQ(h.HeaderLength, 72u);
  EXPECT_EQ(h.Revision, EFI_FVH_REVISION);
  // With erase polarity 1, erased flash reads as 0xFF, which is why the gaps are 0xFF and the file
  // states are stored inverted.
  EXPECT_NE(h.Attributes & EFI_FVB2_ERASE_POLARITY, 0u);
  // One map entry of one 4096-byte block covers the volume. With the terminating entry the map
  // takes 16 bytes after the 56 fixed ones, which gives the 72 above.
  EXPECT_EQ(h.BlockMap[0].NumBlocks, 1u);
  EXPECT_EQ(h.BlockMap[0].Length, 4096u);
  EXPECT_EQ(Sum16(b, 72), 0) << "header checksum";

  for (uint64_t at : {kDriverAt, kFreeformAt, kRawAt}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(at % 8, 0u);
    // The data checksum and state bytes are subtracted because the header checksum is computed as
    // if both were zero.
    EXPECT_EQ(uint8_t(Sum8(&b[at], 24) - b[at + 17] - b[at + 23]), 0) << "file header checksum";
    // Without the checksum attribute this byte is a fixed marker and says nothing about the data.
    EXPECT_EQ(b[at + 17], FFS_FIXED_CHECKSUM);
    EXPECT_EQ(b[at + 23], 0xF8) << "data valid, stored inverted";
  }
  // The size includes the file's own header: 24 + 45. The sections fill 0 to 12, 12 to 24, 24 to
  // 33, then 36 to 40 and 40 to 45 after padding.
  EXPECT_EQ(FfsUint24(&b[kDriverAt + 20]), 69u);
  // Sections 4-byte aligned: the empty RAW section of the driver sits at data offset 36.
  EXPECT_EQ(FfsUint24(&b[kDriverData + 36]), 4u);
  EXPECT_EQ(b[kDriverData + 36 + 3], EFI_SECTION_RAW);
  EXPECT_EQ(b[kFreeformData + 8 + 3], EFI_SECTION_RAW);
  // Gaps between files and the free space are erased.
  for (uint64_t i : {uint64_t(141), uint64_t(143), uint64_t(191), kRawEnd, uint64_t(4095)}) EXPECT_EQ(b[i], 0xFF) << i;
  EXPECT_EQ(std::memcmp(&b[kRawAt + 24], "raw file data", 13), 0);
}

TEST(FirmwareVolumeBuilder, RoundTripsThroughTheParser) {
  for (bool named : {false, true})
    for (bool checksums : {false, true}) {
      SCOPED_TRACE(testing::Message() << "named " << named << " checksums " << checksums);
      // A block size of 512 differs from the default, so the volume length must be rounded to it
      // in all four combinations.
      auto v = Parse(test::BuildSampleVolume({.named = named, .dataChecksums = checksums, .blockSize = 512}));
      EXPECT_EQ(v.length % 512, 0u);
      EXPECT_EQ(v.named, named);
      if (named) EXPECT_TRUE(GuidEquals(v.name, test::kVolumeName));
      ASSERT_EQ(v.files.size(), 3u) << "the pad file holding the volume name is not a file";
      const FvFile &d = v.files[0];
      EXPECT_TRUE(GuidEquals(d.name, kDriverFile));
      EXPECT_EQ(d.type, EFI_FV_FILETYPE_DRIVER);
      ASSERT_EQ(d.sections.size(), 5u);
      EXPECT_EQ(d.sections[0].type, EFI_SECTION_PE32);
      // Section data comes without the 4-byte section header.
      EXPECT_EQ(d.sections[0].data, Bytes("MZ-image"));
      EXPECT_EQ(d.sections[1].type, EFI_SECTION_USER_INTERFACE);
      EXPECT_EQ(d.sections[2].data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
      // A section that is only a header is kept with empty data, not dropped; the next section
      // would otherwise move to another index.
      EXPECT_TRUE(d.sections[3].data.empty());
      EXPECT_EQ(d.sections[4].data, std::vector<uint8_t>{0x42});
      const FvFile &f = v.files[1];
      ASSERT_EQ(f.sections.size(), 3u);
      EXPECT_EQ(f.sections[2].data, (std::vector<uint8_t>{0x33, 0x33, 0x33}));
      const FvFile &r = v.files[2];
      EXPECT_EQ(r.type, EFI_FV_FILETYPE_RAW);
      // A raw file has no section structure, so its content is found in `data` alone.
      EXPECT_TRUE(r.sections.empty());
      EXPECT_EQ(r.data, Bytes("raw file data"));
    }
}

TEST(FirmwareVolumeBuilder, RealImageInADriverFile) {
  // A complete image must come back byte for byte, with the section after it not swallowed or
  // mixed in.
  auto pe = test::BuildSyntheticPe();
  std::vector<uint8_t> bytes;
  ASSERT_EQ(FirmwareVolumeBuilder()
                .AddFile(kDriverFile, EFI_FV_FILETYPE_DRIVER, {{EFI_SECTION_PE32, pe}, {EFI_SECTION_RAW, {7}}})
                .Build(&bytes),
            EFI_SUCCESS);
  auto v = Parse(bytes);
  ASSERT_EQ(v.files.size(), 1u);
  EXPECT_EQ(v.files[0].sections[0].data, pe);
}

TEST(FirmwareVolumeBuilder, RefusesWhatCannotBeWritten) {
  std::vector<uint8_t> out;
  // The explicit size fixes the volume at 4096 bytes, so it cannot grow to hold 5000 bytes of
  // data.
  FirmwareVolumeBuilder small(4096);
  small.AddRawFile(kRawFile, EFI_FV_FILETYPE_RAW, std::vector<uint8_t>(5000));
  EXPECT_EQ(small.Build(&out), EFI_VOLUME_FULL);

  // A block size of zero cannot divide any volume into blocks.
  EXPECT_EQ(FirmwareVolumeBuilder(0, 0).Build(&out), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(FirmwareVolumeBuilder(4000, 4096).Build(&out), EFI_BAD_BUFFER_SIZE) << "not whole blocks";

  FirmwareVolumeBuilder huge;
  // The data alone already has the largest file size, and the headers come on top.
  huge.AddFile(kDriverFile, EFI_FV_FILETYPE_DRIVER, {{EFI_SECTION_RAW, std::vector<uint8_t>(FFS_FILE_SIZE_MAX)}});
  EXPECT_EQ(huge.Build(&out), EFI_BAD_BUFFER_SIZE);
  FirmwareVolumeBuilder hugeRaw;
  // The smallest excess: with the 24-byte header the file is one byte over the maximum.
  hugeRaw.AddRawFile(kRawFile, EFI_FV_FILETYPE_RAW, std::vector<uint8_t>(FFS_FILE_SIZE_MAX - 23));
  EXPECT_EQ(hugeRaw.Build(&out), EFI_BAD_BUFFER_SIZE);

  // No files at all is valid: a header and free space.
  std::vector<uint8_t> empty;
  ASSERT_EQ(FirmwareVolumeBuilder().Build(&empty), EFI_SUCCESS);
  EXPECT_TRUE(Parse(empty).files.empty());
}

// One way to damage the sample volume and the status the parser must give for it. `corrupt`
// patches the bytes in place and may also shorten them.
struct Corruption {
  const char *name;
  std::function<void(std::vector<uint8_t> &)> corrupt;
  EFI_STATUS expected;
};

// Each row reseals the checksum that covers its patch, unless the checksum itself is the fault or
// no header checksum covers the byte. Section rows need no resealing: the sample's files carry the
// fixed data marker instead of a checksum of their content.
const Corruption kCorruptions[] = {
    {"empty input", [](auto &b) { b.clear(); }, EFI_VOLUME_CORRUPTED},
    {"shorter than a header", [](auto &b) { b.resize(60); }, EFI_VOLUME_CORRUPTED},
    {"shorter than FvLength", [](auto &b) { b.resize(4000); }, EFI_VOLUME_CORRUPTED},
    {"no signature",
     [](auto &b) {
       // Breaks only the first letter of the signature at offset 40.
       b[40] = 'X';
       ResealVolumeHeader(b);
     },
     EFI_VOLUME_CORRUPTED},
    {"revision 1",
     [](auto &b) {
       b[55] = 1;
       ResealVolumeHeader(b);
     },
     EFI_VOLUME_CORRUPTED},
    {"header checksum", [](auto &b) { b[50] ^= 1; }, EFI_VOLUME_CORRUPTED},
    {"header length too small",
     [](auto &b) {
       // 56 bytes are just the fixed part of the header, with no room left for a block map.
       b[48] = 56;
       ResealVolumeHeader(b);
     },
     EFI_VOLUME_CORRUPTED},
    {"header length odd",
     [](auto &b) {
       // The header checksum is made of 16-bit words, which cannot cover an odd length.
       b[48] = 73;
       ResealVolumeHeader(b);
     },
     EFI_VOLUME_CORRUPTED},
    {"header length beyond volume",
     [](auto &b) {
       // The length becomes 0xFFFE. It is not resealed, since the helper would then sum 65534
       // bytes of a 4096-byte buffer.
       b[48] = 0xFE;
       b[49] = 0xFF;
     },
     EFI_VOLUME_CORRUPTED},
    {"block map without terminator",
     [](auto &b) {
       // Two entries of 2048 bytes cover the volume, but nothing ends the map.
       const uint32_t entries[4] = {1, 2048, 1, 2048};
       // The second entry takes the place of the terminator at offset 64, so the map runs to the
       // end of the 72-byte header without a closing zero entry.
       std::memcpy(&b[56], entries, sizeof entries);
       ResealVolumeHeader(b);
     },
     EFI_VOLUME_CORRUPTED},
    {"block map short of FvLength",
     [](auto &b) {
       // Byte 61 is the second byte of the block length: 0x1000 becomes 0x0800, and the map covers
       // 2048 of the 4096 bytes.
       b[61] = 0x08;
       ResealVolumeHeader(b);
     },
     EFI_VOLUME_CORRUPTED},
    {"block map entry of zero blocks",
     [](auto &b) {
       // The block count goes from 1 to 0 while the block length stays 4096; only an entry with
       // both fields zero ends the map.
       b[56] = 0;
       ResealVolumeHeader(b);
     },
     EFI_VOLUME_CORRUPTED},
    {"block map overflowing",
     [](auto &b) {
       // Count and length both become 0xFFFFFFFF. Their product is 0xFFFFFFFE00000001, of which
       // 32-bit arithmetic would keep only 1.
       std::memset(&b[56], 0xFF, 8);
       ResealVolumeHeader(b);
     },
     EFI_VOLUME_CORRUPTED},
    {"other file system",
     [](auto &b) {
       // A different file system GUID on an otherwise sound header is not damage, hence the
       // separate status.
       b[16] ^= 0x55;
       ResealVolumeHeader(b);
     },
     EFI_UNSUPPORTED},
    {"extension header outside the volume",
     [](auto &b) {
       // The extension header would start at 0x0FF8, or 4088, leaving 8 bytes where its GUID and
       // size need 20.
       b[52] = 0xF8;
       b[53] = 0x0F;
       ResealVolumeHeader(b);
     },
     EFI_VOLUME_CORRUPTED},
    {"extension header inside the volume header",
     [](auto &b) {
       // Offset 8 lies within the first 72 bytes, which belong to the volume header.
       b[52] = 8;
       ResealVolumeHeader(b);
     },
     EFI_VOLUME_CORRUPTED},
    {"file header checksum", [](auto &b) { b[kFreeformAt + 16] ^= 1; }, EFI_VOLUME_CORRUPTED},
    {"file data checksum not 0xAA", [](auto &b) { b[kFreeformAt + 17] = 0; }, EFI_VOLUME_CORRUPTED},
    {"file data checksum wrong",
     [](auto &b) {
       // The attribute turns byte 17 into a true checksum of the data, while the byte still holds
       // the fixed marker.
       b[kFreeformAt + 19] |= FFS_ATTRIB_CHECKSUM;
       ResealFileHeader(b, kFreeformAt);
     },
     EFI_VOLUME_CORRUPTED},
    {"file size zero",
     [](auto &b) {
       PutSize24(b, kFreeformAt + 20, 0);
       ResealFileHeader(b, kFreeformAt);
     },
     EFI_VOLUME_CORRUPTED},
    {"file size below header",
     [](auto &b) {
       // One less than the 24 bytes of the header, which the size has to include.
       PutSize24(b, kFreeformAt + 20, 23);
       ResealFileHeader(b, kFreeformAt);
     },
     EFI_VOLUME_CORRUPTED},
    {"file past the volume",
     [](auto &b) {
       // The file starts at 192, so a size of 4096 would end at 4288, past the end of the volume.
       PutSize24(b, kRawAt + 20, 4096);
       ResealFileHeader(b, kRawAt);
     },
     EFI_VOLUME_CORRUPTED},
    {"large file in an FFS2 volume",
     [](auto &b) {
       // The large header belongs to the FFS3 format; the sample carries the FFS2 GUID.
       b[kRawAt + 19] |= FFS_ATTRIB_LARGE_FILE;
       ResealFileHeader(b, kRawAt);
     },
     EFI_VOLUME_CORRUPTED},
    {"duplicate file name",
     [](auto &b) {
       // Copies the driver's 16-byte name over the raw file's, so that two files answer to one
       // GUID.
       std::memcpy(&b[kRawAt], &b[kDriverAt], 16);
       ResealFileHeader(b, kRawAt);
     },
     EFI_VOLUME_CORRUPTED},
    {"section size zero", [](auto &b) { PutSize24(b, kFreeformData + 8, 0); }, EFI_VOLUME_CORRUPTED},
    {"section size below header", [](auto &b) { PutSize24(b, kFreeformData + 8, 3); }, EFI_VOLUME_CORRUPTED},
    {"section past its file", [](auto &b) { PutSize24(b, kFreeformData + 16, 8); }, EFI_VOLUME_CORRUPTED},
    {"extended section size zero", [](auto &b) { PutSize24(b, kFreeformData + 16, EFI_SECTION_SIZE_EXTENDED); },
     EFI_VOLUME_CORRUPTED},  // the last section is 7 bytes: no room for the longer header
    {"extended section past its file",
     [](auto &b) {
       // All ones in the 24-bit size mean that a 32-bit size follows. The four bytes there are
       // image data, 0x692D5A4D when read as a number, far more than the file holds.
       PutSize24(b, kDriverData, EFI_SECTION_SIZE_EXTENDED);  // PE32 section: ExtendedSize reads "MZ-i"
     },
     EFI_VOLUME_CORRUPTED},
};

TEST(ParseFirmwareVolume, CorruptedVolumesAreRefused) {
  for (const auto &c : kCorruptions) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that no damage carries over to the next.
    auto b = test::BuildSampleVolume();
    c.corrupt(b);
    FirmwareVolume v;
    // A mark no parse of the sample would produce: it shows that a failed parse leaves the
    // caller's volume alone.
    v.length = 12345;
    EXPECT_EQ(ParseFirmwareVolume(b.data(), b.size(), &v), c.expected);
    EXPECT_EQ(v.length, 12345u) << "output untouched on failure";
  }
}

TEST(ParseFirmwareVolume, FileStatesDecideWhatIsListed) {
  struct Case {
    const char *name;
    // The highest bit set after inverting decides: 0xF8 gives 0x07, data valid; 0xE8 gives 0x17,
    // deleted; 0xFE gives 0x01, a header still being written.
    uint8_t storedState;  // erase polarity 1: bits inverted
    // The changed file is the second of three: 2 means that only it was skipped, 1 that the walk
    // stopped there and the raw file was not reached.
    size_t files;         // files listed
  };
  const Case cases[] = {
      {"data valid", 0xF8, 3},
      {"marked for update", 0xF0, 3},
      {"deleted: skipped, walk goes on", 0xE8, 2},
      {"header invalid: skipped", 0xD8, 2},
      {"header valid, data not yet: skipped", 0xFC, 2},
      {"header under construction: the list ends there", 0xFE, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto b = test::BuildSampleVolume();
    // No resealing is needed, as the header checksum leaves the state byte out.
    b[kFreeformAt + 23] = c.storedState;
    auto v = Parse(b);
    EXPECT_EQ(v.files.size(), c.files);
  }
}

TEST(ParseFirmwareVolume, FreeSpaceEndsTheFileList) {
  auto b = test::BuildSampleVolume();
  // An erased header marks the start of free space, so the intact raw file behind it at 192 must
  // not be listed.
  std::memset(&b[kFreeformAt], 0xFF, 24);  // an erased header where the second file was
  auto v = Parse(b);
  ASSERT_EQ(v.files.size(), 1u);
  EXPECT_TRUE(GuidEquals(v.files[0].name, kDriverFile));

  // Bytes after FvLength are not part of the volume.
  auto longer = test::BuildSampleVolume();
  // Zero bytes, unlike erased ones, would look like a broken header if the walk went past the
  // volume length.
  longer.resize(longer.size() + 100, 0x00);
  EXPECT_EQ(Parse(longer).files.size(), 3u);
}

TEST(ParseFirmwareVolume, LargeFileHeaderInAnFfs3Volume) {
  std::vector<uint8_t> b;
  // Starts from an empty volume and writes the file by hand at 72, the first position after the
  // header.
  ASSERT_EQ(FirmwareVolumeBuilder().Build(&b), EFI_SUCCESS);
  // Large files are allowed only under this GUID, so the volume is turned into FFS3 and its header
  // sealed again.
  std::memcpy(&b[16], &EFI_FIRMWARE_FILE_SYSTEM3_GUID, sizeof(EFI_GUID));
  ResealVolumeHeader(b);

  EFI_FFS_FILE_HEADER2 h{};
  h.Name = kRawFile;
  h.Type = EFI_FV_FILETYPE_RAW;
  h.Attributes = FFS_ATTRIB_LARGE_FILE;
  // The whole file including the 32-byte header, so 36. The 24-bit size field stays zero.
  h.ExtendedSize = sizeof h + 4;
  std::memcpy(&b[72], &h, sizeof h);
  std::memcpy(&b[72 + sizeof h], "BIG!", 4);
  b[72 + 17] = FFS_FIXED_CHECKSUM;
  b[72 + 23] = 0xF8;
  ResealFileHeader(b, 72, sizeof h);  // the checksum covers all 32 bytes

  auto v = Parse(b);
  ASSERT_EQ(v.files.size(), 1u);
  EXPECT_EQ(v.files[0].data, Bytes("BIG!"));

  // Byte 25 is the second byte of the 64-bit size, so 0x24 becomes 0x2024, or 8228, in a volume of
  // 4096 bytes.
  b[72 + 25] = 0x20;  // ExtendedSize 0x2024: past the volume
  ResealFileHeader(b, 72, sizeof h);
  FirmwareVolume refused;
  EXPECT_EQ(ParseFirmwareVolume(b.data(), b.size(), &refused), EFI_VOLUME_CORRUPTED);
}

// ---- The protocol ----

class FirmwareVolumeServiceTest : public testing::Test {
 protected:
  // `pool_` must be declared before `service_`: the service is built with the pool's table, and
  // this order also destroys the service first.
  FirmwareVolumeServiceTest() : service_(Parse(test::BuildSampleVolume()), pool_.BootServices()) {}
  // Runs for every test of the fixture, so each buffer the service allocates has to be released
  // through `pool_` before the test ends.
  ~FirmwareVolumeServiceTest() override { EXPECT_EQ(pool_.OutstandingBlocks(), 0u) << "pool blocks leaked"; }

  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv() { return service_.Protocol(); }

  test::PlatformDouble pool_;
  FirmwareVolumeService service_;
};

TEST_F(FirmwareVolumeServiceTest, ProtocolIsTheObject) {
  // The protocol pointer and the object share one address, which lets calls get from the first
  // argument back to the service.
  EXPECT_EQ(static_cast<void *>(Fv()), static_cast<void *>(&service_));
  EXPECT_EQ(FirmwareVolumeService::FromProtocol(Fv()), &service_);
  // A protocol the service did not make must give null instead of a cast to an unrelated object.
  EFI_FIRMWARE_VOLUME2_PROTOCOL stranger{};
  EXPECT_EQ(FirmwareVolumeService::FromProtocol(&stranger), nullptr);
  EXPECT_EQ(Fv()->KeySize, 8u);
}

TEST_F(FirmwareVolumeServiceTest, ReadSectionAllocatesWhenBufferIsNull) {
  VOID *buffer = nullptr;
  UINTN size = 0;
  // A nonzero start value shows that the service really writes the authentication status.
  UINT32 auth = 0xDEAD;
  ASSERT_EQ(Fv()->ReadSection(Fv(), &kDriverFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_SUCCESS);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(buffer, "\x01\x02\x03\x04\x05", 5), 0);
  EXPECT_EQ(auth, 0u);
  EXPECT_EQ(pool_.OutstandingBlocks(), 1u);
  // Without this the fixture's destructor would report a leak.
  pool_.FreeBlock(buffer);
}

struct SectionCase {
  const char *name;
  const EFI_GUID *file;
  EFI_SECTION_TYPE type;
  UINTN instance;
  // With a nonzero value the test supplies its own buffer and gives this as its size.
  UINTN callerBuffer;  // 0: null *Buffer (the service allocates)
  EFI_STATUS expected;
  std::vector<uint8_t> data;  // bytes delivered
  // The full size of the section, also when the data is cut: 3 bytes delivered, 5 reported. On an
  // error it is the untouched start value 99.
  UINTN sizeOut;
};

// A GUID that none of the sample's files has.
const EFI_GUID kMissingFile = {0xDEADBEEF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Instances count only sections of the type asked for, within one file. With EFI_SECTION_ALL they
// count every section, so instance 1 is the user interface text after the PE32 image.
const SectionCase kSectionCases[] = {
    {"first RAW", &kDriverFile, EFI_SECTION_RAW, 0, 0, EFI_SUCCESS, {1, 2, 3, 4, 5}, 5},
    {"second RAW is empty", &kDriverFile, EFI_SECTION_RAW, 1, 0, EFI_SUCCESS, {}, 0},
    {"third RAW", &kDriverFile, EFI_SECTION_RAW, 2, 0, EFI_SUCCESS, {0x42}, 1},
    {"no fourth RAW", &kDriverFile, EFI_SECTION_RAW, 3, 0, EFI_NOT_FOUND, {}, 99},
    {"PE32 without its header", &kDriverFile, EFI_SECTION_PE32, 0, 0, EFI_SUCCESS, Bytes("MZ-image"), 8},
    {"type not in the file", &kDriverFile, EFI_SECTION_VERSION, 0, 0, EFI_NOT_FOUND, {}, 99},
    {"any type, instance 1", &kDriverFile, EFI_SECTION_ALL, 1, 0, EFI_SUCCESS, {'P', 0, 'c', 0, 'd', 0, 0, 0}, 8},
    {"aligned section of another file", &kFreeformFile, EFI_SECTION_RAW, 2, 0, EFI_SUCCESS, {0x33, 0x33, 0x33}, 3},
    {"missing file", &kMissingFile, EFI_SECTION_RAW, 0, 0, EFI_NOT_FOUND, {}, 99},
    {"RAW file has no sections", &kRawFile, EFI_SECTION_RAW, 0, 0, EFI_NOT_FOUND, {}, 99},
    {"huge instance", &kDriverFile, EFI_SECTION_RAW, ~UINTN(0), 0, EFI_NOT_FOUND, {}, 99},
    {"caller buffer exact", &kDriverFile, EFI_SECTION_RAW, 0, 5, EFI_SUCCESS, {1, 2, 3, 4, 5}, 5},
    {"caller buffer larger", &kDriverFile, EFI_SECTION_RAW, 0, 16, EFI_SUCCESS, {1, 2, 3, 4, 5}, 5},
    {"caller buffer too small: truncated",
     &kDriverFile,
     EFI_SECTION_RAW,
     0,
     3,
     EFI_WARN_BUFFER_TOO_SMALL,
     {1, 2, 3},
     5},
};

TEST_F(FirmwareVolumeServiceTest, ReadSectionCases) {
  for (const auto &c : kSectionCases) {
    SCOPED_TRACE(c.name);
    // The guard bytes hold 0xEE and are checked after the call, so a write past the stated size
    // shows up.
    std::vector<uint8_t> caller(c.callerBuffer + 8, 0xEE);  // 8 guard bytes past the size given
    VOID *buffer = c.callerBuffer != 0 ? caller.data() : nullptr;
    UINTN size = c.callerBuffer != 0 ? c.callerBuffer : 99;
    UINT32 auth = 0;
    EXPECT_EQ(Fv()->ReadSection(Fv(), c.file, c.type, c.instance, &buffer, &size, &auth), c.expected);
    // EFI_ERROR is false for warnings, so the truncated read goes on to the checks of data and
    // size below.
    if (EFI_ERROR(c.expected)) {
      // After an error neither the buffer pointer nor the size may have changed.
      EXPECT_EQ(buffer, c.callerBuffer != 0 ? caller.data() : nullptr);
      EXPECT_EQ(size, c.callerBuffer != 0 ? c.callerBuffer : 99u);
      continue;
    }
    EXPECT_EQ(size, c.sizeOut);
    // Holds for the empty section too: the caller gets a real block with size 0 and still has to
    // free it.
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + c.data.size()),
              c.data);
    if (c.callerBuffer != 0) {
      // The service must fill the caller's buffer and not replace the pointer with an allocated
      // one.
      EXPECT_EQ(buffer, caller.data());
      for (size_t i = c.callerBuffer; i < caller.size(); ++i) ASSERT_EQ(caller[i], 0xEE) << "wrote past the buffer";
    } else {
      pool_.FreeBlock(buffer);
    }
  }
}

TEST_F(FirmwareVolumeServiceTest, ReadSectionWithoutPoolReportsOutOfResources) {
  pool_.FailAllAllocations(true);
  VOID *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth;
  EXPECT_EQ(Fv()->ReadSection(Fv(), &kDriverFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  // Missing type and attribute pointers are reported before any allocation is tried, so the
  // failing pool does not change this status.
  EXPECT_EQ(Fv()->ReadFile(Fv(), &kRawFile, &buffer, &size, nullptr, nullptr, &auth), EFI_INVALID_PARAMETER);
  EFI_FV_FILETYPE type;
  EFI_FV_FILE_ATTRIBUTES attributes;
  EXPECT_EQ(Fv()->ReadFile(Fv(), &kRawFile, &buffer, &size, &type, &attributes, &auth), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(FirmwareVolumeServiceTest, ReadSectionRefusesNullArguments) {
  VOID *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth;
  EXPECT_EQ(Fv()->ReadSection(Fv(), nullptr, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fv()->ReadSection(Fv(), &kDriverFile, EFI_SECTION_RAW, 0, nullptr, &size, &auth), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fv()->ReadSection(Fv(), &kDriverFile, EFI_SECTION_RAW, 0, &buffer, nullptr, &auth), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fv()->ReadSection(Fv(), &kDriverFile, EFI_SECTION_RAW, 0, &buffer, &size, nullptr), EFI_INVALID_PARAMETER);
  // The copy has working function pointers but another address, so the call itself arrives and the
  // service has to refuse the unknown `This`.
  EFI_FIRMWARE_VOLUME2_PROTOCOL stranger = *Fv();
  EXPECT_EQ(stranger.ReadSection(&stranger, &kDriverFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth),
            EFI_INVALID_PARAMETER);
}

TEST_F(FirmwareVolumeServiceTest, ReadFileReturnsTheWholeFileData) {
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 1;
  UINTN size = 0;
  // Buffer null: type, attributes and size only.
  ASSERT_EQ(Fv()->ReadFile(Fv(), &kDriverFile, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  // The size of the five sections with their headers and padding, without the 24-byte file header.
  EXPECT_EQ(size, 45u);
  EXPECT_EQ(type, EFI_FV_FILETYPE_DRIVER);
  EXPECT_EQ(attributes, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
  EXPECT_EQ(auth, 0u);

  VOID *buffer = nullptr;
  ASSERT_EQ(Fv()->ReadFile(Fv(), &kRawFile, &buffer, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(std::string(static_cast<char *>(buffer), size), "raw file data");
  pool_.FreeBlock(buffer);

  // A caller's buffer of 4 bytes gets the first 4 bytes and a warning, while the size reports all
  // 13.
  char small[4];
  buffer = small;
  size = sizeof small;
  EXPECT_EQ(Fv()->ReadFile(Fv(), &kRawFile, &buffer, &size, &type, &attributes, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(small, 4), "raw ");
  EXPECT_EQ(size, 13u);

  EXPECT_EQ(Fv()->ReadFile(Fv(), &kMissingFile, &buffer, &size, &type, &attributes, &auth), EFI_NOT_FOUND);
}

TEST_F(FirmwareVolumeServiceTest, GetNextFileWalksWithTheKeyAndFilter) {
  // The key is the walk's only memory between calls, and all zeros means start from the beginning.
  // Its length has to come from the protocol.
  std::vector<uint8_t> key(Fv()->KeySize, 0);
  auto walk = [&](EFI_FV_FILETYPE filter) {
    std::fill(key.begin(), key.end(), 0);
    std::vector<std::pair<EFI_FV_FILETYPE, UINTN>> seen;
    // The bound keeps a walk that never reports its end from hanging the test.
    for (int guard = 0; guard < 10; ++guard) {
      // The type goes in as the filter and comes out as the type found, so it has to be set again
      // each round; otherwise a walk over all types would narrow to the first one found.
      EFI_FV_FILETYPE type = filter;
      EFI_GUID name;
      EFI_FV_FILE_ATTRIBUTES attributes;
      UINTN size;
      EFI_STATUS s = Fv()->GetNextFile(Fv(), key.data(), &type, &name, &attributes, &size);
      if (s == EFI_NOT_FOUND) break;
      EXPECT_EQ(s, EFI_SUCCESS);
      seen.emplace_back(type, size);
    }
    return seen;
  };
  using Seen = std::vector<std::pair<EFI_FV_FILETYPE, UINTN>>;
  EXPECT_EQ(walk(EFI_FV_FILETYPE_ALL),
            (Seen{{EFI_FV_FILETYPE_DRIVER, 45}, {EFI_FV_FILETYPE_FREEFORM, 23}, {EFI_FV_FILETYPE_RAW, 13}}));
  EXPECT_EQ(walk(EFI_FV_FILETYPE_RAW), (Seen{{EFI_FV_FILETYPE_RAW, 13}}));
  EXPECT_EQ(walk(EFI_FV_FILETYPE_APPLICATION), Seen{});
  // A key from beyond the end (or garbage) ends the walk instead of reading past the list.
  std::fill(key.begin(), key.end(), 0xFF);
  // Every key byte is 0xFF at this point, a position far beyond the three files.
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
  EFI_GUID name;
  EFI_FV_FILE_ATTRIBUTES attributes;
  UINTN size;
  EXPECT_EQ(Fv()->GetNextFile(Fv(), key.data(), &type, &name, &attributes, &size), EFI_NOT_FOUND);
}

TEST_F(FirmwareVolumeServiceTest, VolumeIsReadOnlyAndHasNoInfo) {
  EFI_FV_ATTRIBUTES attributes = 0;
  ASSERT_EQ(Fv()->GetVolumeAttributes(Fv(), &attributes), EFI_SUCCESS);
  EXPECT_NE(attributes & EFI_FV2_READ_STATUS, 0u);
  EXPECT_EQ(attributes & (EFI_FV2_WRITE_STATUS | EFI_FV2_WRITE_ENABLE_CAP), 0u);
  // The alignment field holds a power of two in bits 16 and up: 3 means 2^3, or 8 bytes.
  EXPECT_EQ(attributes & EFI_FV2_ALIGNMENT, 0x00030000u);

  // Asking for the attributes already in force changes nothing and is allowed even on a read-only
  // volume.
  EFI_FV_ATTRIBUTES same = attributes;
  EXPECT_EQ(Fv()->SetVolumeAttributes(Fv(), &same), EFI_SUCCESS);
  EFI_FV_ATTRIBUTES writable = attributes | EFI_FV2_WRITE_STATUS;
  EXPECT_EQ(Fv()->SetVolumeAttributes(Fv(), &writable), EFI_ACCESS_DENIED);
  // The refused call also puts the attributes still in force back into the caller's variable.
  EXPECT_EQ(writable, attributes);

  EFI_FV_WRITE_FILE_DATA file{};
  EXPECT_EQ(Fv()->WriteFile(Fv(), 1, EFI_FV_RELIABLE_WRITE, &file), EFI_WRITE_PROTECTED);
  UINTN size = 0;
  EXPECT_EQ(Fv()->GetInfo(Fv(), &kDriverFile, &size, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Fv()->SetInfo(Fv(), &kDriverFile, 0, nullptr), EFI_UNSUPPORTED);
}

// The way a driver reaches its own raw section: the volume's protocol on a handle of
// the platform, the section buffer from the platform's pool, freed by the caller.
TEST(FirmwareVolumeService, ReadSectionThroughThePlatform) {
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  FirmwareVolumeService service(Parse(test::BuildSampleVolume()), bs);
  // A null handle asks the platform to create a new one for the protocol.
  EFI_HANDLE device = nullptr;
  ASSERT_EQ(platform.InstallProtocol(&device, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, service.Protocol()), EFI_SUCCESS);

  void *interface = nullptr;
  ASSERT_EQ(bs->HandleProtocol(device, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(interface);
  VOID *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 7;
  // The platform may already have blocks out, so the test compares with this count and not with
  // zero.
  size_t before = platform.TotalOutstandingBlocks();
  ASSERT_EQ(fv->ReadSection(fv, &kDriverFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(auth, 0u);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), before + 1) << "the buffer is a pool block";
  // Freed through the boot services as a driver would do it, which works only if the buffer came
  // from that same pool.
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), before);
  EXPECT_EQ(platform.InvalidFrees(), 0u);

  // Makes the next allocation fail, so that the same read has to report it and leave the buffer
  // pointer null.
  platform.FailAllocationAt(1);
  buffer = nullptr;
  EXPECT_EQ(fv->ReadSection(fv, &kDriverFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  // The platform outlives the service, which is destroyed first as the later local, so the
  // protocol has to leave the handle before that.
  EXPECT_EQ(platform.UninstallProtocol(device, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, service.Protocol()), EFI_SUCCESS);
}

// The fuzz seeds are the fixture's volumes; set VESK_REGENERATE_SEEDS=1 to rewrite them.
TEST(ParseFirmwareVolume, FuzzSeedsAreTheFixtureVolumes) {
  auto dir = std::filesystem::path(VESK_SOURCE_DIR) / "tests/host/pi/corpus/fuzz-firmware-volume";
  const std::pair<const char *, std::vector<uint8_t>> seeds[] = {
      {"sample.fv", test::BuildSampleVolume({.blockSize = 256})},
      {"sample-named-checksummed.fv", test::BuildSampleVolume({.named = true, .dataChecksums = true, .blockSize = 64})},
      {"nested-lzma.fv", test::BuildNestedVolume()},
  };
  for (const auto &[name, bytes] : seeds) {
    // Rewriting comes before the comparison, so a run with the variable set compares what it has
    // just written. The temporary stream is closed at the end of its statement, before the file is
    // read.
    if (std::getenv("VESK_REGENERATE_SEEDS") != nullptr)
      std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    std::vector<uint8_t> stored = vesk::test::ReadTestFile((dir / name).string());
    EXPECT_EQ(stored, bytes) << name;
    FirmwareVolume v;
    EXPECT_EQ(ParseFirmwareVolume(stored.data(), stored.size(), &v), EFI_SUCCESS) << name;
  }
  // The nested seed reaches the volume inside: the fuzzer starts from a walk that opens it.
  FirmwareVolume nested;
  // Index 2 is the nested volume, so the order of the table above matters here.
  ASSERT_EQ(ParseFirmwareVolume(seeds[2].second.data(), seeds[2].second.size(), &nested), EFI_SUCCESS);
  ASSERT_EQ(nested.files.size(), 1u);
  ASSERT_EQ(nested.files[0].volumes.size(), 1u);
  // The inner volume holds three files of its own, reached through the `volumes` of the single
  // outer file.
  EXPECT_EQ(nested.files[0].volumes[0].files.size(), 3u);
}

}  // namespace
}  // namespace vesk::host
