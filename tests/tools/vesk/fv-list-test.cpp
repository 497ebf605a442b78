// vesk fv list shows a volume as a volume inspector does; vesk fv extract takes one file
// or section out of it.
#include <cstdio>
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

// A file that cannot be opened gives an empty vector, so a missing output differs from the bytes a
// test expects.
std::vector<uint8_t> Bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the file is flushed and closed at the end of the statement, before
// a command reads it. Opening it truncates, which lets a loop store one damaged volume after
// another under one name.
void Store(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// File and section headers keep their size in three little-endian bytes: FF 01 00 reads as 0x1FF.
// The caller must have at + 2 inside the vector.
uint32_t Size24(const std::vector<uint8_t> &b, size_t at) { return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16); }

// The one volume of a `vesk fv list --json` run.
json FirstVolume(const Outcome &run) {
  json image = json::parse(run.output);
  // Not fatal, because the function returns a value and a fatal assertion needs a void one.
  EXPECT_EQ(image["volumes"].size(), 1u) << run.output;
  // Returned by value, as the parsed image it belongs to ends with the function.
  return image["volumes"][0];
}

// The build's volume: a pad file holding the extension header, the a priori file, then
// the platform's drivers.
constexpr size_t kFirstDriver = 2;

// The build's volume, checked field by field against its own bytes.
TEST_F(FvList, ShowsOffsetsSizesTypesStatesChecksumsSectionsAndFreeSpace) {
  const std::string volume = EfiDir() + "/vesk-dxe.fv";
  const std::vector<uint8_t> bytes = Bytes(volume);
  Outcome run = VeskStdout("fv list --json " + Quote(volume));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(json::parse(run.output)["gaps"], json::array()) << "a volume file is one volume";
  json v = FirstVolume(run);
  uint64_t length;
  // The volume's length is the 8-byte field at offset 32, after 16 reserved bytes and the 16-byte
  // file system GUID. memcpy reads it without relying on alignment.
  std::memcpy(&length, &bytes[32], 8);
  EXPECT_EQ(v["size"], length);
  EXPECT_EQ(v["header_checksum_valid"], true);
  // The header's own checksum field, two little-endian bytes at offset 50, right after the header
  // length at 48.
  EXPECT_EQ(v["header_checksum"], bytes[50] | (bytes[51] << 8));
  EXPECT_EQ(v["loader_accepts"], true);
  EXPECT_EQ(v["problems"], json::array());
  // The pad file that carries the extension header, the a priori file naming the PCD
  // driver, then the platform's drivers.
  const size_t count = std::size(vesk::host::kDxeDriverFiles);
  // Fatal, as the loop below indexes the files by this count.
  ASSERT_EQ(v["files"].size(), count + kFirstDriver);
  EXPECT_EQ(v["files"][0]["type"], "PAD");
  EXPECT_EQ(v["files"][0]["holds_extension_header"], true);
  uint64_t ext = v["extension_header"]["offset"];
  // The extension header begins right after the pad file's 24-byte header.
  EXPECT_EQ(ext, v["files"][0]["offset"].get<uint64_t>() + 24);
  EXPECT_EQ(v["files"][1]["type"], "FREEFORM");
  EXPECT_EQ(v["files"][1]["apriori"], json::array({"80CF7257-87AB-47F9-A3FE-D50B76D89541 pcd-database-driver"}));
  uint64_t end = 0;
  // The volume's drivers are expected in the order of kDxeDriverFiles, each kFirstDriver places
  // further on because of the two files before them.
  for (size_t i = 0; i < count; ++i) {
    const json &f = v["files"][i + kFirstDriver];
    const char *name = vesk::host::kDxeDriverFiles[i].imageName;
    SCOPED_TRACE(name);
    uint64_t at = f["offset"];
    // Files start on 8-byte boundaries, which the rounding of the free space below relies on too.
    EXPECT_EQ(at % 8, 0u);
    EXPECT_EQ(f["size"], Size24(bytes, at + 20));  // the header's own Size field
    EXPECT_EQ(f["type"], "DXE_DRIVER");
    EXPECT_EQ(f["state"], "DATA_VALID");
    EXPECT_EQ(f["header_checksum_valid"], true);
    // In a file header the name takes bytes 0 to 15, then come the header checksum at 16, the data
    // checksum at 17, the type at 18, the attributes at 19, the size at 20 and the state at 23.
    EXPECT_EQ(f["header_checksum"], bytes[at + 16]);
    EXPECT_EQ(f["data_checksum_valid"], true);
    EXPECT_EQ(f["data_checksum"], bytes[at + 17]);
    EXPECT_EQ(f["ui_name"], name);
    // The dependency expression first, as dispatchers expect it, then the image.
    const json &depex = f["sections"][0];
    EXPECT_EQ(depex["type"], "DXE_DEPEX");
    // The first section follows the 24-byte file header with no gap.
    EXPECT_EQ(depex["offset"], at + 24);
    EXPECT_EQ(depex["expression"].back(), "END");
    const json &pe32 = f["sections"][1];
    uint64_t pe32At = pe32["offset"];
    EXPECT_EQ(pe32["type"], "PE32");
    // The next section starts at the next multiple of 4. With the file at 120 and an expression
    // section of 22 bytes, that section ends at 166 and the image's starts at 168.
    EXPECT_EQ(pe32At, (at + 24 + depex["size"].get<uint64_t>() + 3) / 4 * 4);
    EXPECT_EQ(pe32["size"], Size24(bytes, pe32At));
    EXPECT_EQ(bytes[pe32At + 4], 'M');  // the image's DOS signature follows the section header
    EXPECT_EQ(f["sections"].back()["type"], "USER_INTERFACE");
    // After the loop this is the end of the last driver, from which the free space is worked out.
    end = at + f["size"].get<uint64_t>();
  }
  EXPECT_EQ(v["files"][kFirstDriver]["sections"][2]["type"], "RAW") << "the PCD driver's database";
  uint64_t freeAt = v["free_space"]["offset"];
  // Free space starts where another file could, at the next multiple of 8: an end at 0x1235 gives
  // 0x1238. It runs from there to the end of the volume.
  EXPECT_EQ(freeAt, (end + 7) / 8 * 8);
  EXPECT_EQ(v["free_space"]["size"], length - freeAt);

  Outcome text = Vesk("fv list " + Quote(volume));
  EXPECT_EQ(text.status, 0);
  // The text listing must show the same facts. The spaces in the pieces are part of its column
  // layout.
  for (const char *piece :
       {"DXE_DRIVER  pcd-database-driver", "state DATA_VALID", "holds the volume's extension header",
        "PE32             offset 0x", "USER_INTERFACE", "free space 0x", "the loader accepts",
        "a priori file: 1 driver to start first", "      PUSH PcdNative\n"}) {
    EXPECT_NE(text.output.find(piece), std::string::npos) << piece << "\n" << text.output;
  }
}

