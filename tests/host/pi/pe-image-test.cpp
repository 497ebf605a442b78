/*
 * Checks the PE32+ mapper by loading images into memory and inspecting the result, down to calling
 * the entry point of one. Most tests start from the bytes of BuildSyntheticPe, whose fixed layout
 * gives the addresses to look at and the file offsets to patch. Good images must come out
 * relocated, zero-filled and protected by section; each row of the malformation table spoils a
 * fresh image and must be refused without leaving a mapping. The last test keeps the stored fuzz
 * seeds equal to what the fixture builds.
 */
#include "host/pi/pe-image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "pe-fixture.h"
#include "support/memory.h"
#include "tests/doubles/test-files.h"
#include "uefi/pe-image.h"

namespace vesk::host {
namespace {

using test::BuildSyntheticPe;
using test::Put16;
using test::Put32;
using test::SyntheticPe;

std::vector<uint8_t> ReadFile(const std::filesystem::path &path) { return vesk::test::ReadTestFile(path.string()); }

TEST(MapPeImage, SyntheticImageIsRelocatedZeroFilledAndRuns) {
  auto file = BuildSyntheticPe();
  std::unique_ptr<MappedImage> image;
  ASSERT_EQ(MapPeImage(file.data(), file.size(), &image), EFI_SUCCESS);
  ASSERT_NE(image, nullptr);

  auto *base = static_cast<uint8_t *>(image->base);
  auto actual = reinterpret_cast<uint64_t>(base);
  EXPECT_EQ(actual % 4096, 0u);
  EXPECT_EQ(image->size, SyntheticPe::kSizeOfImage);
  EXPECT_EQ(image->entryRva, SyntheticPe::kEntryRva);
  EXPECT_EQ(image->subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(image->preferredBase, SyntheticPe::kImageBase);
  // At the preferred base the relocation delta would be zero, and the pointer checks below would
  // pass even if no fixup had been applied.
  EXPECT_NE(actual, SyntheticPe::kImageBase) << "relocation path not exercised";

  EXPECT_EQ(std::memcmp(base, file.data(), 0x200), 0) << "headers are mapped at the base";
  EXPECT_EQ(std::memcmp(base + SyntheticPe::kTargetRva, "VESK", 4), 0);
  // The file stores 0x140001020 here; relocation replaces the preferred base with the actual one
  // and keeps the offset 0x1020.
  EXPECT_EQ(LoadLe64(base + SyntheticPe::kPointerRva), actual + SyntheticPe::kTargetRva);
  EXPECT_EQ(LoadLe64(base + SyntheticPe::kBssPointerRva), actual + SyntheticPe::kBssRva);
  // Past the .text bytes of the file, past VirtualSize, and all of .bss: zero.
  for (uint32_t rva : {0x1030u, 0x11FFu, 0x2010u, SyntheticPe::kBssRva, SyntheticPe::kBssRva + 0xFFu, 0x3FFFu})
    EXPECT_EQ(base[rva], 0) << "rva " << std::hex << rva;

  // The entry point reads its own relocated pointer: mapped executable, fixups in place.
  using Entry = uint64_t(EFIAPI *)();
  auto entry = reinterpret_cast<Entry>(base + image->entryRva);
  // The code runs in the test process itself. Its 7-byte mov ends at 0x1007, and 0x1007 + 9 =
  // 0x1010 is the relocated pointer it returns.
  EXPECT_EQ(entry(), actual + SyntheticPe::kTargetRva);
}

TEST(MapPeImage, MoveKeepsOneOwner) {
  auto file = BuildSyntheticPe();
  std::unique_ptr<MappedImage> image;
  ASSERT_EQ(MapPeImage(file.data(), file.size(), &image), EFI_SUCCESS);
  void *base = image->base;
  // Only the object inside the unique_ptr is moved from; `image` still owns the emptied one, whose
  // destructor runs at the reset below.
  MappedImage moved(std::move(*image));
  EXPECT_EQ(image->base, nullptr);
  EXPECT_EQ(moved.base, base);
  EXPECT_EQ(moved.MappedLength(), 0x4000u);
  image.reset();  // the moved-from object must not unmap
  // If the reset had unmapped the pages, this read would fault, so reaching the comparison already
  // shows that the mapping survived.
  EXPECT_EQ(std::memcmp(static_cast<uint8_t *>(moved.base) + SyntheticPe::kTargetRva, "VESK", 4), 0);
}

TEST(MapPeImage, EverySubsystemOfEfiIsAccepted) {
  for (uint16_t subsystem : {EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER,
                             EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER}) {
    auto file = BuildSyntheticPe({.subsystem = subsystem});
    std::unique_ptr<MappedImage> image;
    ASSERT_EQ(MapPeImage(file.data(), file.size(), &image), EFI_SUCCESS) << subsystem;
    EXPECT_EQ(image->subsystem, subsystem);
  }
}

TEST(MapPeImage, DriverImagesOfTheTreeMap) {
  for (const char *name :
       {"pcd-database-driver", "platform-setup-driver", "vlan-config-driver", "health-manager-driver"}) {
    SCOPED_TRACE(name);
    // The drivers must have been built before this test runs, since it reads them from the build
    // directory.
    auto path = std::filesystem::path(VESK_BUILD_DIR) / "efi" / (std::string(name) + ".efi");
    auto file = ReadFile(path);
    ASSERT_FALSE(file.empty()) << path;
    std::unique_ptr<MappedImage> image;
    ASSERT_EQ(MapPeImage(file.data(), file.size(), &image), EFI_SUCCESS);
    EXPECT_EQ(image->subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
    // RVA 0 is where the headers lie, so a real entry point is above it.
    EXPECT_GT(image->entryRva, 0u);
    EXPECT_LT(image->entryRva, image->size);
    EXPECT_EQ(std::memcmp(image->base, file.data(), 2), 0);
  }
}

// Pages carry their sections' permissions: data is writable, while a write to code,
// read-only data or the headers faults and is told as a platform fault.
TEST(MapPeImage, SectionsAreMappedWithTheirPermissions) {
  auto file = BuildSyntheticPe();
  std::unique_ptr<MappedImage> image;
  ASSERT_EQ(MapPeImage(file.data(), file.size(), &image), EFI_SUCCESS);
  // Volatile keeps the compiler from dropping the stores whose faults are being tested.
  auto *base = static_cast<volatile uint8_t *>(image->base);
  base[SyntheticPe::kBssRva] = 0x5A;
  EXPECT_EQ(base[SyntheticPe::kBssRva], 0x5A);
  // In this style each death test starts the test binary again and runs this test up to the
  // statement, so the child process maps an image of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message gives the offset within the section: 0x1020 - 0x1000 = 0x20.
  EXPECT_DEATH(base[SyntheticPe::kTargetRva] = 0,
               "platform fault: write to the code of a loaded image \\(\\.text \\+ 0x20");
  EXPECT_DEATH(base[SyntheticPe::kRelocRva + 4] = 0,
               "platform fault: write to the read-only data of a loaded image \\(\\.reloc \\+ 0x4");
  EXPECT_DEATH(base[2] = 0, "platform fault: write to the read-only data of a loaded image \\(headers");
}

// One way to spoil a good image. Rows expecting EFI_LOAD_ERROR are broken files and leave `reason`
// null, so their message goes unchecked; rows expecting EFI_UNSUPPORTED are readable images that
// the mapper will not load, and their message must match exactly.
struct Malformation {
  const char *name;
  std::function<void(std::vector<uint8_t> &)> corrupt;
  EFI_STATUS expected;
  const char *reason = nullptr;  // what the refusal of a well-formed image says it is
};

constexpr uint32_t kOpt = SyntheticPe::kOptionalHeader;
// Within a section header the rows patch VirtualSize at 8, VirtualAddress at 12, SizeOfRawData at
// 16, PointerToRawData at 20 and Characteristics at 36. The order .text, .reloc, .bss holds only
// for an image built with relocations.
constexpr uint32_t kText = SyntheticPe::kSectionTable;
constexpr uint32_t kRelocSection = SyntheticPe::kSectionTable + SyntheticPe::kSectionHeaderSize;
constexpr uint32_t kBssSection = kRelocSection + SyntheticPe::kSectionHeaderSize;
constexpr uint32_t kBlock = SyntheticPe::kRelocRaw;
// In PE32+ the data directories start 112 bytes into the optional header and take 8 bytes each;
// number 5 is the base relocation table, with its RVA first and its size 4 bytes later.
constexpr uint32_t kRelocDir = kOpt + 112 + 5 * 8;

// Many rows miss a limit narrowly or wrap in 32 bits. A .bss of 0x1001 bytes ends at 0x3000 +
// 0x1001 = 0x4001, one past SizeOfImage; at 0xFFFFFF80 its 0x100 bytes would wrap round to 0x80.
// The relocation directory is 16 bytes, an 8-byte block header and four 2-byte entries: placed at
// 0x3FF8 it ends at 0x4008, a block of 24 overruns it, and a directory size of 20 leaves 4 bytes,
// too few for another header.
const Malformation kMalformations[] = {
    {"empty", [](auto &b) { b.clear(); }, EFI_LOAD_ERROR},
    {"truncated in DOS header", [](auto &b) { b.resize(40); }, EFI_LOAD_ERROR},
    {"truncated in optional header", [](auto &b) { b.resize(kOpt + 60); }, EFI_LOAD_ERROR},
    {"truncated before SizeOfHeaders", [](auto &b) { b.resize(0x1F0); }, EFI_LOAD_ERROR},
    {"truncated in section data", [](auto &b) { b.resize(0x500); }, EFI_LOAD_ERROR},
    {"no MZ", [](auto &b) { b[0] = 'X'; }, EFI_LOAD_ERROR},
    {"e_lfanew past the end", [](auto &b) { Put32(b, 60, 0xFFFFFFF0); }, EFI_LOAD_ERROR},
    {"e_lfanew inside DOS header", [](auto &b) { Put32(b, 60, 8); }, EFI_LOAD_ERROR},
    {"no PE signature", [](auto &b) { b[SyntheticPe::kPeOffset + 1] = 'X'; }, EFI_LOAD_ERROR},
    {"garbage magic", [](auto &b) { Put16(b, kOpt, 0x1234); }, EFI_LOAD_ERROR},
    {"PE32 magic", [](auto &b) { Put16(b, kOpt, EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC); }, EFI_UNSUPPORTED,
     "it is a PE32 (32-bit) image, not PE32+"},
    {"i386 machine", [](auto &b) { Put16(b, SyntheticPe::kFileHeader, 0x014C); }, EFI_UNSUPPORTED,
     "it is built for machine 0x14C, not x64 (0x8664)"},
    {"ARM64 machine", [](auto &b) { Put16(b, SyntheticPe::kFileHeader, 0xAA64); }, EFI_UNSUPPORTED,
     "it is built for machine 0xAA64, not x64 (0x8664)"},
    {"Windows GUI subsystem", [](auto &b) { Put16(b, kOpt + 68, 2); }, EFI_UNSUPPORTED,
     "its subsystem 2 is not an EFI application or driver"},
    {"relocations stripped", [](auto &b) { b = BuildSyntheticPe({.relocations = false}); }, EFI_UNSUPPORTED,
     "its base relocations were stripped, so it cannot be moved from its base 0x140000000"},
    {"optional header too short", [](auto &b) { Put16(b, SyntheticPe::kFileHeader + 16, 100); }, EFI_LOAD_ERROR},
    {"more directories than the header holds", [](auto &b) { Put32(b, kOpt + 108, 17); }, EFI_LOAD_ERROR},
    {"directories past SizeOfOptionalHeader", [](auto &b) { Put16(b, SyntheticPe::kFileHeader + 16, 112 + 8 * 4); },
     EFI_LOAD_ERROR},
    {"SizeOfImage zero", [](auto &b) { Put32(b, kOpt + 56, 0); }, EFI_LOAD_ERROR},
    {"SizeOfImage absurd", [](auto &b) { Put32(b, kOpt + 56, 0xFFFFF000); }, EFI_LOAD_ERROR},
    {"SizeOfHeaders below section table", [](auto &b) { Put32(b, kOpt + 60, 0x100); }, EFI_LOAD_ERROR},
    {"SizeOfHeaders beyond file", [](auto &b) { Put32(b, kOpt + 60, 0x10000); }, EFI_LOAD_ERROR},
    {"section table beyond file", [](auto &b) { Put16(b, SyntheticPe::kFileHeader + 2, 0xFFFF); }, EFI_LOAD_ERROR},
    {"raw data past the file", [](auto &b) { Put32(b, kText + 20, 0x580); }, EFI_LOAD_ERROR},
    {"raw data size wraps",
     [](auto &b) {
       Put32(b, kText + 8, 0);  // VirtualSize 0: raw size counts
       // In 32 bits the end of the raw data would be 0x200 + 0xFFFFFFFF = 0x1FF, which looks as if
       // it were inside the file.
       Put32(b, kText + 16, 0xFFFFFFFF);
     },
     EFI_LOAD_ERROR},
    {"section beyond SizeOfImage", [](auto &b) { Put32(b, kBssSection + 8, 0x1001); }, EFI_LOAD_ERROR},
    {"section VA wraps", [](auto &b) { Put32(b, kBssSection + 12, 0xFFFFFF80); }, EFI_LOAD_ERROR},
    {"section over the headers", [](auto &b) { Put32(b, kText + 12, 0x100); }, EFI_LOAD_ERROR},
    {"sections overlap", [](auto &b) { Put32(b, kRelocSection + 12, 0x1010); }, EFI_LOAD_ERROR},
    {"entry point outside the image", [](auto &b) { Put32(b, kOpt + 16, 0x8000); }, EFI_LOAD_ERROR},
    {"entry point in no section", [](auto &b) { Put32(b, kOpt + 16, 0x1800); }, EFI_LOAD_ERROR},
    {"relocation directory beyond image", [](auto &b) { Put32(b, kRelocDir, 0x3FF8); }, EFI_LOAD_ERROR},
    {"relocation directory size wraps", [](auto &b) { Put32(b, kRelocDir + 4, 0xFFFFFFF8); }, EFI_LOAD_ERROR},
    {"block size zero", [](auto &b) { Put32(b, kBlock + 4, 0); }, EFI_LOAD_ERROR},
    {"block size below header", [](auto &b) { Put32(b, kBlock + 4, 7); }, EFI_LOAD_ERROR},
    {"block size odd", [](auto &b) { Put32(b, kBlock + 4, 15); }, EFI_LOAD_ERROR},
    {"block larger than directory", [](auto &b) { Put32(b, kBlock + 4, 24); }, EFI_LOAD_ERROR},
    {"partial block after the last", [](auto &b) { Put32(b, kRelocDir + 4, 20); }, EFI_LOAD_ERROR},
    {"HIGHLOW entry", [](auto &b) { Put16(b, kBlock + 8, (3 << 12) | 0x10); }, EFI_LOAD_ERROR},
    {"fixup past the image",
     [](auto &b) {
       Put32(b, kBlock, 0x3000);
       // Type 10 (DIR64) at offset 0xFFC: the 8 bytes at 0x3FFC would end at 0x4004, past the
       // image's 0x4000, although the fixup starts inside it.
       Put16(b, kBlock + 8, 0xAFFC);
     },
     EFI_LOAD_ERROR},
    {"writable code", [](auto &b) { Put32(b, kText + 36, 0xE0000020); }, EFI_UNSUPPORTED,
     "section '.text' is both writable and executable"},
    {"writable data on the code's page",
     [](auto &b) {
       Put32(b, kRelocSection + 12, 0x1100);  // .reloc moved up next to .text, and made writable
       // Readable and writable but not executable, so neither section is refused by itself; the
       // conflict comes from the page they share.
       Put32(b, kRelocSection + 36, 0xC2000040);
       // The directory has to follow its section, or the image could be refused for its
       // relocations instead of the shared page.
       Put32(b, kRelocDir, 0x1100);
     },
     EFI_UNSUPPORTED,
     "sections '.text' and '.reloc' share the page at 0x1000, which would be both writable and executable"},
    {"fixup page wraps", [](auto &b) { Put32(b, kBlock, 0xFFFFF000); }, EFI_LOAD_ERROR},
};

TEST(MapPeImage, MalformedImagesAreRefused) {
  for (const auto &m : kMalformations) {
    SCOPED_TRACE(m.name);
    // Built anew for each row, because the patches change the bytes in place and some shorten or
    // replace them.
    auto file = BuildSyntheticPe();
    m.corrupt(file);
    std::unique_ptr<MappedImage> image;
    std::string why;
    EXPECT_EQ(MapPeImage(file.data(), file.size(), &image, &why), m.expected);
    EXPECT_EQ(image, nullptr);
    if (m.reason != nullptr) EXPECT_EQ(why, m.reason);
  }
}

TEST(MapPeImage, NullArguments) {
  auto file = BuildSyntheticPe();
  EXPECT_EQ(MapPeImage(file.data(), file.size(), nullptr), EFI_INVALID_PARAMETER);
  std::unique_ptr<MappedImage> image;
  EXPECT_EQ(MapPeImage(nullptr, 16, &image), EFI_INVALID_PARAMETER);
  // Null with no bytes counts as an empty file, like the "empty" row, and not as a bad argument;
  // the data() of an empty vector may be null too.
  EXPECT_EQ(MapPeImage(nullptr, 0, &image), EFI_LOAD_ERROR);
}

// The fuzz seeds are the fixture's images; set VESK_REGENERATE_SEEDS=1 to rewrite them
// after changing the fixture.
TEST(MapPeImage, FuzzSeedsAreTheFixtureImages) {
  auto dir = std::filesystem::path(VESK_SOURCE_DIR) / "tests/host/pi/corpus/fuzz-pe-image";
  // One seed maps and the other is refused for its stripped relocations, so the fuzzer starts with
  // both outcomes.
  const std::pair<const char *, std::vector<uint8_t>> seeds[] = {
      {"relocated-driver.efi", BuildSyntheticPe()},
      {"stripped-application.efi", BuildSyntheticPe({.subsystem = 10, .relocations = false})},
  };
  for (const auto &[name, bytes] : seeds) {
    if (std::getenv("VESK_REGENERATE_SEEDS") != nullptr) {
      // The temporary stream is flushed and closed at the end of this statement, so the read below
      // sees the new bytes. It creates no directories; `dir` must exist.
      std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    EXPECT_EQ(ReadFile(dir / name), bytes) << name;
  }
}

}  // namespace
}  // namespace vesk::host
