// vesk fv build refuses, with the reason, every volume its own reader or the loader
// would refuse, and writes nothing then.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/memory.h"
#include "uefi/pe-image.h"
#include "vesk-cli-fixture.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

using FvBuild = VeskCli;

// An unopened file gives an empty vector instead of a failure here, so an extraction that wrote
// nothing shows up in the byte comparison against the built driver. Binary mode keeps the bytes as
// they are on every platform.
std::vector<char> ReadFileOrEmpty(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The GUID that pcd-database-driver carries in the build's volume. Given to another file next to
// Drivers() it makes a name collision; given to a file on its own it makes the build ask for a
// database section.
const char kPcdDriverFile[] = "80CF7257-87AB-47F9-A3FE-D50B76D89541";
// A file name none of the platform's drivers has, for the file a test adds itself. The expected
// messages and listings below spell the same GUID out, so the two must change together.
const char kOtherFile[] = "11111111-2222-3333-4444-555555555555";

// A driver image whose .text section also asks to be writable.
std::string WritableCode(const std::string &image) {
  std::ifstream in(image, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The header fields are loaded as little-endian values at byte offsets, not through struct
  // pointers, so the string's alignment does not matter. e_lfanew gives the place of the PE
  // signature.
  const size_t pe = LoadLe32(bytes.data() + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
  // The file header follows the 4-byte PE signature.
  const size_t fileHeader = pe + sizeof(UINT32);
  // The section table starts after the optional header, whose length the file header states; the
  // sum takes it from there and not from a fixed structure size.
  const size_t table = fileHeader + sizeof(EFI_IMAGE_FILE_HEADER) +
                       LoadLe16(bytes.data() + fileHeader + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  // The bound asks for a whole section header within the file, so the comparison and the flag
  // update below stay inside the buffer even when no name matches.
  for (size_t at = table; at + sizeof(EFI_IMAGE_SECTION_HEADER) <= bytes.size();
       at += sizeof(EFI_IMAGE_SECTION_HEADER)) {
    // Six bytes are compared, the terminating zero among them, so a longer name such as ".text2"
    // does not match. The explicit count is needed because the literal would otherwise end at its
    // first zero.
    if (bytes.compare(at, 6, ".text\0", 6) != 0) continue;
    char *flags = bytes.data() + at + offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics);
    // The flag is added by OR, so the section stays executable as well; it is the two together
    // that the build has to refuse.
    StoreLe32(flags, LoadLe32(flags) | EFI_IMAGE_SCN_MEM_WRITE);
    return bytes;
  }
  // ADD_FAILURE marks the test failed and still lets the function return a value, which a fatal
  // assertion cannot do in a function that is not void.
  ADD_FAILURE() << "no .text section in " << image;
  return bytes;
}
// The platform's four drivers with the PCD driver's database.
std::string Drivers() { return " --drivers " + Quote(EfiDir()) + " --pcd-raw " + Quote(SamplePcdDir() + "/dxe.bin"); }

// Each case runs one build and asks three things of it: exit status 1, the reason in the output,
// and no output file.
TEST_F(FvBuild, RefusesWhatTheReaderOrLoaderWouldRefuse) {
  // A driver the build accepts in the other tests, so a refusal of a case that uses it comes from
  // what the case does with it.
  const std::string image = EfiDir() + "/vlan-config-driver.efi";
  // Used in two roles: as a driver it is no PE image, and as a nested volume its 28 bytes are
  // shorter than a volume header.
  const std::string junk = Write("junk.efi", "MZ but nothing of a PE image");
  // Without a name= the build calls a file after its path, less the extension, which is why the
  // messages below say (writable) and (junk).
  const std::string writable = Write("writable.efi", WritableCode(image));
  // One byte past what a section holds: its size, with its 4-byte header, would be the
  // all-ones 24-bit value that announces a large section.
  const std::string huge = Write("huge.bin", std::string(0xFFFFFF - 4, '\0'));
  // A section as large as one can be, which leaves no room in its file for the image.
  const std::string largest = Write("largest.bin", std::string(0xFFFFFF - 5, '\0'));
  // One path serves all the cases. A refused build leaves nothing there, so the cases need no
  // cleaning up between them.
  const std::string out = Path("out.fv");
  struct Case {
    const char *what;
    std::string arguments;
    // A part of the expected output. Its limits come from 24-bit sizes: 0xFFFFFF is 16,777,215;
    // less the reserved value and a 4-byte section header that leaves 16,777,210 for a section's
    // body, and less a 24-byte file header it leaves 16,777,191 for a file's.
    std::string reason;
  } cases[] = {
      {"the same GUID twice",
       "--file " + Quote(std::string(kOtherFile) + "=" + image) + " --file " +
           Quote(std::string(kOtherFile) + "=" + image + ",name=again"),
       "11111111-2222-3333-4444-555555555555 (again): the file name is already used by vlan-config-driver"},
      {"a file named as the PCD driver's", Drivers() + " --file " + Quote(std::string(kPcdDriverFile) + "=" + image),
       "80CF7257-87AB-47F9-A3FE-D50B76D89541 (vlan-config-driver): the file name is already used by "
       "pcd-database-driver"},
      {"bytes that are no PE image", "--file " + Quote(std::string(kOtherFile) + "=" + junk),
       "(junk): the image is not a well-formed PE32+ file"},
      {"the PCD driver without its database", "--file " + Quote(std::string(kPcdDriverFile) + "=" + image),
       "the PCD driver reads its database from a RAW section of its own file, and it would have none"},
      {"an application, not a driver",
       "--file " + Quote(std::string(kOtherFile) + "=" + EfiDir() + "/firmware-probe.efi,name=probe"),
       "(probe): the image is an EFI application, not a driver"},
      {"code that is also writable", "--file " + Quote(std::string(kOtherFile) + "=" + writable),
       "(writable): the platform cannot run the image: section '.text' is both writable and executable"},
      {"a RAW section past the section limit", "--drivers " + Quote(EfiDir()) + " --pcd-raw " + Quote(huge),
       "(pcd-database-driver): its RAW section is 16,777,211 bytes, more than the 16,777,210 bytes a section "
       "can hold"},
      {"sections past the file limit",
       "--file " + Quote(std::string(kOtherFile) + "=" + image + ",raw=" + largest + ",name=x"),
       "bytes, more than the 16,777,191 bytes a file can hold"},
      {"a nested volume that is no volume", "--nest " + Quote(std::string(kOtherFile) + "=" + junk),
       "(junk): the volume it would hold is not one the platform reads (shorter than a volume header"},
      {"a nested volume named as the volume built",
       "--nest " + Quote(std::string(kOtherFile) + "=" + EfiDir() + "/vesk-dxe.fv,name=inner"),
       "(inner): it would hold a volume named 3B6E0F1C-9D42-4A7B-8E15-6C2F90A4D357, the name of the volume being "
       "built; the platform names each volume's device path after it, and two handles cannot share one"},
      {"two nested volumes of one name",
       "--name 0E5D7A11-3C2B-4F6E-8D9C-0A1B2C3D4E5F --nest " +
           Quote(std::string(kOtherFile) + "=" + EfiDir() + "/vesk-dxe.fv,name=one") + " --nest " +
           Quote(std::string(kPcdDriverFile) + "=" + EfiDir() + "/vesk-dxe.fv,name=two"),
       "(two): it would hold a volume named 3B6E0F1C-9D42-4A7B-8E15-6C2F90A4D357, as another volume in it is"},
  };
  for (const Case &c : cases) {
    Outcome run = Vesk("fv build -o " + Quote(out) + " " + c.arguments);
    // Status 1 means the command line was understood and the volume it describes was refused;
    // mistakes in the arguments themselves end with 2, as the tests further down expect.
    EXPECT_EQ(run.status, 1) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
}

// The counterpart of the refusals: what the build writes is read back by fv list, whose status and
// verdict line stand for the loader's acceptance.
TEST_F(FvBuild, WritesAVolumeTheLoaderAccepts) {
  const std::string out = Path("out.fv");
  Outcome build = Vesk("fv build -o " + Quote(out) + Drivers() + " --file " +
                       Quote(std::string(kOtherFile) + "=" + EfiDir() + "/vlan-config-driver.efi,name=extra"));
  // Fatal, since without a built volume the listing below would fail for a reason that says
  // nothing.
  ASSERT_EQ(build.status, 0) << build.output;
  Outcome list = Vesk("fv list " + Quote(out));
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("the loader accepts this volume"), std::string::npos) << list.output;
  // The listed name is the one given with name=, not vlan-config-driver from the file's path.
  EXPECT_NE(list.output.find("DXE_DRIVER  extra"), std::string::npos) << list.output;
}

TEST_F(FvBuild, WritesDependencyExpressionsAndTheAprioriFileFromTheirDescriptions) {
  const std::string out = Path("out.fv");
  // The comment line must be skipped, and the operators come out in postfix order: the three names
  // are pushed, then NOT applies to ResetArch alone, OR joins it with HiiDatabase, and AND takes
  // in PcdNative last.
  const std::string setup = Write("setup.depex", "# comment\nPcdNative AND (HiiDatabase OR NOT ResetArch)\n");
  // AFTER names a file by its user-interface name here; the listing expected below shows the GUID
  // it was turned into.
  const std::string after = Write("after.depex", "AFTER platform-setup-driver\n");
  Outcome build =
      Vesk("fv build -o " + Quote(out) + Drivers() + " --depex platform-setup-driver=" + Quote(setup) + " --file " +
           Quote(std::string(kOtherFile) + "=" + EfiDir() + "/vlan-config-driver.efi,name=extra,depex=" + after) +
           " --apriori " + kOtherFile + " --apriori pcd-database-driver");
  ASSERT_EQ(build.status, 0) << build.output;
  Outcome list = Vesk("fv list " + Quote(out));
  EXPECT_EQ(list.status, 0) << list.output;
  // The a priori entries keep the order of the --apriori options, and one is given by GUID, the
  // other by name. Whole runs of lines are matched, so an instruction out of place fails too.
  for (const char *piece : {"  a priori file: 2 drivers to start first\n"
                            "    1. 11111111-2222-3333-4444-555555555555 extra\n"
                            "    2. 80CF7257-87AB-47F9-A3FE-D50B76D89541 pcd-database-driver\n",
                            "      PUSH PcdNative\n      PUSH HiiDatabase\n      PUSH ResetArch\n      NOT\n"
                            "      OR\n      AND\n      END\n",
                            "      AFTER 5E9C0B6A-2F4D-4C1E-9B7A-3D8F1E2C4A61 platform-setup-driver\n      END\n"}) {
    EXPECT_NE(list.output.find(piece), std::string::npos) << piece << "\n" << list.output;
  }
  // Only the files given a description carry a DXE_DEPEX section.
  size_t pcd = list.output.find("DXE_DRIVER  pcd-database-driver");
  // The PCD driver is listed just before platform-setup-driver, so the text between the two
  // headings is the PCD driver's own entry.
  size_t setupAt = list.output.find("DXE_DRIVER  platform-setup-driver");
  ASSERT_NE(pcd, std::string::npos);
  EXPECT_EQ(list.output.substr(pcd, setupAt - pcd).find("DXE_DEPEX"), std::string::npos) << list.output;
}

// Status 1 is expected where a description was read and its contents refused, status 2 where an
// option names something that cannot be used.
TEST_F(FvBuild, RefusesDependencyDescriptionsAndAprioriNamesItCannotUse) {
  const std::string out = Path("out.fv");
  const std::string good = Write("good.depex", "TRUE\n");
  // The unknown name stands on the second line, so the message has to count lines to report it
  // rightly.
  const std::string bad = Write("bad.depex", "PcdNative AND\n  NoSuchProtocol\n");
  const std::string drivers = Drivers();
  struct Case {
    const char *what;
    std::string arguments;
    // Differs by case, unlike in the first table. The GUID in the "given twice" case is
    // vlan-config-driver's, so one file named in two ways must still be recognised as one.
    int status;
    std::string reason;
  } cases[] = {
      {"an unknown protocol", drivers + " --depex vlan-config-driver=" + Quote(bad), 1,
       "bad.depex: line 2: 'NoSuchProtocol' is neither a protocol name nor a GUID"},
      {"a file not in the volume", drivers + " --depex no-such-driver=" + Quote(good), 2,
       "--depex no-such-driver: no such file in the volume"},
      {"two descriptions for one file",
       drivers + " --depex vlan-config-driver=" + Quote(good) +
           " --depex 8A1D3F52-6C7E-4B09-A2D4-5F6E7A8B9C0D=" + Quote(good),
       2, "--depex 8A1D3F52-6C7E-4B09-A2D4-5F6E7A8B9C0D: given twice"},
      {"a description that cannot be read", drivers + " --depex vlan-config-driver=" + Quote(Path("missing")), 2,
       "missing: "},
      {"no file after the name", drivers + " --depex vlan-config-driver=", 2, "expected NAME=FILE"},
      {"an a priori name not in the volume", drivers + " --apriori no-such-driver", 2,
       "--apriori no-such-driver: no such file in the volume"},
      {"an a priori name twice", drivers + " --apriori pcd-database-driver --apriori " + kPcdDriverFile, 2,
       "named twice"},
  };
  for (const Case &c : cases) {
    // No space is added before the arguments, because Drivers() starts with one.
    Outcome run = Vesk("fv build -o " + Quote(out) + c.arguments);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
}

// Without --pcd-raw the PCD driver would have no database and fail at boot: refused,
// with why, before anything is read or written.
TEST_F(FvBuild, RefusesThePlatformsDriversWithoutThePcdDatabase) {
  const std::string out = Path("out.fv");
  Outcome run = Vesk("fv build -o " + Quote(out) + " --drivers " + Quote(EfiDir()));
  // Status 2, as the options alone show what is missing. The PCD driver given singly by --file
  // without a database ends with 1 in the first table.
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("without --pcd-raw FILE (the dxe.bin of vesk pcd build) it has no database and fails "
                            "with Not Found at boot"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(out));
}

// --compress lzma: each driver file holds one LZMA section; the volume lists with the
// sections inside it, and boots from --fv as the build's volume does.
TEST_F(FvBuild, CompressedVolumeListsItsSectionsInsideAndBoots) {
  const std::string out = Path("compressed.fv");
  Outcome build = Vesk("fv build -o " + Quote(out) + Drivers() + " --apriori pcd-database-driver --compress lzma");
  ASSERT_EQ(build.status, 0) << build.output;
  Outcome list = VeskStdout("fv list --json " + Quote(out));
  ASSERT_EQ(list.status, 0) << list.output;
  nlohmann::json v = nlohmann::json::parse(list.output)["volumes"][0];
  // Index 2, after the pad file with the extension header and the a priori file that --apriori
  // adds.
  const nlohmann::json &pcd = v["files"][2];
  ASSERT_EQ(pcd["ui_name"], "pcd-database-driver");
  // The LZMA section is the file's sole direct section, so the name checked above was found inside
  // the decoded data.
  ASSERT_EQ(pcd["sections"].size(), 1u);
  const nlohmann::json &lzma = pcd["sections"][0];
  EXPECT_EQ(lzma["type"], "GUID_DEFINED");
  EXPECT_EQ(lzma["guid_name"], "LZMA");
  EXPECT_EQ(lzma["encapsulation"], "decoded");
  ASSERT_EQ(lzma["sections"].size(), 3u);
  EXPECT_EQ(lzma["sections"][0]["type"], "PE32");
  // The first section inside starts the decoded data, hence 0. Sections in there are placed by
  // decoded_offset, as they have no position of their own in the volume.
  EXPECT_EQ(lzma["sections"][0]["decoded_offset"], 0u);
  EXPECT_FALSE(lzma["sections"][0].contains("offset")) << "not an offset of the volume";
  EXPECT_EQ(lzma["sections"][1]["type"], "RAW");
  // The text listing says the same: the section's GUID and name, where its data starts,
  // its attributes (processing required) and what it decodes to, then what lies inside.
  Outcome text = VeskStdout("fv list " + Quote(out));
  ASSERT_EQ(text.status, 0) << text.output;
  // Sizes and offsets that depend on the drivers are left open. Data at 0x18 is fixed: a 4-byte
  // section header, a 16-byte GUID, then two bytes each for the data offset and the attributes
  // make 24.
  const std::regex guided(R"(\n +GUID_DEFINED +offset 0x[0-9A-F]+ +size 0x[0-9A-F]+ \(\d+\) +header 0x4\n +)"
                          R"(EE4E5898-3914-4259-9D6E-DC7BD79403CF \(LZMA\), data at 0x18, attributes 0x0001, )"
                          R"(decoded to 0x[0-9A-F]+ \(\d+\)\n +PE32 +decoded offset 0x0 )");
  EXPECT_TRUE(std::regex_search(text.output, guided)) << text.output;

  // Extract takes a section's body out of the decoded data.
  ASSERT_EQ(
      Vesk("fv extract " + Quote(out) + " pcd-database-driver --section PE32 -o " + Quote(Path("pcd.efi"))).status, 0);
  // The body comes without its section header, so it equals the driver's file byte for byte.
  EXPECT_EQ(ReadFileOrEmpty(Path("pcd.efi")), ReadFileOrEmpty(EfiDir() + "/pcd-database-driver.efi"));

  // The PCD driver finds its database (its RAW section) inside the LZMA section: it
  // starts, and the DXE tokens read back.
  Outcome boot = Vesk("boot --fv " + Quote(out) + " --show-pcd --script " + Quote(Write("keys.txt", "# none\n")));
  // The script holds just a comment, so the boot gets no keys from it.
  EXPECT_EQ(boot.status, 0) << boot.output;
  for (const char *driver :
       {"pcd-database-driver      Success", "platform-setup-driver    Success", "vlan-config-driver       Success",
        "health-manager-driver    Success", "PcdDxeDebugPrintLevel  size 4"})
    EXPECT_NE(boot.output.find(driver), std::string::npos) << driver << "\n" << boot.output;

  // --fv and --efi-dir both say where the drivers come from, so giving the two is an error of the
  // command line, status 2.
  Outcome both = Vesk("boot --fv " + Quote(out) + " --efi-dir " + Quote(EfiDir()));
  EXPECT_EQ(both.status, 2) << both.output;
  EXPECT_NE(both.output.find("give one"), std::string::npos) << both.output;
}

}  // namespace
}  // namespace vesk::test