TEST_F(FvList, ShowsABrokenChecksumWithItsValueAndNamesTheLoadersRefusal) {
  std::vector<uint8_t> bytes = Bytes(EfiDir() + "/vesk-dxe.fv");
  // Needed just for the check below that the damaged byte lies past the volume header, so that it
  // is the file's checksum that breaks and not the volume's.
  uint16_t headerLength = bytes[48] | (bytes[49] << 8);
  json good = FirstVolume(VeskStdout("fv list --json " + Quote(EfiDir() + "/vesk-dxe.fv")));
  // The offset of the first driver, which is the third file of the volume.
  uint64_t second = good["files"][kFirstDriver]["offset"];
  bytes[second + 18] ^= 0x01;  // the type byte: the header checksum no longer holds
  ASSERT_GT(second, headerLength);
  const std::string broken = Path("broken.fv");
  Store(broken, bytes);
  Outcome run = VeskStdout("fv list --json " + Quote(broken));
  // The listing is still printed in full; the status tells that the loader refuses the volume.
  EXPECT_EQ(run.status, 1) << run.output;
  json v = FirstVolume(run);
  EXPECT_EQ(v["files"].size(), good["files"].size()) << "the walk goes on past the damaged file";
  const json &f = v["files"][kFirstDriver];
  EXPECT_EQ(f["header_checksum_valid"], false);
  // The stored checksum is reported as it lies. A driver's type is 7, so the flipped bit makes it
  // 6, the header's sum falls by one, and the checksum that would hold is the stored one plus one.
  // The cast wraps 0xFF + 1 to 0.
  EXPECT_EQ(f["header_checksum"], bytes[second + 16]);
  // The type byte went up or down by one; the checksum that would hold moves the other way.
  EXPECT_EQ(f["header_checksum_expected"], uint8_t(bytes[second + 16] + ((bytes[second + 18] & 1) != 0 ? -1 : 1)));
  // The file before the damaged one keeps its verdict: the damage is counted against one file.
  EXPECT_EQ(v["files"][1]["header_checksum_valid"], true);
  EXPECT_EQ(v["loader_accepts"], false);
  // One damaged byte must give one problem, placed at the file's own offset and not at the byte's.
  ASSERT_EQ(v["problems"].size(), 1u);
  EXPECT_EQ(v["problems"][0]["offset"], second);
  Outcome text = Vesk("fv list " + Quote(broken));
  char expected[64];
  // Built from the changed bytes and from the value the JSON gave, so the text and the JSON
  // listing have to agree.
  std::snprintf(expected, sizeof expected, "header checksum 0x%02X INVALID (0x%02X expected)", bytes[second + 16],
                f["header_checksum_expected"].get<unsigned>());
  EXPECT_NE(text.output.find(expected), std::string::npos) << text.output;
  EXPECT_NE(text.output.find(broken + ": volume at 0x0: not a valid firmware volume: file at "), std::string::npos)
      << text.output;
}

