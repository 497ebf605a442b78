// `vesk pcd build` and `vesk pcd dump` on the sample platform, through the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vesk-cli-fixture.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using PcdCli = VeskCli;

TEST_F(PcdCli, BuildsAndDumpsTheSamplePlatform) {
  fs::path out = dir_ / "images";
  Outcome build = Vesk("pcd build '" + SampleDescription() + "' -o '" + out.string() + "'");
  ASSERT_EQ(build.status, 0) << build.output;
  std::vector<std::string> names;
  for (auto &e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dxe.bin", "pei-full.bin", "pei.bin", "tokens.txt"}));

  Outcome pei = Vesk("pcd dump '" + (out / "pei.bin").string() + "' --json");
  ASSERT_EQ(pei.status, 0) << pei.output;
  json peiJson = json::parse(pei.output);
  // Serves twice below: as the --pei-count argument, and to turn a token number into an index of
  // the DXE list.
  uint32_t p = peiJson["header"]["token_list_count"];
  bool mappedBase = false;
  for (auto &t : peiJson["tokens"]) {
    // The default covers tokens that carry no GUID; space_number is looked up only after the GUID
    // has matched.
    if (t.value("space_guid", "") == "A1AFF049-FDEB-442A-B320-13AB4CB72BBC" && t["space_number"] == 0x00030006) {
      mappedBase = t["type"] == "uint64";
    }
  }
  EXPECT_TRUE(mappedBase) << "the mapped-area base token is missing";

  Outcome dxe = Vesk("pcd dump '" + (out / "dxe.bin").string() + "' --dxe --json --pei-count " + std::to_string(p));
  ASSERT_EQ(dxe.status, 0) << dxe.output;
  json dxeJson = json::parse(dxe.output);
  // The platform setup driver writes these by number.
  for (uint32_t number : {37u, 38u, 43u, 44u, 53u}) {
    SCOPED_TRACE(number);
    // The subtraction below is unsigned and would wrap for a number within the PEI range.
    ASSERT_GT(number, p);
    // With 30 PEI tokens, number 37 is at index 37 - 30 - 1 = 6.
    const json &t = dxeJson["tokens"][number - p - 1];
    EXPECT_EQ(t["number"], number);
    EXPECT_EQ(t["storage"], "plain");
    EXPECT_FALSE(t.contains("space_number"));
    // Token 53 is a single byte; the other four are 32 bits wide.
    EXPECT_EQ(t["size"], number == 53 ? 1 : 4);
  }

  Outcome text = Vesk("pcd dump '" + (out / "pei-full.bin").string() + "'");
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.output.find("pei-full image"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("SKU patch blocks"), std::string::npos);
}

TEST_F(PcdCli, RefusedDescriptionWritesNothing) {
  fs::path description = dir_ / "bad.toml";
  // 300 is above the uint8 limit of 255. The message points at 4:9, where the number starts on the
  // fourth line.
  std::ofstream(description) << "[[dxe.tokens]]\nname = \"Wide\"\ntype = \"uint8\"\nvalue = 300\n";
  fs::path out = dir_ / "out";
  Outcome build = Vesk("pcd build '" + description.string() + "' -o '" + out.string() + "'");
  EXPECT_EQ(build.status, 1);
  EXPECT_NE(build.output.find("bad.toml:4:9: dxe.tokens[0] (Wide): uint8 value 300 does not fit"), std::string::npos)
      << build.output;
  // Not even the output folder may be created for a refused description.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(PcdCli, MalformedImageNamesTheFailedCheck) {
  fs::path image = dir_ / "dxe.bin";
  std::vector<char> bytes(96, 0);
  // Agrees with the 96 bytes in the file, so the size gives no reason to refuse before the token
  // table is looked at.
  bytes[20] = 96;  // ImageSize
  bytes[40] = 90;  // the token table starts at 90 and holds two entries: past the end
  bytes[68] = 2;
  std::ofstream(image, std::ios::binary).write(bytes.data(), bytes.size());
  Outcome dump = Vesk("pcd dump '" + image.string() + "'");
  EXPECT_EQ(dump.status, 1);
  EXPECT_NE(dump.output.find("token table outside the database"), std::string::npos) << dump.output;
}

// --fv as boot's: a nested volume gives the same report as the build's volume, as
// text and as JSON, and the option is checked as boot checks it.
TEST_F(PcdCli, ShowBootsTheVolumeGivenWithFv) {
  const std::string nested = Path("outer.fv");
  ASSERT_EQ(BuildNestedSampleVolume(nested, true).status, 0);
  for (const char *format : {"", " --json"}) {
    SCOPED_TRACE(format);
    Outcome flat = VeskStdout(std::string("pcd show") + format);
    ASSERT_EQ(flat.status, 0) << flat.output;
    ASSERT_NE(flat.output.find("PcdDxeDebugPrintLevel"), std::string::npos) << flat.output;
    Outcome fromVolume = VeskStdout("pcd show --fv " + Quote(nested) + format);
    EXPECT_EQ(fromVolume.status, 0) << fromVolume.output;
    EXPECT_EQ(fromVolume.output, flat.output);
  }
  Write("junk.fv", "no volume here");
  struct Case {
    std::string arguments;
    int status;
    std::string why;
  } cases[] = {
      {"--fv " + Quote(nested) + " --efi-dir " + Quote(EfiDir()), 2,
       "vesk pcd show: --fv names the volume and --efi-dir the folder of vesk-dxe.fv: give one"},
      {"--fv a --fv b", 2, "--fv is given twice ('a' and 'b')"},
      {"--fv", 2, "--fv needs a value"},
      {"--fv " + Quote(Path("missing.fv")), 2, Path("missing.fv") + ": No such file or directory"},
      {"--fv " + Quote(Path("junk.fv")), 1, Path("junk.fv") + ": not a valid firmware volume"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    Outcome run = Vesk("pcd show " + c.arguments);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.why), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace vesk::test
