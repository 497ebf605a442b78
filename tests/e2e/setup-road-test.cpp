// The road across the deliverables with the real images: a resolution chosen on the
// platform setup form is stored in "PlatformConfig", and at the next boot the platform
// setup driver hands it to the PCD database driver as tokens 43, 37, 44, 38 and 53.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "vesk-run-fixture.h"

namespace {

using vesk::e2e::VeskRun;

VeskRun Vesk(const std::string &arguments) { return vesk::e2e::VeskBoot(arguments); }

std::string TempPath(const std::string &name) { return vesk::e2e::TempPath("vesk-setup-road-", name); }

// The value --show-pcd printed for `token` in `report`, or "" when absent.
std::string TokenValue(const std::string &report, int token) {
  std::smatch match;
  const std::regex line("token " + std::to_string(token) + " [^\\n]* value ([0-9]+)");
  return std::regex_search(report, match, line) ? match[1].str() : "";
}

TEST(SetupRoad, ChosenResolutionReachesThePcdTokensAtTheNextBoot) {
  const std::string script = TempPath("road.keys");
  const std::string nvram = TempPath("nvram.bin");
  std::remove(nvram.c_str());
  // Boot 1: open the form, move the resolution choice from the first mode (640x480) to
  // the fourth (1024x768), commit, then reset from the front page. Boot 2: open the form
  // again to see the stored text, and leave.
  std::ofstream(script) << "enter\n"
                           "right\n"
                           "right\n"
                           "right\n"
                           "down\n"
                           "enter\n"
                           "reset\n"
                           "enter\n"
                           "esc\n"
                           "esc\n";
  const VeskRun run = Vesk("--script " + script + " --nvram " + nvram + " --boots 2 --show-pcd");
  ASSERT_EQ(run.status, 0) << run.output;

  const size_t secondBoot = run.output.find("boot 1 ends");
  ASSERT_NE(secondBoot, std::string::npos) << run.output;
  const std::string first = run.output.substr(0, secondBoot);
  const std::string second = run.output.substr(secondBoot);

  // Boot 1 offers the device's modes (the choice shown in <>), and nothing is stored yet
  // (the read-only text in []); the PCD tokens still hold the database's own values.
  EXPECT_NE(first.find("Change Preferred Resolution"), std::string::npos) << first;
  EXPECT_NE(first.find("<640x480>"), std::string::npos) << first;
  EXPECT_NE(first.find("<1024x768>"), std::string::npos) << first;
  EXPECT_NE(first.find("[Unset]"), std::string::npos) << first;
  EXPECT_EQ(first.find("[1024x768]"), std::string::npos) << first;
  EXPECT_EQ(TokenValue(first, 53), "0") << first;

  // Boot 2: the stored text, and the five tokens.
  EXPECT_NE(second.find("[1024x768]"), std::string::npos) << second;
  EXPECT_EQ(second.find("[Unset]"), std::string::npos) << second;
  EXPECT_EQ(TokenValue(second, 43), "1024") << second;
  EXPECT_EQ(TokenValue(second, 37), "1024") << second;
  EXPECT_EQ(TokenValue(second, 44), "768") << second;
  EXPECT_EQ(TokenValue(second, 38), "768") << second;
  EXPECT_EQ(TokenValue(second, 53), "1") << second;

  std::remove(script.c_str());
  std::remove(nvram.c_str());
}

}  // namespace