// A volume whose header cannot be trusted is not walked at all; a file that cannot be
// where its header says ends the walk there, and what follows is unparsed data, not
// free space. Either way the problem is named.
TEST_F(FvList, NamesWhatIsWrongWithADamagedHeaderOrFile) {
  const std::vector<uint8_t> good = Bytes(EfiDir() + "/vesk-dxe.fv");
  json layout = FirstVolume(VeskStdout("fv list --json " + Quote(EfiDir() + "/vesk-dxe.fv")));
  // Where the first driver starts. The two cases that damage a file damage this one, so two files
  // remain before it.
  const uint64_t second = layout["files"][kFirstDriver]["offset"];
  // Writes the low width bytes of v, lowest first, as the headers store numbers: put(b, 48, 10, 2)
  // stores 0A 00.
  auto put = [](std::vector<uint8_t> &b, size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  struct Case {
    const char *name;
    // The damage leaves the checksums as they were, so they stop matching as well. The problem
    // looked for must therefore be the first one reported, ahead of any about a checksum.
    std::function<void(std::vector<uint8_t> &)> damage;
    bool walked;  // the header was read and the files walked up to the damage
    std::string problem;
  } cases[] = {
      {"revision", [](std::vector<uint8_t> &b) { b[55] = 1; }, false, "header revision 1, not 2"},
      {"length past the file", [&](std::vector<uint8_t> &b) { put(b, 32, b.size() + 8, 8); }, false,
       "is past the end of the file"},
      {"header length", [&](std::vector<uint8_t> &b) { put(b, 48, 10, 2); }, false,
       "header length 10 does not fit the volume"},
      {"file larger than the volume", [&](std::vector<uint8_t> &b) { put(b, second + 20, 0xFFFFFF, 3); }, true,
       "has size 0xFFFFFF, which does not fit the volume"},
      {"large file in an FFS2 volume", [&](std::vector<uint8_t> &b) { b[second + 19] |= FFS_ATTRIB_LARGE_FILE; }, true,
       "claims a large-file header it cannot have"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so no damage carries over to the next.
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    const std::string path = Path("damaged.fv");
    Store(path, bytes);
    Outcome run = VeskStdout("fv list --json " + Quote(path));
    EXPECT_EQ(run.status, 1) << run.output;
    json v = FirstVolume(run);
    // The header counts as valid in the cases where the damage is in a file, and not where it is
    // in the volume header itself.
    EXPECT_EQ(v["header_valid"], c.walked);
    // Fatal, because the first problem is read next.
    ASSERT_FALSE(v["problems"].empty()) << v.dump();
    EXPECT_NE(v["problems"][0]["text"].get<std::string>().find(c.problem), std::string::npos) << v["problems"];
    if (c.walked) {
      EXPECT_EQ(v["files"].size(), kFirstDriver) << "the files before the damaged one";
      // The walk cannot tell where a next file would start once a size is wrong, so everything
      // from the damaged file to the volume's end is counted as unparsed.
      EXPECT_EQ(v["unparsed"]["offset"], second);
      EXPECT_EQ(v["unparsed"]["size"], v["size"].get<uint64_t>() - second);
      EXPECT_EQ(v["free_space"]["size"], 0u) << "nothing after a broken size is free space";
    } else {
      // With no walk there is one thing to say, and the header's problem is also the first in the
      // list.
      EXPECT_EQ(v["header_problem"], v["problems"][0]["text"]);
    }
    Outcome text = Vesk("fv list " + Quote(path));
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.output.find(c.problem), std::string::npos) << text.output;
    if (c.walked) EXPECT_NE(text.output.find("unparsed data 0x"), std::string::npos) << text.output;
  }
}

TEST_F(FvList, ShowsADeletedFileWhichTheLoaderSkips) {
  std::vector<uint8_t> bytes = Bytes(EfiDir() + "/vesk-dxe.fv");
  json good = FirstVolume(VeskStdout("fv list --json " + Quote(EfiDir() + "/vesk-dxe.fv")));
  // The second driver, so that files on both sides of the deleted one are walked.
  uint64_t third = good["files"][kFirstDriver + 1]["offset"];
  // Erase polarity 1: a state bit is set by clearing it. The header checksum leaves the
  // state out, so the file stays well-formed.
  bytes[third + 23] &= static_cast<uint8_t>(~EFI_FILE_DELETED);
  const std::string deleted = Path("deleted.fv");
  Store(deleted, bytes);
  Outcome run = VeskStdout("fv list --json " + Quote(deleted));
  // A deleted file is no problem of the volume, so the status stays 0.
  EXPECT_EQ(run.status, 0) << run.output;
  json v = FirstVolume(run);
  // The bits for the earlier states are still set; the listing names the latest one reached. In
  // the stored form, a file with state byte 0xF8 would now have 0xE8.
  EXPECT_EQ(v["files"][kFirstDriver + 1]["state"], "DELETED");
  EXPECT_EQ(v["files"][kFirstDriver + 1]["header_checksum_valid"], true);
  EXPECT_EQ(v["files"][kFirstDriver]["state"], "DATA_VALID");
  EXPECT_EQ(v["loader_accepts"], true);
}

// A file's name has no length limit: its lines are whole however long it is.
TEST_F(FvList, ShowsAFileWithALongNameOnWholeLines) {
  // Far longer than a column or a usual line buffer, so a name cut short anywhere would miss the
  // line breaks expected below.
  const std::string name(600, 'N');
  const std::string path = Path("long-name.fv");
  // A volume of one driver, without --drivers, so no PCD database is needed.
  Outcome build = Vesk("fv build -o " + Quote(path) + " --file 11111111-2222-3333-4444-555555555555=" +
                       Quote(EfiDir() + "/health-manager-driver.efi") + ",name=" + name);
  ASSERT_EQ(build.status, 0) << build.output;
  Outcome run = VeskStdout("fv list " + Quote(path));
  ASSERT_EQ(run.status, 0) << run.output;
  // The name must be followed directly by the line break and the next line's indent, which shows
  // that nothing was cut or added.
  EXPECT_NE(run.output.find("11111111-2222-3333-4444-555555555555  DXE_DRIVER  " + name + "\n  offset 0x"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("    USER_INTERFACE   offset 0x"), std::string::npos) << run.output;
  // The section's own line gives the name once more, in quotes and just as whole.
  EXPECT_NE(run.output.find("  \"" + name + "\"\n"), std::string::npos) << run.output;
}

TEST_F(FvList, ExtractsAFileAsStoredOrOneSectionsBody) {
  const std::string volume = EfiDir() + "/vesk-dxe.fv";
  const std::vector<uint8_t> bytes = Bytes(volume);
  json v = FirstVolume(VeskStdout("fv list --json " + Quote(volume)));
  json file;
  // value() gives an empty string for a file without a user-interface name, where indexing a const
  // object by a missing key would not be allowed.
  for (const json &f : v["files"])
    if (f.value("ui_name", "") == "vlan-config-driver") file = f;  // the a priori file has none
  // The variable stays null if no file matched, which this catches before its fields are read.
  ASSERT_TRUE(file.is_object()) << v;

  // Without --section the file is written as stored, with its header and sections, so it equals
  // the volume's bytes from its offset over its size.
  ASSERT_EQ(Vesk("fv extract " + Quote(volume) + " vlan-config-driver -o " + Quote(Path("file.ffs"))).status, 0);
  uint64_t at = file["offset"], size = file["size"];
  EXPECT_EQ(Bytes(Path("file.ffs")), std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + size));

  // The JSON's name field is the file's GUID, which extract takes as well as the user-interface
  // name.
  std::string guid = file["name"];
  Outcome pe = Vesk("fv extract " + Quote(volume) + " " + guid + " --section PE32 -o " + Quote(Path("image.efi")));
  ASSERT_EQ(pe.status, 0) << pe.output;
  EXPECT_EQ(Bytes(Path("image.efi")), Bytes(EfiDir() + "/vlan-config-driver.efi"));

  // The number after the colon counts the sections of that type from 1, so RAW:1 is the first,
  // here the PCD driver's database.
  Outcome raw =
      Vesk("fv extract " + Quote(volume) + " pcd-database-driver --section RAW:1 -o " + Quote(Path("dxe.bin")));
  ASSERT_EQ(raw.status, 0) << raw.output;
  EXPECT_EQ(Bytes(Path("dxe.bin")), Bytes(SamplePcdDir() + "/dxe.bin"));

  struct Refusal {
    std::string arguments;
    // 1 when the volume does not hold what was asked for, 2 when the command itself is wrong.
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

// A flash image as vendors ship them: erased padding, then volumes at aligned offsets.
// Each is listed with what lies between; --offset reads one; extract finds a file in it.
TEST_F(FvList, ListsEveryVolumeOfAFlashImageAndThePaddingBetween) {
  const std::vector<uint8_t> volume = Bytes(EfiDir() + "/vesk-dxe.fv");
  // 4096 erased bytes put the first volume at 0x1000, so an offset counted from the volume's start
  // would differ from one counted from the image's.
  std::vector<uint8_t> image(0x1000, 0xFF);
  image.insert(image.end(), volume.begin(), volume.end());
  image.insert(image.end(), 0x800, 0xFF);
  // Taken before the second copy is added: the size so far is where that copy starts.
  const uint64_t second = image.size();
  image.insert(image.end(), volume.begin(), volume.end());
  // Four bytes that are not all 0xFF, too few for a volume: they must be reported as data and not
  // as erased padding.
  image.insert(image.end(), {0x12, 0x34, 0x56, 0x78});
  const std::string flash = Path("flash.bin");
  Store(flash, image);

  Outcome run = VeskStdout("fv list --json " + Quote(flash));
  ASSERT_EQ(run.status, 0) << run.output;
  json v = json::parse(run.output);
  EXPECT_EQ(v["size"], image.size());
  ASSERT_EQ(v["volumes"].size(), 2u);
  EXPECT_EQ(v["volumes"][0]["offset"], 0x1000u);
  // Both volumes are the same bytes, so their offsets are what tells them apart.
  EXPECT_EQ(v["volumes"][1]["offset"], second);
  EXPECT_EQ(v["volumes"][1]["files"][kFirstDriver]["offset"],
            second + FirstVolume(VeskStdout("fv list --json " +
                                            Quote(EfiDir() + "/vesk-dxe.fv")))["files"][kFirstDriver]["offset"]
                         .get<uint64_t>())
      << "offsets are the image's";
  // The whole array is compared, so the three gaps must come in this order with none besides.
  // Their sizes are the 0x1000 and 0x800 bytes of padding and the four bytes at the end.
  EXPECT_EQ(v["gaps"], json::parse(R"([{"offset": 0, "size": 4096, "erased": true},
      {"offset": )" + std::to_string(0x1000 + volume.size()) +
                                   R"(, "size": 2048, "erased": true},
      {"offset": )" + std::to_string(second + volume.size()) +
                                   R"(, "size": 4, "erased": false}])"));
  // This verdict is the image's, beside its list of volumes, and not that of a single volume.
  EXPECT_EQ(v["loader_accepts"], true);

  Outcome text = Vesk("fv list " + Quote(flash));
  EXPECT_EQ(text.status, 0) << text.output;
  // Erased bytes are called padding and others non-volume data; the first piece also fixes the
  // blank line between a gap and the volume after it.
  for (const char *piece :
       {"padding 0x1000 (4096) at 0x0\n\nVolume ", "(FFS2)  offset 0x1000  size ", "non-volume data 0x4 (4) at "}) {
    EXPECT_NE(text.output.find(piece), std::string::npos) << piece << "\n" << text.output;
  }

  // The option takes a decimal offset here and a hexadecimal one below. The volume read this way
  // still reports its place in the image.
  Outcome one = VeskStdout("fv list --json --offset " + std::to_string(second) + " " + Quote(flash));
  ASSERT_EQ(one.status, 0) << one.output;
  EXPECT_EQ(FirstVolume(one)["offset"], second);

  // Both volumes hold this driver with the same bytes, so the comparison does not depend on which
  // copy is taken.
  Outcome pe = Vesk("fv extract " + Quote(flash) + " vlan-config-driver --section PE32 -o " + Quote(Path("vlan.efi")));
  ASSERT_EQ(pe.status, 0) << pe.output;
  EXPECT_EQ(Bytes(Path("vlan.efi")), Bytes(EfiDir() + "/vlan-config-driver.efi"));

  // The offset 0x10 lies in the padding, so a read there finds no signature; an offset that cannot
  // be one is refused with 2. The last two files are scanned without an offset, and a bare
  // signature is too short to make a volume.
  struct Refusal {
    std::string arguments;
    int status;
    std::string why;
  } refusals[] = {
      {"--offset 0x10 " + Quote(flash), 1, "volume at 0x10: not a valid firmware volume: no _FVH signature"},
      {"--offset 99999999 " + Quote(flash), 2, "is past the file's"},
      {"--offset -8 " + Quote(flash), 2, "--offset needs a byte offset"},
      {Quote(Write("blank.bin", std::string(4096, '\xFF'))), 1, "no firmware volume found"},
      {Quote(Write("short.bin", "_FVH")), 1, "no firmware volume found"},
  };
  for (const Refusal &r : refusals) {
    Outcome refused = Vesk("fv list " + r.arguments);
    EXPECT_EQ(refused.status, r.status) << r.arguments << "\n" << refused.output;
    EXPECT_NE(refused.output.find(r.why), std::string::npos) << r.arguments << "\n" << refused.output;
  }
}

// The build's volume nested in a FIRMWARE_VOLUME_IMAGE file, as it lies and inside LZMA:
// listed under its section with its files and sections as the flat volume's, at offsets
// of the image or of the decoded data; extract finds a file in it.
TEST_F(FvList, ShowsAVolumeInsideAVolumeUnderItsSection) {
  const std::string flatPath = EfiDir() + "/vesk-dxe.fv";
  const json flat = FirstVolume(VeskStdout("fv list --json " + Quote(flatPath)));
  const std::string kVolumeFile = "6D1A5C3E-2B4F-4E8A-9C7D-1E2F3A4B5C6D";
  // The outer volume gets a name of its own, since the build refuses to nest a volume that has the
  // same name as the one being built.
  const std::string nest = " --nest " + kVolumeFile + "=" + Quote(flatPath) +
                           ",name=dxe-drivers --name 0E5D7A11-3C2B-4F6E-8D9C-0A1B2C3D4E5F";
  for (bool lzma : {false, true}) {
    SCOPED_TRACE(lzma ? "inside LZMA" : "as it lies");
    const std::string path = Path(lzma ? "nested-lzma.fv" : "nested.fv");
    Outcome build = Vesk("fv build -o " + Quote(path) + nest + (lzma ? " --compress lzma" : ""));
    ASSERT_EQ(build.status, 0) << build.output;
    Outcome run = VeskStdout("fv list --json " + Quote(path));
    ASSERT_EQ(run.status, 0) << run.output;
    const json v = FirstVolume(run);
    // Nothing asks for an a priori file in the outer volume, so the volume file is at index 1 and
    // not 2.
    ASSERT_EQ(v["files"].size(), 2u) << "the pad file holding the extension header, then the volume file";
    const json &file = v["files"][1];
    EXPECT_EQ(file["type"], "FIRMWARE_VOLUME_IMAGE");
    EXPECT_EQ(file["ui_name"], "dxe-drivers");
    // Compression adds one level: the file's section is then the LZMA one, and the volume's
    // section is the first inside it.
    const json &section = lzma ? file["sections"][0]["sections"][0] : file["sections"][0];
    ASSERT_EQ(section["type"], "FIRMWARE_VOLUME_IMAGE");
    const json &nested = section["volume"];
    // As it lies: image offsets, the volume right after its section's header. Inside
    // LZMA: offsets of the decoded data.
    const char *key = lzma ? "decoded_offset" : "offset";
    // The nested volume starts after the 4-byte header of its section, in whichever data that
    // section is placed.
    const uint64_t base = section[key].get<uint64_t>() + 4;
    EXPECT_EQ(nested[key], base);
    // An offset in the image would mean nothing for a volume that exists there just in compressed
    // form.
    EXPECT_EQ(nested.contains("offset"), !lzma);
    EXPECT_EQ(nested["name"], flat["name"]);
    EXPECT_EQ(nested["size"], flat["size"]);
    EXPECT_EQ(nested["loader_accepts"], true);
    ASSERT_EQ(nested["files"].size(), flat["files"].size());
    for (size_t i = 0; i < flat["files"].size(); ++i) {
      const json &mine = nested["files"][i], &theirs = flat["files"][i];
      // Each file lies as far from the nested volume's start as from the flat one's. With the base
      // at 0x94, a file at 0x48 of the flat volume would be listed at 0xDC.
      EXPECT_EQ(mine[key], base + theirs["offset"].get<uint64_t>()) << i;
      EXPECT_EQ(mine["name"], theirs["name"]) << i;
      EXPECT_EQ(mine["sections"].size(), theirs["sections"].size()) << i;
      // The null default makes files without an a priori list compare equal to each other, and a
      // list present on one side alone fail.
      EXPECT_EQ(mine.value("apriori", json()), theirs.value("apriori", json())) << i;
    }
    EXPECT_EQ(nested["files"][kFirstDriver]["sections"][0]["expression"],
              flat["files"][kFirstDriver]["sections"][0]["expression"]);

    // The text shows it under its section, indented as its sections are.
    Outcome text = Vesk("fv list " + Quote(path));
    ASSERT_EQ(text.status, 0) << text.output;
    // Two more spaces inside LZMA, for the one more section that encloses the volume.
    const std::string pad(lzma ? 8 : 6, ' ');
    char volumeLine[160];
    std::snprintf(volumeLine, sizeof volumeLine,
                  "%sVolume 8C8CE578-8A3D-4F1C-9935-896185C32DD3 (FFS2)  %s 0x%llX  size", pad.c_str(),
                  lzma ? "decoded offset" : "offset", static_cast<unsigned long long>(base));
    // The verdict is looked for twice, once at the nested volume's indent and once at the start of
    // a line, so that the inner and the outer volume must each have their own.
    for (const std::string &piece :
         {std::string("FIRMWARE_VOLUME_IMAGE  dxe-drivers\n"), std::string(volumeLine),
          "\n" + pad + "80CF7257-87AB-47F9-A3FE-D50B76D89541  DXE_DRIVER  pcd-database-driver\n" + pad + "  " +
              (lzma ? "decoded offset 0x" : "offset 0x"),
          pad + "  a priori file: 1 driver to start first\n", pad + "      PUSH PcdNative\n",
          "\n" + pad + "the loader accepts this volume\n", std::string("\nthe loader accepts this volume\n")}) {
      EXPECT_NE(text.output.find(piece), std::string::npos) << piece << "\n" << text.output;
    }

    // extract: by name anywhere, or OUTER/FILE.
    for (const std::string &which : {std::string("vlan-config-driver"), std::string("dxe-drivers/vlan-config-driver"),
                                     kVolumeFile + "/8A1D3F52-6C7E-4B09-A2D4-5F6E7A8B9C0D"}) {
      Outcome pe = Vesk("fv extract " + Quote(path) + " " + which + " --section PE32 -o " + Quote(Path("vlan.efi")));
      ASSERT_EQ(pe.status, 0) << which << "\n" << pe.output;
      EXPECT_EQ(Bytes(Path("vlan.efi")), Bytes(EfiDir() + "/vlan-config-driver.efi")) << which;
    }
    // The part before the slash matches and the part after it does not, which is a file not found,
    // status 1, and no error of the command line.
    Outcome none = Vesk("fv extract " + Quote(path) + " dxe-drivers/no-such-driver -o " + Quote(Path("x")));
    EXPECT_EQ(none.status, 1) << none.output;
  }
}

// A nested volume damaged after the build: listed as far as it goes, and the loader
// refuses the outer volume for it, saying which file and section (fv list and boot).
TEST_F(FvList, ADamagedNestedVolumeIsListedAndRefusedWithWhere) {
  const std::string flatPath = EfiDir() + "/vesk-dxe.fv";
  const std::string path = Path("nested.fv");
  Outcome build =
      Vesk("fv build -o " + Quote(path) + " --nest 6D1A5C3E-2B4F-4E8A-9C7D-1E2F3A4B5C6D=" + Quote(flatPath) +
           ",name=dxe-drivers --name 0E5D7A11-3C2B-4F6E-8D9C-0A1B2C3D4E5F");
  ASSERT_EQ(build.status, 0) << build.output;
  // Kept as the starting point of every case; each one damages its own copy.
  const std::vector<uint8_t> good = Bytes(path);
  const json section = FirstVolume(VeskStdout("fv list --json " + Quote(path)))["files"][1]["sections"][0];
  // The start of the nested volume, past its section's 4-byte header. The damage to its signature,
  // 40 bytes into the volume header, is placed from here.
  const uint64_t inner = section["offset"].get<uint64_t>() + 4;
  // Nested without compression, so the listed offset is the image's and can index the file's bytes
  // as it is.
  const uint64_t driver = section["volume"]["files"][kFirstDriver]["offset"];
  char where[160];
  // The place of the problem, outermost first: the outer file, then its section. 0x78 is written
  // out, so it depends on what the build puts before the volume file; the section's offset is
  // taken from the listing.
  std::snprintf(where, sizeof where,
                "file at 0x78 (6D1A5C3E-2B4F-4E8A-9C7D-1E2F3A4B5C6D dxe-drivers): the volume in its "
                "FIRMWARE_VOLUME_IMAGE section at 0x%llX: ",
                static_cast<unsigned long long>(section["offset"].get<uint64_t>()));
  char innerAt[24];
  std::snprintf(innerAt, sizeof innerAt, "0x%llX", static_cast<unsigned long long>(inner));
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    std::string problem;
    // Without its signature the nested volume is not walked and one line says so; with a bad file
    // checksum its files are still listed.
    std::string listed;  // what the listing still shows of it
  } cases[] = {
      {"its signature", [&](std::vector<uint8_t> &b) { b[inner + 40] = 'X'; }, "no _FVH signature",
       std::string("Volume at ") + innerAt + ": no _FVH signature, not read"},
      {"a driver's header checksum", [&](std::vector<uint8_t> &b) { b[driver + 16] ^= 1; }, "header checksum 0x",
       "DXE_DRIVER  pcd-database-driver"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    const std::string damaged = Path("damaged.fv");
    Store(damaged, bytes);
    Outcome text = Vesk("fv list " + Quote(damaged));
    EXPECT_EQ(text.status, 1) << text.output;
    EXPECT_NE(text.output.find(c.listed), std::string::npos) << text.output;
    // The outer volume's verdict carries the nested one's problem, led by the path to it.
    EXPECT_NE(text.output.find("not a valid firmware volume: " + std::string(where)), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(c.problem), std::string::npos) << text.output;
    Outcome run = VeskStdout("fv list --json " + Quote(damaged));
    const json v = FirstVolume(run);
    EXPECT_EQ(v["loader_accepts"], false);
    // rfind with position 0 tests whether the text starts with the expected place.
    EXPECT_EQ(v["problems"][0]["text"].get<std::string>().rfind(where, 0), 0u) << v["problems"];
    // The problem is recorded on the outer file that holds the volume, as one entry.
    EXPECT_EQ(v["files"][1]["volume_problems"].size(), 1u) << v["files"][1];

    // Booting must refuse the volume with the same place in its message as the listing gives, so a
    // user can take it from one command to the other.
    Outcome boot = Vesk("boot --fv " + Quote(damaged));
    EXPECT_EQ(boot.status, 1) << boot.output;
    EXPECT_NE(boot.output.find(damaged + ": not a valid firmware volume (Volume Corrupt): " + where), std::string::npos)
        << boot.output;
  }
}

}  // namespace
}  // namespace vesk::test
