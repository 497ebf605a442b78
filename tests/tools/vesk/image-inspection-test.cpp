// vesk check's reading of an image file on damaged copies of a planted driver: what
// cannot be read is named, and nothing is read past the file.
#include "tools/vesk/image-inspection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "uefi/pe-image.h"

namespace {

std::vector<uint8_t> Planted(const std::string &name) {
  std::ifstream in(std::string(VESK_PLANTED_DIR) + "/planted-" + name + ".efi", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the optional header of `bytes` starts.
size_t Optional(const std::vector<uint8_t> &bytes) {
  EFI_IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, bytes.data(), sizeof dos);
  return dos.e_lfanew + sizeof(UINT32) + sizeof(EFI_IMAGE_FILE_HEADER);
}

void Put32(std::vector<uint8_t> &bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

size_t Directory(const std::vector<uint8_t> &bytes, int index) {
  return Optional(bytes) + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
         index * sizeof(EFI_IMAGE_DATA_DIRECTORY);
}

TEST(ImageInspection, TheImportAndSectionsOfAPlantedDriver) {
  auto image = vesk::tool::InspectImage(Planted("import"));
  ASSERT_TRUE(image) << image.Error().message;
  EXPECT_TRUE(image->pe32Plus);
  EXPECT_EQ(image->subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  ASSERT_EQ(image->imports.size(), 1u);
  EXPECT_EQ(image->imports[0].dll, "planted.dll");
  EXPECT_EQ(image->imports[0].functions, std::vector<std::string>{"PlantedImported"});
  EXPECT_TRUE(image->tableProblems.empty());
  auto wx = vesk::tool::InspectImage(Planted("wx-section"));
  ASSERT_TRUE(wx);
  ASSERT_FALSE(wx->sections.empty());
  EXPECT_EQ(wx->sections[0].name, ".text");
  EXPECT_EQ(wx->sections[0].Permissions(), "rwx");
}

TEST(ImageInspection, DamagedImagesAreNamedNotFollowed) {
  const std::vector<uint8_t> good = Planted("import");
  ASSERT_GT(good.size(), 512u);
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *failure;  // the Failure's message, or null when the image still reads
    const char *problem;  // then: a table problem it names
  } cases[] = {
      {"cut in its DOS header", [](auto &b) { b.resize(40); }, "not a PE image: no MZ header", nullptr},
      {"cut before its PE header", [](auto &b) { b.resize(70); }, "not a PE image: no PE header at offset", nullptr},
      {"cut in its section table", [](auto &b) { b.resize(Optional(b) + sizeof(EFI_IMAGE_OPTIONAL_HEADER64) + 20); },
       "section table cut off at section 1 of ", nullptr},
      {"a relocation directory larger than the file",
       [](auto &b) {
         Put32(b, Directory(b, EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC), 0x1000);
         Put32(b, Directory(b, EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC) + 4, 0x7FFFFFFF);
       },
       nullptr, "relocation directory of 2147483647 bytes is larger than the file"},
      {"an import directory outside the file",
       [](auto &b) { Put32(b, Directory(b, EFI_IMAGE_DIRECTORY_ENTRY_IMPORT), 0x7FFF0000); }, nullptr,
       "import descriptor at RVA 0x7fff0000 lies outside the file"},
      {"more sections than a loader takes",
       [](auto &b) {
         EFI_IMAGE_DOS_HEADER dos;
         std::memcpy(&dos, b.data(), sizeof dos);
         const uint16_t many = 200;
         std::memcpy(b.data() + dos.e_lfanew + 4 + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections), &many, 2);
         b.resize(b.size() + many * sizeof(EFI_IMAGE_SECTION_HEADER));
       },
       nullptr, "200 sections, more than the 96 a PE loader takes: the first 96 are read"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    auto image = vesk::tool::InspectImage(bytes);
    if (c.failure != nullptr) {
      ASSERT_FALSE(image);
      EXPECT_NE(image.Error().message.find(c.failure), std::string::npos) << image.Error().message;
      continue;
    }
    ASSERT_TRUE(image) << image.Error().message;
    std::string problems;
    for (const std::string &p : image->tableProblems) problems += p + "\n";
    EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
  }
}

}  // namespace
