// vesk probe: the firmware probe on the simulator, the report scripts/firmware-run.sh
// compares a real-firmware run with.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <tuple>
#include <utility>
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

TEST_F(Probe, TheVlanDriverBindsToTheCardAndTakesEverythingBack) {
  // Where the database takes forms, the first connect builds the form whose title names
  // the card's address.
  Outcome accepting = VeskStdout("probe");
  ASSERT_EQ(accepting.status, 0) << accepting.output;
  std::vector<std::string> lines = Lines(accepting.output);
  EXPECT_TRUE(Has(lines, "network card: simple network, 6 address bytes, current address 52540056454B"));
  EXPECT_TRUE(Has(lines, "vlan-config-driver connect the card: Success")) << accepting.output;
  EXPECT_TRUE(Has(lines, "vlan-config-driver title: \"VLAN Configuration (MAC:52540056454B)\"")) << accepting.output;
  EXPECT_FALSE(Has(lines, "vlan-config-driver connect the card with the forms held back: Success"));

  // Where it refuses them, the driver gives back what it had built by then; with the
  // forms held back it gets as far as the title.
  Outcome refusing = VeskStdout("probe --hii-refuses");
  ASSERT_EQ(refusing.status, 0) << refusing.output;
  lines = Lines(refusing.output);
  for (const char *line :
       {"vlan-config-driver vlan service at the refusal: opened by driver 1, for a child 1",
        "vlan-config-driver connect the card: Not Found", "vlan-config-driver built nothing on the card",
        "vlan-config-driver vlan service after the connect: opened by driver 0, for a child 0",
        "vlan-config-driver connect the card with the forms held back: Success",
        "vlan-config-driver title: \"VLAN Configuration (MAC:52540056454B)\""}) {
    EXPECT_TRUE(Has(lines, line)) << line << "\n" << refusing.output;
  }
  for (const Outcome *run : {&accepting, &refusing}) {
    lines = Lines(run->output);
    EXPECT_TRUE(Has(lines, "vlan-config-driver vlan service after the disconnect: opened by driver 0, for a child 0"));
    EXPECT_TRUE(Has(lines, "vlan-config-driver left behind: 0")) << run->output;
    EXPECT_TRUE(Has(lines, "faults: 0")) << run->output;
  }
}

TEST_F(Probe, ASecondRunOverTheSameVariablesIsTheNextBoot) {
  const std::string command = "probe --hii-refuses --variables " + Quote(Path("variables"));
  Outcome first = VeskStdout(command);
  ASSERT_EQ(first.status, 0) << first.output;
  std::vector<std::string> lines = Lines(first.output);
  EXPECT_TRUE(Has(lines, "stored at start: variable VeskSetup: Not Found")) << first.output;
  EXPECT_TRUE(Has(lines, "stored at start: pcd tokens 37 38 43 44 53 read 800 600 800 600 0")) << first.output;
  // The variable-backed writes create the setup variable from every bound token's
  // default, with the written fields in place.
  EXPECT_TRUE(Has(lines, "variable VeskSetup: Success, attributes 0x7, 12 bytes 070000000020000066726100"))
      << first.output;

  Outcome second = VeskStdout(command);
  ASSERT_EQ(second.status, 0) << second.output;
  lines = Lines(second.output);
  for (const char *line :
       {"stored at start: variable PlatformConfig: Success, attributes 0x7, 8 bytes 0004000000030000",
        "stored at start: pcd token 29 reads 7, token 31 reads 8192", "stored at start: pcd token 56 reads \"fra\"",
        "stored at start: pcd tokens 37 38 43 44 53 read 1024 768 1024 768 1", "faults: 0"}) {
    EXPECT_TRUE(Has(lines, line)) << line << "\n" << second.output;
  }
}

