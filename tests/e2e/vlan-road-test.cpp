// The VLAN road with the real images, as a firmware engineer walks it: from the front page
// open the first network interface's VLAN form set, add VLAN 100 with priority 5, find it
// listed again after a reset, remove it; the second interface keeps its empty list.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vesk-run-fixture.h"

namespace {

using vesk::e2e::VeskRun;

std::string TempPath(const std::string &name) { return vesk::e2e::TempPath("vesk-vlan-road-", name); }

constexpr char kListed[] = "  VLAN ID: 100, Priority:5";

// The entries of the first front page printed in `output`, in screen order.
std::vector<std::string> FrontPageEntries(const std::string &output) {
  std::vector<std::string> entries;
  const size_t page = output.find("Front Page");
  if (page == std::string::npos) return entries;
  std::istringstream lines(output.substr(page));
  std::string line;
  std::getline(lines, line);  // the title
  std::getline(lines, line);  // the rule under it
  while (std::getline(lines, line) && line.rfind("-----", 0) != 0) {
    std::string entry = line.substr(0, line.find('|'));
    entry.erase(entry.find_last_not_of(' ') + 1);
    if (entry.size() > 2) entries.push_back(entry.substr(2));
  }
  return entries;
}

// The screens of `output`, each from its top rule to the next.
std::vector<std::string> Screens(const std::string &output) {
  const std::string rule = std::string(80, '=') + "\n";
  std::vector<std::string> screens;
  for (size_t at = output.find(rule); at != std::string::npos;) {
    const size_t next = output.find(rule, at + rule.size());
    screens.push_back(output.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return screens;
}

// The index of the first screen from `from` on that holds `text`, or screens.size().
size_t FindScreen(const std::vector<std::string> &screens, const std::string &text, size_t from = 0) {
  for (size_t i = from; i < screens.size(); ++i)
    if (screens[i].find(text) != std::string::npos) return i;
  return screens.size();
}

class VlanRoad : public testing::Test {
 protected:
  void SetUp() override {
    // Where the two VLAN form sets sit on this build's front page.
    const std::string probe = TempPath("probe.keys");
    std::ofstream(probe) << "esc\n";
    const VeskRun run = vesk::e2e::VeskBoot("--script " + probe);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> entries = FrontPageEntries(run.output);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i] == "VLAN Configuration") vlanPages.push_back(i);
    }
    ASSERT_EQ(vlanPages.size(), 2u) << run.output;
    std::remove(probe.c_str());
  }

  // Keys that move from front page entry `from` (the page keeps its selection when a form
  // set is left) to VLAN page `n` and open its configuration menu.
  std::string OpenVlanMenu(size_t n, size_t from = 0) const {
    std::string keys;
    for (size_t i = from; i < vlanPages[n]; ++i) keys += "down\n";
    return keys + "enter\nenter\n";
  }

  std::vector<size_t> vlanPages;
};

TEST_F(VlanRoad, AddedVlanIsListedAtTheNextBootAndCanBeRemoved) {
  const std::string script = TempPath("road.keys");
  const std::string nvram = TempPath("nvram.bin");
  std::remove(nvram.c_str());
  // Boot 1: on the first interface, type the id and the priority, add, back to the front
  // page and reset. Boot 2: the list of the first interface, then mark the entry (below
  // Add VLAN) and remove it; then the second interface's list.
  std::ofstream(script) << OpenVlanMenu(0) << "type 100\nenter\ndown\ntype 5\nenter\ndown\nenter\n"
                        << "esc\nesc\nreset\n"
                        << OpenVlanMenu(0) << "down\ndown\ndown\nspace\ndown\nenter\n"
                        << "esc\nesc\n"
                        << OpenVlanMenu(1, vlanPages[0]) << "esc\nesc\nesc\n";
  const VeskRun run = vesk::e2e::VeskBoot("--script " + script + " --nvram " + nvram + " --boots 2");
  ASSERT_EQ(run.status, 0) << run.output;
  const size_t reset = run.output.find("boot 1 ends");
  ASSERT_NE(reset, std::string::npos) << run.output;
  const std::string first = run.output.substr(0, reset);
  const std::string second = run.output.substr(reset);

  // Boot 1: each form set is titled by its interface's MAC; the new VLAN is listed.
  EXPECT_NE(first.find("(MAC:025645534B01)"), std::string::npos) << first;
  EXPECT_NE(first.find("Enter Configuration Menu"), std::string::npos) << first;
  EXPECT_NE(first.find("Configured VLAN List"), std::string::npos) << first;
  EXPECT_NE(first.find(kListed), std::string::npos) << first;

  // Boot 2: listed on entering the menu, marked, then gone after Remove VLAN.
  const std::vector<std::string> screens = Screens(second);
  const size_t listed = FindScreen(screens, kListed);
  ASSERT_LT(listed, screens.size()) << second;
  const size_t marked = FindScreen(screens, "[X]", listed);
  ASSERT_LT(marked, screens.size()) << second;
  const size_t pressed = FindScreen(screens, "> Remove VLAN", marked);
  ASSERT_LT(pressed + 1, screens.size()) << second;
  const std::string &emptied = screens[pressed + 1];
  EXPECT_NE(emptied.find("Configured VLAN List"), std::string::npos) << emptied;
  EXPECT_EQ(emptied.find("VLAN ID:"), std::string::npos) << emptied;

  // The second interface's menu, opened last, never lists a VLAN.
  const size_t secondPage = FindScreen(screens, "(MAC:025645534B02)", pressed);
  ASSERT_LT(secondPage, screens.size()) << second;
  const size_t secondMenu = FindScreen(screens, "Configured VLAN List", secondPage);
  ASSERT_LT(secondMenu, screens.size()) << second;
  EXPECT_EQ(screens[secondMenu].find("VLAN ID:"), std::string::npos) << screens[secondMenu];
  for (const std::string &screen : Screens(first)) {
    if (screen.find("(MAC:025645534B02)") != std::string::npos) EXPECT_EQ(screen.find("VLAN ID:"), std::string::npos);
  }

  std::remove(script.c_str());
  std::remove(nvram.c_str());
}

TEST_F(VlanRoad, WithoutAVariableStoreTheVlanIsGoneAfterAReset) {
  const std::string script = TempPath("volatile.keys");
  std::ofstream(script) << OpenVlanMenu(0) << "type 100\nenter\ndown\ntype 5\nenter\ndown\nenter\n"
                        << "esc\nesc\nreset\n"
                        << OpenVlanMenu(0) << "esc\nesc\nesc\n";
  const VeskRun run = vesk::e2e::VeskBoot("--script " + script + " --boots 2");
  ASSERT_EQ(run.status, 0) << run.output;
  const size_t reset = run.output.find("boot 1 ends");
  ASSERT_NE(reset, std::string::npos) << run.output;
  EXPECT_NE(run.output.substr(0, reset).find(kListed), std::string::npos);
  const std::string second = run.output.substr(reset);
  EXPECT_NE(second.find("Configured VLAN List"), std::string::npos) << second;
  EXPECT_EQ(second.find(kListed), std::string::npos) << second;
  std::remove(script.c_str());
}

}  // namespace
