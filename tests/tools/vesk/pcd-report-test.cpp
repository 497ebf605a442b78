// The PCD report of a boot: `vesk boot --show-pcd [--json]` and `vesk pcd show`.
#include <nlohmann/json.hpp>
#include <regex>

#include "vesk-cli-fixture.h"

namespace vesk::test {
namespace {

using nlohmann::json;
using BootPcdReport = VeskCli;

// The report lines of a text run: every line naming a token.
std::string ReportLines(const std::string &output) {
  std::string lines;
  // Either a numbered token or a GUID with an eight-digit hex number may open a report line, and
  // two spaces must follow it. regex_match has to cover the whole line, so screen text that merely
  // contains a token is dropped.
  std::regex token("^(token [0-9]+|[0-9A-F-]{36} 0x[0-9A-F]{8})  .*$");
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a newline ends at size(); start then becomes size() + 1 and the loop
    // stops.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (std::regex_match(line, token)) lines += line + "\n";
    start = end + 1;
  }
  return lines;
}

TEST_F(BootPcdReport, IsTheSameOnEveryRunAndReadsAsPcdDumpDoes) {
  Outcome first = Vesk("boot --show-pcd");
  Outcome second = Vesk("boot --show-pcd");
  ASSERT_EQ(first.status, 0) << first.output;
  std::string report = ReportLines(first.output);
  EXPECT_EQ(report, ReportLines(second.output));
  // The mapped area's host address is named, not printed.
  EXPECT_NE(
      report.find("A1AFF049-FDEB-442A-B320-13AB4CB72BBC 0x00030006  gVeskMappedAreaTokenSpaceGuid.PcdMappedAreaBase  "
                  "size 8  value <mapped area>\n"),
      std::string::npos)
      << report;
  // Numbers in decimal as pcd dump prints them; text pointers as text, other pointers
  // as their bytes, never quoted: "VESK  " without a terminator is bytes, not text.
  for (const char *line : {
           "token 3  gVeskPlatformTokenSpaceGuid.PcdSerialBaudRate  size 4  value 115200\n",
           "token 12  gVeskPlatformTokenSpaceGuid.PcdPlatformName  size 15  value \"VESK Reference\"\n",
           "token 32  gVeskPlatformTokenSpaceGuid.PcdFirmwareVendor  size 28  value L\"VESK Firmware\"\n",
           "token 16  gVeskPlatformTokenSpaceGuid.PcdAcpiDefaultOemId  size 6  value [0x56, 0x45, 0x53, 0x4B, 0x20, "
           "0x20]\n",
           "token 42  gVeskPlatformTokenSpaceGuid.PcdBootLogoFile  size 16  value [0x3B, 0x7A, 0x1F, 0x77, 0x2C, 0x5E, "
           "0x4D, 0x41, 0x9A, 0x06, 0x31, 0xC8, 0x55, 0xE2, 0x10, 0x8D]\n",
       }) {
    EXPECT_NE(report.find(line), std::string::npos) << line << report;
  }
  // pcd dump writes the values of the image the same way.
  Outcome dump = Vesk("pcd dump --pei-count 36 " + Quote(SamplePcdDir() + "/dxe.bin"));
  EXPECT_NE(dump.output.find("value L\"VESK Firmware\" at 0x"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("value 80 at 0x"), std::string::npos) << dump.output;
  Outcome pei = Vesk("pcd dump " + Quote(SamplePcdDir() + "/pei.bin"));
  EXPECT_NE(pei.output.find("value [0x56, 0x45, 0x53, 0x4B, 0x20, 0x20] at 0x"), std::string::npos) << pei.output;

  // pcd show prints the same report, without the screens.
  Outcome show = Vesk("pcd show");
  EXPECT_EQ(show.status, 0) << show.output;
  EXPECT_EQ(show.output, report);
}

TEST_F(BootPcdReport, JsonCarriesOnlyTheReportsOnStandardOutput) {
  std::string script = Write("reset.keys", "reset\n");
  std::string command = "boot --show-pcd --json --boots 2 --script " + Quote(script);
  Outcome run = VeskStdout(command);
  ASSERT_EQ(run.status, 0) << run.output;
  json parsed = json::parse(run.output, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << run.output;
  ASSERT_EQ(parsed["boots"].size(), 2u);
  EXPECT_EQ(parsed["boots"][0]["boot"], 1);
  EXPECT_EQ(parsed["boots"][1]["boot"], 2);
  const json &tokens = parsed["boots"][0]["tokens"];
  auto find = [&](const std::string &name) {
    for (const json &t : tokens)
      if (t["name"] == name) return t;
    return json();
  };
  EXPECT_EQ(find("gVeskPlatformTokenSpaceGuid.PcdSerialBaudRate")["value"], 115200);
  EXPECT_EQ(find("gVeskPlatformTokenSpaceGuid.PcdSerialBaudRate")["number"], 3);
  json name = find("gVeskPlatformTokenSpaceGuid.PcdPlatformName");
  EXPECT_EQ(name["value"], "5645534B205265666572656E636500") << name;
  EXPECT_EQ(name["text"], "VESK Reference");
  EXPECT_EQ(name["notation"], "ascii");
  EXPECT_EQ(find("gVeskPlatformTokenSpaceGuid.PcdFirmwareVendor")["notation"], "ucs2");
  json oemId = find("gVeskPlatformTokenSpaceGuid.PcdAcpiDefaultOemId");
  EXPECT_EQ(oemId["value"], "5645534B2020") << oemId;
  EXPECT_EQ(oemId["notation"], "bytes");
  EXPECT_FALSE(oemId.contains("text")) << oemId;
  json base = find("gVeskMappedAreaTokenSpaceGuid.PcdMappedAreaBase");
  EXPECT_TRUE(base["value"].is_null()) << base;
  EXPECT_EQ(base["host_address_of"], "mapped area");
  EXPECT_EQ(base["space_guid"], "A1AFF049-FDEB-442A-B320-13AB4CB72BBC");

  Outcome show = VeskStdout("pcd show --json");
  ASSERT_EQ(show.status, 0) << show.output;
  EXPECT_EQ(json::parse(show.output)["tokens"], tokens);
}

TEST_F(BootPcdReport, KeysLeftAfterTheLastBootAreReported) {
  std::string script = Write("long.keys", "esc\ntype y\n# the front page is gone after this\ndown\nenter\n");
  Outcome run = Vesk("boot --script " + Quote(script));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(script + ": 2 lines left unused after the last boot, from line 4 ('down')"),
            std::string::npos)
      << run.output;

  std::string exact = Write("exact.keys", "enter\nesc\nesc\n");
  Outcome used = Vesk("boot --script " + Quote(exact));
  EXPECT_EQ(used.status, 0) << used.output;
  EXPECT_EQ(used.output.find("left unused"), std::string::npos) << used.output;
}

}  // namespace
}  // namespace vesk::test
