// vesk fv list shows a volume as a volume inspector does; vesk fv extract takes one file
// or section out of it.
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "host/dxe/dxe-volume.h"
#include "uefi/pi-firmware-volume.h"
#include "vesk-cli-fixture.h"

namespace vesk::test {
namespace {

using nlohmann::json;
using FvList = VeskCli;

// Runs fv list and fv extract on the volume the build made and on copies with a few bytes changed,
// and compares the reports with values read from the raw bytes. Bytes loads a whole file, a test
// edits that vector in memory, and Store writes it under the fixture's Path before the command
// sees it. The damage tests list the good volume first, because the offsets they alter come from
// its JSON. Entry 0 of the JSON file list is the a priori file, so driver i of kDxeDriverFiles is
// entry i + 1.
std::vector<uint8_t> Bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and a
// command started next reads all of it. Opening truncates, which lets a loop reuse one path even
// when the new contents are shorter.
void Store(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// Joins three little-endian bytes, the size format of both file and section headers: 34 12 00
// gives 0x1234. The caller must keep at + 2 inside the vector.
uint32_t Size24(const std::vector<uint8_t> &b, size_t at) { return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16); }

// The build's volume, checked field by field against its own bytes.
TEST_F(FvList, ShowsOffsetsSizesTypesStatesChecksumsSectionsAndFreeSpace) {
  const std::string volume = EfiDir() + "/vesk-dxe.fv";
  const std::vector<uint8_t> bytes = Bytes(volume);
  Outcome run = VeskStdout("fv list --json " + Quote(volume));
  ASSERT_EQ(run.status, 0) << run.output;
  json v = json::parse(run.output);
  uint64_t length;
  // The volume header keeps its 64-bit length at offset 32. Copying it out avoids reading a
  // uint64_t through a byte pointer.
  std::memcpy(&length, &bytes[32], 8);
  EXPECT_EQ(v["size"], length);
  EXPECT_EQ(v["header_checksum_valid"], true);
  EXPECT_EQ(v["loader_accepts"], true);
  // The a priori file naming the PCD driver, then the platform's drivers.
  const size_t count = std::size(vesk::host::kDxeDriverFiles);
  // Stops the test on a wrong count, since the loop below indexes entries 1 to count.
  ASSERT_EQ(v["files"].size(), count + 1);
  EXPECT_EQ(v["files"][0]["type"], "FREEFORM");
  EXPECT_EQ(v["files"][0]["apriori"], json::array({"80CF7257-87AB-47F9-A3FE-D50B76D89541 pcd-database-driver"}));
  // Carries the end of the latest file out of the loop; after the last driver it is where the free
  // space is worked out from.
  uint64_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    const json &f = v["files"][i + 1];
    const char *name = vesk::host::kDxeDriverFiles[i].imageName;
    SCOPED_TRACE(name);
    uint64_t at = f["offset"];
    // Files start on 8-byte boundaries counted from the start of the volume.
    EXPECT_EQ(at % 8, 0u);
    EXPECT_EQ(f["size"], Size24(bytes, at + 20));  // the header's own Size field
    EXPECT_EQ(f["type"], "DXE_DRIVER");
    EXPECT_EQ(f["state"], "DATA_VALID");
    EXPECT_EQ(f["header_checksum_valid"], true);
    EXPECT_EQ(f["data_checksum_valid"], true);
    EXPECT_EQ(f["ui_name"], name);
    // The dependency expression first, as dispatchers expect it, then the image.
    const json &depex = f["sections"][0];
    EXPECT_EQ(depex["type"], "DXE_DEPEX");
    // The file header is 24 bytes long, so the first section follows it directly.
    EXPECT_EQ(depex["offset"], at + 24);
    EXPECT_EQ(depex["expression"].back(), "END");
    const json &pe32 = f["sections"][1];
    uint64_t pe32At = pe32["offset"];
    EXPECT_EQ(pe32["type"], "PE32");
    // Sections start on 4-byte boundaries, so the expected offset is the end of the dependency
    // expression rounded up. With a file at 72 and an expression section of 22 bytes, that end is
    // 118, and (118 + 3) / 4 * 4 gives 120.
    EXPECT_EQ(pe32At, (at + 24 + depex["size"].get<uint64_t>() + 3) / 4 * 4);
    // A section header begins with its size, so unlike the file header no 20 is added here.
    EXPECT_EQ(pe32["size"], Size24(bytes, pe32At));
    EXPECT_EQ(bytes[pe32At + 4], 'M');  // the image's DOS signature follows the section header
    EXPECT_EQ(f["sections"].back()["type"], "USER_INTERFACE");
    end = at + f["size"].get<uint64_t>();
  }
  // Entry 1 is the first driver of the table. Its extra section comes after the PE32 image and
  // before the name, which the loop has found to be last.
  EXPECT_EQ(v["files"][1]["sections"][2]["type"], "RAW") << "the PCD driver's database";
  uint64_t freeAt = v["free_space"]["offset"];
  // Free space begins where another file could, at the next multiple of 8: an end of 1001 gives
  // 1008.
  EXPECT_EQ(freeAt, (end + 7) / 8 * 8);
  EXPECT_EQ(v["free_space"]["size"], length - freeAt);

