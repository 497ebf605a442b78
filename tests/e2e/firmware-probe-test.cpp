// The firmware probe run on the simulator (`vesk probe`): the report scripts/firmware-run.sh
// compares a real-firmware run with.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vesk-run-fixture.h"

namespace {

using vesk::e2e::VeskRun;

// The report's lines, without the probe's prefix.
std::vector<std::string> ReportLines(const std::string &output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("vesk-probe: ", 0) == 0) lines.push_back(line.substr(12));
  }
  return lines;
}

bool Has(const std::vector<std::string> &lines, const std::string &line) {
  for (const auto &l : lines)
    if (l == line) return true;
  return false;
}

// Token lines as `vesk boot --show-pcd` prints them, the mapped-area base masked (each
// platform places the area elsewhere).
std::vector<std::string> Tokens(const std::vector<std::string> &lines, const std::string &prefix) {
  static const std::regex token("^(token [0-9]+|[0-9A-F]{8}-[0-9A-F-]{27} 0x[0-9A-F]{8})  .*");
  static const std::regex base("(PcdMappedAreaBase  size 8  value) .*$");
  std::vector<std::string> tokens;
  for (const auto &l : lines) {
    if (l.rfind(prefix, 0) != 0) continue;
    std::string rest = l.substr(prefix.size());
    if (std::regex_match(rest, token)) tokens.push_back(std::regex_replace(rest, base, "$1 (address)"));
  }
  return tokens;
}

std::vector<std::string> AllLines(const std::string &output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FirmwareProbe, OnTheFullPlatformEveryDriverStartsAndUnloadsClean) {
  VeskRun run = vesk::e2e::Vesk("probe");
  ASSERT_EQ(run.status, 0) << run.output;
  auto lines = ReportLines(run.output);
  ASSERT_FALSE(lines.empty()) << run.output;
  EXPECT_EQ(lines.back(), "done");
  EXPECT_TRUE(Has(lines, "faults: 0")) << run.output;
  for (const char *driver :
       {"pcd-database-driver", "platform-setup-driver", "vlan-config-driver", "health-manager-driver"}) {
    EXPECT_TRUE(Has(lines, std::string("start ") + driver + ": Success")) << driver << "\n" << run.output;
  }
  EXPECT_TRUE(Has(lines, "pcd-database-driver on a new handle: PcdNative Pcd PcdNativeInfo GetPcdInfo"));
  EXPECT_TRUE(Has(lines, "platform-setup-driver on its image handle: DevicePath HiiConfigAccess"));
  EXPECT_TRUE(Has(lines, "vlan-config-driver driver binding version 0xA"));
  // The setup form's package list is registered, and withdrawn again at unload; its
  // hand-off table stays published (it points at the platform's table, not the image).
  bool packageList = false;
  for (const auto &l : lines) packageList = packageList || l.rfind("platform-setup-driver package list ", 0) == 0;
  EXPECT_TRUE(packageList) << run.output;
  EXPECT_TRUE(Has(lines, "unload platform-setup-driver: Success"));
  EXPECT_TRUE(Has(lines, "platform-setup-driver left behind: 0")) << run.output;
  EXPECT_TRUE(Has(lines, "vlan-config-driver left behind: 0")) << run.output;
  EXPECT_TRUE(Has(lines, "pcd-database-driver stays for the rest of boot"));

  // The tokens are the ones vesk boot reports for the sample platform.
  VeskRun boot = vesk::e2e::VeskBoot("--show-pcd");
  ASSERT_EQ(boot.status, 0) << boot.output;
  auto reported = Tokens(lines, "pcd ");
  EXPECT_EQ(reported, Tokens(AllLines(boot.output), ""));
  EXPECT_GT(reported.size(), 50u);
}

TEST(FirmwareProbe, WhereTheHiiDatabaseRefusesFormsTheSetupDriverRefusesToStart) {
  VeskRun run = vesk::e2e::Vesk("probe --hii-refuses");
  ASSERT_EQ(run.status, 0) << run.output;
  auto lines = ReportLines(run.output);
  EXPECT_TRUE(Has(lines, "faults: 0")) << run.output;
  EXPECT_TRUE(Has(lines, "platform-setup-driver hii refused: Invalid Parameter")) << run.output;
  EXPECT_TRUE(Has(lines, "start platform-setup-driver: Out of Resources")) << run.output;
  EXPECT_TRUE(Has(lines, "platform-setup-driver installed nothing")) << run.output;
  EXPECT_TRUE(Has(lines, "platform-setup-driver left behind: 0")) << run.output;
  EXPECT_TRUE(Has(lines, "start pcd-database-driver: Success")) << run.output;
}

}  // namespace