TEST_F(Probe, AMissingFileOrArgumentIsRefused) {
  // An efi folder without the health manager: named, exit 1, no report.
  fs::create_directories(dir_ / "efi");
  for (const char *name : {"firmware-probe", "pcd-database-driver", "platform-setup-driver", "vlan-config-driver"}) {
    fs::copy_file(EfiDir() + "/" + name + ".efi", dir_ / "efi" / (std::string(name) + ".efi"));
  }
  Outcome missing = Vesk("probe --efi-dir " + Quote(Path("efi")));
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_NE(missing.output.find(Path("efi") + "/health-manager-driver.efi: No such file or directory"),
            std::string::npos)
      << missing.output;
  EXPECT_EQ(missing.output.find("vesk-probe: begin"), std::string::npos) << missing.output;

  Outcome noPcd = Vesk("probe --pcd-dir " + Quote(Path("absent")));
  EXPECT_EQ(noPcd.status, 1) << noPcd.output;
  EXPECT_NE(noPcd.output.find(Path("absent") + "/pei.bin: No such file or directory"), std::string::npos)
      << noPcd.output;

  Write("garbage.vars", "not a variable store");
  Outcome corrupt = Vesk("probe --variables " + Quote(Path("garbage.vars")));
  EXPECT_EQ(corrupt.status, 1) << corrupt.output;
  EXPECT_NE(corrupt.output.find(Path("garbage.vars") + ": "), std::string::npos) << corrupt.output;
  EXPECT_EQ(corrupt.output.find("vesk-probe: begin"), std::string::npos) << corrupt.output;

  for (auto [arguments, why] : {std::pair{"probe --sideways", "unknown option '--sideways'"},
                                {"probe --efi-dir", "--efi-dir needs a value"},
                                {"probe --variables", "--variables needs a value"},
                                {"probe --efi-dir a --efi-dir b", "--efi-dir is given twice ('a' and 'b')"}}) {
    Outcome bad = Vesk(arguments);
    EXPECT_EQ(bad.status, 2) << arguments;
    EXPECT_NE(bad.output.find(why), std::string::npos) << bad.output;
  }
  Outcome help = VeskStdout("probe --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: vesk probe"), std::string::npos);
}

// --fv: the drivers come from a volume, a nested one here, found by their names; the
// report is the one of the efi folder's drivers (the mapped-area base, an address of
// the run, aside). The option is checked as boot checks it, and a volume without one of
// the drivers is named.
TEST_F(Probe, TakesItsDriversFromTheVolumeGivenWithFv) {
  const auto report = [](const std::string &text) {
    std::string kept;
    for (const std::string &line : Lines(text))
      if (line.find("PcdMappedAreaBase") == std::string::npos) kept += line + "\n";
    return kept;
  };
  const std::string nested = Path("outer.fv");
  ASSERT_EQ(BuildNestedSampleVolume(nested, false).status, 0);
  Outcome flat = VeskStdout("probe");
  ASSERT_EQ(flat.status, 0) << flat.output;
  Outcome fromVolume = VeskStdout("probe --fv " + Quote(nested));
  EXPECT_EQ(fromVolume.status, 0) << fromVolume.output;
  EXPECT_EQ(report(fromVolume.output), report(flat.output));
  EXPECT_TRUE(Has(Lines(fromVolume.output), "start pcd-database-driver: Success")) << fromVolume.output;

  // A volume of three of the four drivers.
  const std::string three = Path("three.fv");
  ASSERT_EQ(Vesk("fv build -o " + Quote(three) +
                 " --file 8A1D3F52-6C7E-4B09-A2D4-5F6E7A8B9C0D=" + Quote(EfiDir() + "/vlan-config-driver.efi"))
                .status,
            0);
  Write("junk.fv", "no volume here");
  for (auto [arguments, status, why] : {
           std::tuple{
               "--fv " + Quote(nested) + " --efi-dir " + Quote(EfiDir()), 2,
               std::string("vesk probe: --fv names the volume and --efi-dir the folder of vesk-dxe.fv: give one")},
           std::tuple{std::string("--fv a --fv b"), 2, std::string("--fv is given twice ('a' and 'b')")},
           std::tuple{"--fv " + Quote(Path("missing.fv")), 1, Path("missing.fv") + ": No such file or directory"},
           std::tuple{"--fv " + Quote(Path("junk.fv")), 1, Path("junk.fv") + ": not a valid firmware volume"},
           std::tuple{"--fv " + Quote(three), 1, three + ": the volume holds no driver file named pcd-database-driver"},
       }) {
    SCOPED_TRACE(arguments);
    Outcome run = Vesk("probe " + arguments);
    EXPECT_EQ(run.status, status) << run.output;
    EXPECT_NE(run.output.find(why), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("vesk-probe: begin"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace vesk::test
