// vesk probe: the firmware probe on the simulator, the report scripts/firmware-run.sh
// compares a real-firmware run with.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "vesk-cli-fixture.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

using Probe = VeskCli;

// getline drops the newline and yields no empty entry after the final one, so back() is the last
// line printed.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Looks for one whole report line, adding the prefix itself. Because the match is exact, "faults:
// 0" is not satisfied by a line that goes on after it; the position in the report is not checked.
bool Has(const std::vector<std::string> &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), "vesk-probe: " + line) != lines.end();
}

constexpr const char *kDrivers[] = {"pcd-database-driver", "platform-setup-driver", "vlan-config-driver",
                                    "health-manager-driver"};

TEST_F(Probe, ReportsEveryDriverStartedAndNothingLeftBehind) {
  Outcome run = VeskStdout("probe");
  ASSERT_EQ(run.status, 0) << run.output;
  std::vector<std::string> lines = Lines(run.output);
  // Fatal because front() and back() below need at least one line.
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match at the start of the line and nowhere else, so this is a
  // starts-with test.
  for (const std::string &line : lines) EXPECT_EQ(line.rfind("vesk-probe: ", 0), 0u) << line;
  EXPECT_EQ(lines.front().rfind("vesk-probe: begin: ", 0), 0u);
  EXPECT_EQ(lines.back(), "vesk-probe: done");
  EXPECT_TRUE(Has(lines, "faults: 0")) << run.output;
  // The outcome is checked for every driver by name; the order in which they start is left open.
  for (const char *driver : kDrivers) {
    EXPECT_TRUE(Has(lines, std::string("start ") + driver + ": Success")) << driver << "\n" << run.output;
  }
  // A driver that unloads leaves nothing; one without an unload handler says what stays.
  for (const char *driver : {"vlan-config-driver", "platform-setup-driver"}) {
    EXPECT_TRUE(Has(lines, std::string("unload ") + driver + ": Success")) << driver;
    EXPECT_TRUE(Has(lines, std::string(driver) + " left behind: 0")) << driver;
  }
  EXPECT_TRUE(Has(lines, "pcd-database-driver stays for the rest of boot")) << run.output;
  // Every token of the sample through the PCD protocols, in the words of vesk boot
  // --show-pcd (the mapped-area base, an address of this run, aside).
  Outcome show = VeskStdout("boot --show-pcd");
  ASSERT_EQ(show.status, 0) << show.output;
  size_t tokens = 0;
  for (const std::string &line : Lines(show.output)) {
    // Token lines are recognised by their "  size " field, which drops the boot screens. The
    // mapped-area base is skipped because boot prints a name in place of its address.
    if (line.find("  size ") == std::string::npos || line.find("PcdMappedAreaBase") != std::string::npos) continue;
    ++tokens;
    // The probe puts "pcd " before the same text, so a line here reads "vesk-probe: pcd token 3
    // ...".
    EXPECT_TRUE(Has(lines, "pcd " + line)) << line;
  }
  // Guards the loop above: if the filter stopped matching, no line would be compared and the test
  // would otherwise still pass.
  EXPECT_GT(tokens, 50u);
}

// The refusal and the driver's result are different statuses: the database answers Invalid
// Parameter, while the start of the driver reports Out of Resources. The probe itself still exits
// with 0, because a driver that fails to start is a result to report, not a failure of the run.
TEST_F(Probe, AnHiiDatabaseRefusingFormsStopsOnlyThePlatformSetupDriver) {
  Outcome run = VeskStdout("probe --hii-refuses");
  ASSERT_EQ(run.status, 0) << run.output;
  std::vector<std::string> lines = Lines(run.output);
  EXPECT_TRUE(Has(lines, "platform-setup-driver hii refused: Invalid Parameter")) << run.output;
  EXPECT_TRUE(Has(lines, "start platform-setup-driver: Out of Resources")) << run.output;
  EXPECT_TRUE(Has(lines, "platform-setup-driver installed nothing")) << run.output;
  for (const char *driver : {"pcd-database-driver", "vlan-config-driver", "health-manager-driver"}) {
    EXPECT_TRUE(Has(lines, std::string("start ") + driver + ": Success")) << driver << "\n" << run.output;
  }
  EXPECT_TRUE(Has(lines, "faults: 0")) << run.output;
  // The closing line shows that the probe carried on to its end after the failed start.
  EXPECT_EQ(lines.back(), "vesk-probe: done");
}

TEST_F(Probe, AMissingFileOrArgumentIsRefused) {
  // An efi folder without the health manager: named, exit 1, no report.
  fs::create_directories(dir_ / "efi");
  // The probe image and three drivers are copied, so the health manager is the one file the
  // message can name.
  for (const char *name : {"firmware-probe", "pcd-database-driver", "platform-setup-driver", "vlan-config-driver"}) {
    fs::copy_file(EfiDir() + "/" + name + ".efi", dir_ / "efi" / (std::string(name) + ".efi"));
  }
  Outcome missing = Vesk("probe --efi-dir " + Quote(Path("efi")));
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_NE(missing.output.find(Path("efi") + "/health-manager-driver.efi: No such file or directory"),
            std::string::npos)
      << missing.output;
  EXPECT_EQ(missing.output.find("vesk-probe: begin"), std::string::npos) << missing.output;

  // The scratch folder is new for each test and nothing creates "absent" in it, so the first file
  // looked for, pei.bin, is reported.
  Outcome noPcd = Vesk("probe --pcd-dir " + Quote(Path("absent")));
  EXPECT_EQ(noPcd.status, 1) << noPcd.output;
  EXPECT_NE(noPcd.output.find(Path("absent") + "/pei.bin: No such file or directory"), std::string::npos)
      << noPcd.output;

  // An unknown option and an option without its value are both usage errors with exit status 2,
  // distinct from the 1 for files that cannot be found.
  for (const char *arguments : {"probe --sideways", "probe --efi-dir"}) {
    Outcome bad = Vesk(arguments);
    EXPECT_EQ(bad.status, 2) << arguments;
    EXPECT_NE(bad.output.find("usage: vesk probe"), std::string::npos) << bad.output;
  }
  // Help that was asked for goes to standard output with status 0; VeskStdout discards standard
  // error, so usage printed there would not be found.
  Outcome help = VeskStdout("probe --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: vesk probe"), std::string::npos);
}

}  // namespace
}  // namespace vesk::test
