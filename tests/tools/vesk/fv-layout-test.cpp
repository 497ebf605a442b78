// The volume layout reader behind `vesk fv list`, on volumes made byte by byte: what it
// makes of sections and files the loader would refuse, and the names it shows.
#include "tools/vesk/fv-layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/core/records.h"
#include "host/pi/firmware-volume.h"
#include "uefi/pi-dependency.h"
#include "uefi/pi-firmware-volume.h"

namespace vesk::tool {
namespace {

constexpr EFI_GUID kFile = {0x5A1E0001, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};

// A volume of one file whose data is `data` as given; block size 8, so the volume ends
// where the file does.
std::vector<uint8_t> OneFile(EFI_FV_FILETYPE type, std::vector<uint8_t> data, const EFI_GUID &name = kFile) {
  host::FirmwareVolumeBuilder builder(0, 8);
  builder.AddRawFile(name, type, std::move(data));
  std::vector<uint8_t> volume;
  EXPECT_EQ(builder.Build(&volume), EFI_SUCCESS);
  return volume;
}

const FileLayout &OnlyFile(const VolumeLayout &layout) {
  EXPECT_TRUE(layout.headerValid) << layout.headerProblem;
  EXPECT_EQ(layout.files.size(), 1u);
  static const FileLayout none;
  return layout.files.empty() ? none : layout.files.front();
}

// Sections are walked as far as they can be; one that cannot be read (cut short, a
// size below its header or past its file) ends the walk and marks the file.
TEST(FvLayout, SectionsAreReadUpToTheFirstOneThatCannotBe) {
  struct Case {
    const char *what;
    std::vector<uint8_t> data;
    bool valid;
    size_t sections;
  } cases[] = {
      {"less than a section header", {1, 2}, false, 0},
      {"an extended size cut short", {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 0, 0}, false, 0},
      {"an extended size", {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 12, 0, 0, 0, 9, 9, 9, 9}, true, 1},
      {"a size below the header", {2, 0, 0, EFI_SECTION_RAW}, false, 0},
      {"a size past the file", {8, 0, 0, EFI_SECTION_RAW, 1, 2, 3, 4, 16, 0, 0, EFI_SECTION_RAW}, false, 1},
  };
  for (const Case &c : cases) {
    const VolumeLayout layout = ReadVolumeLayout(OneFile(EFI_FV_FILETYPE_DRIVER, c.data));
    const FileLayout &file = OnlyFile(layout);
    EXPECT_EQ(file.sectionsValid, c.valid) << c.what;
    EXPECT_EQ(file.sections.size(), c.sections) << c.what;
  }
  const VolumeLayout withExtended = ReadVolumeLayout(OneFile(EFI_FV_FILETYPE_DRIVER, cases[2].data));
  const FileLayout &extended = OnlyFile(withExtended);
  ASSERT_EQ(extended.sections.size(), 1u);
  EXPECT_EQ(extended.sections[0].headerSize, 8u);
  EXPECT_EQ(extended.sections[0].size, 12u);

  // A VERSION section: a build number, then its text.
  const std::vector<uint8_t> version = {14, 0, 0, EFI_SECTION_VERSION, 7, 0, '1', 0, '.', 0, '2', 0, 0, 0};
  const VolumeLayout withVersion = ReadVolumeLayout(OneFile(EFI_FV_FILETYPE_DRIVER, version));
  const FileLayout &versioned = OnlyFile(withVersion);
  ASSERT_EQ(versioned.sections.size(), 1u);
  EXPECT_EQ(versioned.sections[0].text, "1.2");
}

// The a priori file is read only as a FREEFORM file with a RAW section of whole GUIDs;
// otherwise the listing says what is wrong with it.
TEST(FvLayout, AMalformedAprioriFileIsShownWithWhatIsWrong) {
  std::vector<uint8_t> fifteen = {19, 0, 0, EFI_SECTION_RAW};
  fifteen.resize(19, 0xAB);
  const std::vector<uint8_t> noRaw = {6, 0, 0, EFI_SECTION_USER_INTERFACE, 0, 0};
  const struct {
    EFI_FV_FILETYPE type;
    std::vector<uint8_t> data;
    std::string problem;
  } cases[] = {
      {EFI_FV_FILETYPE_DRIVER, fifteen, "not a FREEFORM file"},
      {EFI_FV_FILETYPE_FREEFORM, noRaw, "no RAW section"},
      {EFI_FV_FILETYPE_FREEFORM, fifteen, "the list is 15 bytes, not a whole number of GUIDs"},
  };
  for (const auto &c : cases) {
    const VolumeLayout layout = ReadVolumeLayout(OneFile(c.type, c.data, EFI_APRIORI_GUID));
    const FileLayout &file = OnlyFile(layout);
    EXPECT_TRUE(file.apriori);
    EXPECT_EQ(file.aprioriProblem, c.problem);
    EXPECT_TRUE(file.aprioriList.empty());
    EXPECT_NE(FormatVolumeLayout(layout, "").find("a priori file, malformed: " + c.problem), std::string::npos)
        << FormatVolumeLayout(layout, "");
    EXPECT_EQ(VolumeLayoutJson(layout, "")["files"][0]["apriori_problem"], c.problem);
  }
}

// A large file (its size in the header's extension) is read in an FFS3 volume and
// refused in any other; the file system is named by its GUID.
TEST(FvLayout, LargeFilesAreReadOnlyInFfs3Volumes) {
  std::vector<uint8_t> data(8 + 8, 0);
  const uint64_t whole = sizeof(EFI_FFS_FILE_HEADER2) + 8;
  std::memcpy(data.data(), &whole, sizeof whole);  // lands on ExtendedSize
  std::vector<uint8_t> volume = OneFile(EFI_FV_FILETYPE_RAW, data);
  const size_t header = host::ReadRecord<EFI_FIRMWARE_VOLUME_HEADER>(volume.data()).HeaderLength;
  volume[header + offsetof(EFI_FFS_FILE_HEADER, Attributes)] |= FFS_ATTRIB_LARGE_FILE;

  VolumeLayout ffs2 = ReadVolumeLayout(volume);
  EXPECT_TRUE(ffs2.files.empty());
  EXPECT_NE(ffs2.walkProblem.find("claims a large-file header it cannot have"), std::string::npos) << ffs2.walkProblem;
  EXPECT_NE(FormatVolumeLayout(ffs2, "").find("FFS2"), std::string::npos);

  std::memcpy(volume.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &EFI_FIRMWARE_FILE_SYSTEM3_GUID,
              sizeof(EFI_GUID));
  VolumeLayout ffs3 = ReadVolumeLayout(volume);
  ASSERT_EQ(ffs3.files.size(), 1u) << ffs3.walkProblem;
  EXPECT_EQ(ffs3.files[0].headerSize, sizeof(EFI_FFS_FILE_HEADER2));
  EXPECT_EQ(ffs3.files[0].size, whole);
  EXPECT_NE(FormatVolumeLayout(ffs3, "").find("FFS3"), std::string::npos);

  const EFI_GUID other = {0x12345678, 0, 0, {0}};
  std::memcpy(volume.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &other, sizeof other);
  EXPECT_NE(FormatVolumeLayout(ReadVolumeLayout(volume), "").find("unknown file system"), std::string::npos);
}

// Every file type and state by the name firmware tools give it; ranges by their kind
// and the value.
TEST(FvLayout, FileTypesAndStatesHaveTheirNames) {
  const std::pair<uint8_t, const char *> types[] = {
      {EFI_FV_FILETYPE_RAW, "RAW"},
      {EFI_FV_FILETYPE_FREEFORM, "FREEFORM"},
      {EFI_FV_FILETYPE_SECURITY_CORE, "SECURITY_CORE"},
      {EFI_FV_FILETYPE_PEI_CORE, "PEI_CORE"},
      {EFI_FV_FILETYPE_DXE_CORE, "DXE_CORE"},
      {EFI_FV_FILETYPE_PEIM, "PEIM"},
      {EFI_FV_FILETYPE_DRIVER, "DXE_DRIVER"},
      {EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, "COMBINED_PEIM_DRIVER"},
      {EFI_FV_FILETYPE_APPLICATION, "APPLICATION"},
      {EFI_FV_FILETYPE_MM, "MM"},
      {EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, "FIRMWARE_VOLUME_IMAGE"},
      {EFI_FV_FILETYPE_COMBINED_MM_DXE, "COMBINED_MM_DXE"},
      {EFI_FV_FILETYPE_MM_CORE, "MM_CORE"},
      {EFI_FV_FILETYPE_MM_STANDALONE, "MM_STANDALONE"},
      {EFI_FV_FILETYPE_MM_CORE_STANDALONE, "MM_CORE_STANDALONE"},
      {EFI_FV_FILETYPE_FFS_PAD, "PAD"},
      {0xC3, "OEM (0xC3)"},
      {0xE0, "DEBUG (0xE0)"},
      {0xF5, "FFS (0xF5)"},
      {0x10, "UNKNOWN (0x10)"},
  };
  for (const auto &[type, name] : types) EXPECT_EQ(FileTypeName(type), name) << int(type);
  const std::pair<uint8_t, const char *> states[] = {
      {EFI_FILE_HEADER_CONSTRUCTION, "HEADER_CONSTRUCTION"},
      {EFI_FILE_HEADER_VALID, "HEADER_VALID"},
      {EFI_FILE_DATA_VALID, "DATA_VALID"},
      {EFI_FILE_MARKED_FOR_UPDATE, "MARKED_FOR_UPDATE"},
      {EFI_FILE_DELETED, "DELETED"},
      {EFI_FILE_HEADER_INVALID, "HEADER_INVALID"},
      {0, "NONE"},
  };
  for (const auto &[state, name] : states) EXPECT_EQ(FileStateName(state), name) << int(state);
}

}  // namespace
}  // namespace vesk::tool