  // The text form is searched for pieces rather than compared whole, so offsets and sizes may
  // change with the drivers.
  Outcome text = Vesk("fv list " + Quote(volume));
  EXPECT_EQ(text.status, 0);
  for (const char *piece : {"DXE_DRIVER  pcd-database-driver", "state DATA_VALID", "header checksum valid",
                            "PE32             offset 0x", "USER_INTERFACE", "free space 0x", "the loader accepts",
                            "a priori file: 1 driver to start first", "      PUSH PcdNative\n"}) {
    EXPECT_NE(text.output.find(piece), std::string::npos) << piece << "\n" << text.output;
  }
}

TEST_F(FvList, ShowsABrokenChecksumAndNamesTheLoadersRefusal) {
  std::vector<uint8_t> bytes = Bytes(EfiDir() + "/vesk-dxe.fv");
  uint16_t headerLength = bytes[48] | (bytes[49] << 8);
  Outcome good = VeskStdout("fv list --json " + Quote(EfiDir() + "/vesk-dxe.fv"));
  uint64_t second = json::parse(good.output)["files"][1]["offset"];
  // Flipping the lowest bit turns type 7 into 6, which moves the 8-bit header sum by one, so it
  // cannot still come to zero. The size field is left alone, so the walk can still find the next
  // file.
  bytes[second + 18] ^= 0x01;  // the type byte: the header checksum no longer holds
  // The changed byte must lie beyond the volume header, or the test would be damaging the volume's
  // own checksum instead of a file's.
  ASSERT_GT(second, headerLength);
  const std::string broken = Path("broken.fv");
  Store(broken, bytes);
  Outcome run = VeskStdout("fv list --json " + Quote(broken));
  // Status 1 reports the damage, yet the JSON is still complete enough to parse.
  EXPECT_EQ(run.status, 1) << run.output;
  json v = json::parse(run.output);
  EXPECT_EQ(v["files"].size(), std::size(vesk::host::kDxeDriverFiles) + 1) << "the walk goes on past the damaged file";
  EXPECT_EQ(v["files"][1]["header_checksum_valid"], false);
  EXPECT_EQ(v["files"][0]["header_checksum_valid"], true);
  EXPECT_EQ(v["loader_accepts"], false);
  Outcome text = Vesk("fv list " + Quote(broken));
  EXPECT_NE(text.output.find("header checksum INVALID"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find(broken + ": not a valid firmware volume"), std::string::npos) << text.output;
}

// A volume whose header cannot be trusted is not walked at all; a file that cannot be
// where its header says ends the walk there. Either way the problem is named.
TEST_F(FvList, NamesWhatIsWrongWithADamagedHeaderOrFile) {
  const std::vector<uint8_t> good = Bytes(EfiDir() + "/vesk-dxe.fv");
  json layout = json::parse(VeskStdout("fv list --json " + Quote(EfiDir() + "/vesk-dxe.fv")).output);
  // Both walk cases damage this file, so exactly one intact file comes before the stop.
  const uint64_t second = layout["files"][1]["offset"];
  // Writes the low width bytes of v in little-endian order: put(b, 48, 10, 2) stores 0A 00.
  auto put = [](std::vector<uint8_t> &b, size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Each entry changes one thing and leaves the checksums unrepaired. A changed signature,
  // revision or length also upsets the volume header's sum, so the expected text requires the
  // report to name the field itself and not just a bad checksum.
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *key;  // header_problem or walk_problem
    std::string problem;
  } cases[] = {
      {"cut short", [](std::vector<uint8_t> &b) { b.resize(40); }, "header_problem",
       "shorter than a volume header (40 bytes)"},
      {"signature", [](std::vector<uint8_t> &b) { b[40] = 'X'; }, "header_problem", "no _FVH signature"},
      {"revision", [](std::vector<uint8_t> &b) { b[55] = 1; }, "header_problem", "header revision 1, not 2"},
      {"length past the file", [&](std::vector<uint8_t> &b) { put(b, 32, b.size() + 8, 8); }, "header_problem",
       "is past the end of the file"},
      {"header length", [&](std::vector<uint8_t> &b) { put(b, 48, 10, 2); }, "header_problem",
       "header length 10 does not fit the volume"},
      {"file larger than the volume", [&](std::vector<uint8_t> &b) { put(b, second + 20, 0xFFFFFF, 3); },
       "walk_problem", "has size 0xFFFFFF, which does not fit the volume"},
      {"large file in an FFS2 volume", [&](std::vector<uint8_t> &b) { b[second + 19] |= FFS_ATTRIB_LARGE_FILE; },
       "walk_problem", "claims a large-file header it cannot have"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's damage out of the next.
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    const std::string path = Path("damaged.fv");
    Store(path, bytes);
    Outcome run = VeskStdout("fv list --json " + Quote(path));
    EXPECT_EQ(run.status, 1) << run.output;
    json v = json::parse(run.output);
    // Without this stop, indexing a missing key would add a null, and reading that as a string
    // would throw.
    ASSERT_TRUE(v.contains(c.key)) << v.dump();
    EXPECT_NE(v[c.key].get<std::string>().find(c.problem), std::string::npos) << v[c.key];
    // A walk problem can only be met once the header has been accepted, so the key tells which
    // value to expect.
    EXPECT_EQ(v["header_valid"], std::string(c.key) == "walk_problem");
    if (std::string(c.key) == "walk_problem") EXPECT_EQ(v["files"].size(), 1u);  // the first file, then the stop
    Outcome text = Vesk("fv list " + Quote(path));
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.output.find(c.problem), std::string::npos) << text.output;
  }
}

TEST_F(FvList, ShowsADeletedFileWhichTheLoaderSkips) {
  std::vector<uint8_t> bytes = Bytes(EfiDir() + "/vesk-dxe.fv");
  json good = json::parse(VeskStdout("fv list --json " + Quote(EfiDir() + "/vesk-dxe.fv")).output);
  uint64_t third = good["files"][2]["offset"];
  // Erase polarity 1: a state bit is set by clearing it. The header checksum leaves the
  // state out, so the file stays well-formed.
  bytes[third + 23] &= static_cast<uint8_t>(~EFI_FILE_DELETED);
  const std::string deleted = Path("deleted.fv");
  Store(deleted, bytes);
  Outcome run = VeskStdout("fv list --json " + Quote(deleted));
  // A deleted file is a normal state of a volume and not damage, hence status 0.
  EXPECT_EQ(run.status, 0) << run.output;
  json v = json::parse(run.output);
  EXPECT_EQ(v["files"][2]["state"], "DELETED");
  EXPECT_EQ(v["files"][2]["header_checksum_valid"], true);
  EXPECT_EQ(v["files"][1]["state"], "DATA_VALID");
  EXPECT_EQ(v["loader_accepts"], true);
}

TEST_F(FvList, ExtractsAFileAsStoredOrOneSectionsBody) {
  const std::string volume = EfiDir() + "/vesk-dxe.fv";
  const std::vector<uint8_t> bytes = Bytes(volume);
  json v = json::parse(VeskStdout("fv list --json " + Quote(volume)).output);
  // Stays null when no name matches, which the is_object check after the loop catches.
  json file;
  for (const json &f : v["files"])
    if (f.value("ui_name", "") == "vlan-config-driver") file = f;  // the a priori file has none
  ASSERT_TRUE(file.is_object()) << v;

  ASSERT_EQ(Vesk("fv extract " + Quote(volume) + " vlan-config-driver -o " + Quote(Path("file.ffs"))).status, 0);
  uint64_t at = file["offset"], size = file["size"];
  // The extracted file includes its 24-byte header but not the padding that may follow it.
  EXPECT_EQ(Bytes(Path("file.ffs")), std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + size));

  // The name field holds the GUID, so this extraction selects by GUID where the one above used the
  // user-interface name.
  std::string guid = file["name"];
  Outcome pe = Vesk("fv extract " + Quote(volume) + " " + guid + " --section PE32 -o " + Quote(Path("image.efi")));
  ASSERT_EQ(pe.status, 0) << pe.output;
  // A section's body comes out without its 4-byte header, so it must equal the driver image byte
  // for byte.
  EXPECT_EQ(Bytes(Path("image.efi")), Bytes(EfiDir() + "/vlan-config-driver.efi"));

  Outcome raw =
      Vesk("fv extract " + Quote(volume) + " pcd-database-driver --section RAW:1 -o " + Quote(Path("dxe.bin")));
  ASSERT_EQ(raw.status, 0) << raw.output;
  EXPECT_EQ(Bytes(Path("dxe.bin")), Bytes(SamplePcdDir() + "/dxe.bin"));

  // Status 1 means the request was well formed but the volume lacks what it asks for; status 2
  // means the command line itself is wrong.
  struct Refusal {
    std::string arguments;
    int status;
    const char *why;
  } refusals[] = {
      {"no-such-driver -o " + Quote(Path("x")), 1, "no file with the user-interface name no-such-driver"},
      {"vlan-config-driver --section RAW -o " + Quote(Path("x")), 1, "has 0 RAW sections, not 1"},
      {"vlan-config-driver --section SIDEWAYS -o " + Quote(Path("x")), 2, "expected a section type"},
      {"vlan-config-driver", 2, "extract needs -o OUT"},
  };
  for (const Refusal &r : refusals) {
    Outcome run = Vesk("fv extract " + Quote(volume) + " " + r.arguments);
    EXPECT_EQ(run.status, r.status) << r.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(r.why), std::string::npos) << r.arguments << "\n" << run.output;
  }
}

}  // namespace
}  // namespace vesk::test
