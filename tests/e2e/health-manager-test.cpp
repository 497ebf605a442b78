// The driver health manager with the real images on the sample platform, driven from
// the front page the way a user does: the list of every sample driver's health, a
// repair, a reconnect that ends in a reset, a driver's own configuration form set, and
// the configuration list sent by its GUID.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/boot/boot-flow.h"
#include "vesk-run-fixture.h"

namespace {

using vesk::e2e::VeskRun;

constexpr char kConfigListGuid[] = "4296D9F4-F6FC-4DDE-8685-8CE2D79D90F0";

// The second setup page of the front page is the manager's.
constexpr char kOpenManager[] = "down\nenter\n";

VeskRun Boot(const std::string &name, const std::string &script, const std::string &options = "") {
  const std::string path = vesk::e2e::TempPath("vesk-health-", name);
  std::ofstream(path) << script;
  VeskRun run = vesk::e2e::VeskBoot("--script " + path + " " + options);
  std::remove(path.c_str());
  return run;
}

// The screens printed after the last occurrence of `marker`.
std::string After(const std::string &output, const std::string &marker) {
  const size_t at = output.rfind(marker);
  return at == std::string::npos ? std::string() : output.substr(at);
}

// The last screen of the output.
std::string LastScreen(const std::string &output) { return After(output, std::string(80, '=')); }

TEST(HealthManagerRoad, TheFrontPageOffersTheManagerWhichListsEverySampleDriver) {
  VeskRun run = Boot("list.keys", kOpenManager);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("> Driver Health Manager"), std::string::npos) << run.output;
  const std::string list = LastScreen(run.output);
  for (const char *line :
       {"Sample Storage Driver          Healthy.", "> Sample RAID Driver    RAID Array",
        "  Sample USB Driver    USB Host Controller", "  Sample Network Driver    Ethernet Controller",
        "  VenHw(5E1C7A9D-3B2F-4C61-9A0E-712D44B81F60,05)", "  PciRoot(0x0)/Pci(0x14,0x0)",
        "  Sample Audio Driver    Audio   Failed.", "The codec does not", "Replace the audio",
        "  Sample Display Driver          >", "| Repair Required."}) {
    EXPECT_NE(list.find(line), std::string::npos) << line << "\n" << list;
  }
}

TEST(HealthManagerRoad, SelectingTheRepairEntryRepairsTheDriver) {
  VeskRun run = Boot("repair.keys", std::string(kOpenManager) + "enter\n");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string list = LastScreen(run.output);
  EXPECT_NE(list.find("  Sample RAID Driver             Healthy."), std::string::npos) << list;
  EXPECT_EQ(list.find("RAID Array"), std::string::npos) << list;
  EXPECT_NE(list.find("> Sample USB Driver    USB Host Controller"), std::string::npos) << list;
}

TEST(HealthManagerRoad, SelectingTheReconnectEntryOfAStubbornControllerResetsIntoTheNextBoot) {
  // The USB controller lets go: reconnected in place. The network controller does not.
  VeskRun run =
      Boot("reconnect.keys", std::string(kOpenManager) + "down\nenter\ndown\nenter\n" + kOpenManager, "--boots 2");
  ASSERT_EQ(run.status, 0) << run.output;
  const size_t reset = run.output.find("Reset (warm) requested: boot 1 ends");
  ASSERT_NE(reset, std::string::npos) << run.output;
  const std::string first = run.output.substr(0, reset);
  EXPECT_NE(first.find("  Sample USB Driver              Healthy."), std::string::npos) << first;
  // Boot 2 dispatches again and lists the drivers as the platform reports them anew.
  const std::string second = run.output.substr(reset);
  EXPECT_NE(second.find("health-manager-driver    Success"), std::string::npos) << second;
  EXPECT_NE(second.find("> Sample RAID Driver    RAID Array"), std::string::npos) << second;
}

TEST(HealthManagerRoad, TheConfigurationEntryEntersTheDriversOwnFormSetAndComesBack) {
  VeskRun run = Boot("configure.keys", std::string(kOpenManager) + "down\ndown\ndown\ndown\nenter\nesc\n");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string form = After(run.output, "Sample Display Configuration");
  EXPECT_NE(form.find("Settings this driver needs before it can run."), std::string::npos) << run.output;
  // Back in the list, rebuilt.
  EXPECT_NE(LastScreen(run.output).find("Driver Health Manager"), std::string::npos) << run.output;
  EXPECT_NE(LastScreen(run.output).find("> Sample Display Driver          >"), std::string::npos) << run.output;
}

TEST(HealthManagerRoad, TheConfigurationListSentByItsGuidListsOnlyWhatNeedsConfiguration) {
  VeskRun run = Boot("config-list.keys", std::string("send ") + kConfigListGuid + "\n");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string list = LastScreen(run.output);
  EXPECT_NE(list.find("Driver Health Manager"), std::string::npos) << list;
  EXPECT_NE(list.find("> Sample Display Driver          >"), std::string::npos) << list;
  EXPECT_NE(list.find("Configuration Required."), std::string::npos) << list;
  for (const char *absent : {"RAID", "USB", "Network", "Audio", "Storage", "VenHw"}) {
    EXPECT_EQ(list.find(absent), std::string::npos) << absent << "\n" << list;
  }
  // It is not a setup page of its own.
  EXPECT_EQ(run.output.find("  Driver Health Manager\n  Driver Health Manager"), std::string::npos);
}

// Pool blocks held when a boot ends, one count per boot that reached its end; the boots
// run as machines of this process on the real images, and the count step tells each count
// to this process. Every block counts, not only those the images allocated: the message
// lists the platform's health drivers hand the manager are the manager's to free.
std::vector<size_t> BlocksAtTheEndOfEachBoot(const std::string &script, int boots) {
  std::vector<vesk::host::ScriptStep> steps;
  std::string error;
  EXPECT_TRUE(vesk::host::ParseKeyScript(script, &steps, &error)) << error;
  std::FILE *sink = std::tmpfile();
  std::vector<size_t> counts;
  {
    vesk::host::ScriptConsole console(std::move(steps), sink);
    vesk::host::BootOptions options;
    options.files.volume = std::string(VESK_BUILD_DIR) + "/efi/vesk-dxe.fv";
    options.files.pcdDir = std::string(VESK_BUILD_DIR) + "/samples/pcd";
    options.maxBoots = boots;
    options.told = [&counts](int, const std::string &count) { counts.push_back(std::stoul(count)); };
    vesk::host::BootFlow flow(options, console);
    std::vector<vesk::host::BootStep> bootSteps = vesk::host::BootFlow::StandardSteps();
    bootSteps.push_back({"count", [](vesk::host::BootContext &c) {
                           c.Tell(std::to_string(c.platform.TotalOutstandingBlocks()));
                           return true;
                         }});
    flow.SetSteps(bootSteps);
    std::string why;
    EXPECT_EQ(flow.Run(&why), 0) << why;
  }
  std::fclose(sink);
  return counts;
}

TEST(HealthManagerRoad, OpeningActingAndClosingAgainAndAgainKeepsNothingMore) {
  const std::string once = std::string(kOpenManager) + "enter\nesc\n";
  const std::string often = std::string(kOpenManager) + "enter\nesc\n" +    // repair, close
                            "enter\ndown\ndown\ndown\nenter\nesc\nesc\n" +  // configuration form and back
                            "send " + kConfigListGuid + "\nesc\n" +         // configuration list
                            "enter\nesc\nenter\nesc\n";                     // full list twice more
  const std::vector<size_t> one = BlocksAtTheEndOfEachBoot(once, 1);
  const std::vector<size_t> many = BlocksAtTheEndOfEachBoot(often, 1);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0], one[0]);

  // A reset from inside the manager's callback: the next boot ends as a fresh one does.
  const std::vector<size_t> fresh = BlocksAtTheEndOfEachBoot(std::string(kOpenManager) + "esc\n", 1);
  const std::vector<size_t> reset =
      BlocksAtTheEndOfEachBoot(std::string(kOpenManager) + "down\ndown\nenter\n" + kOpenManager + "esc\n", 2);
  ASSERT_EQ(reset.size(), 1u) << "boot 1 ends in the reset, boot 2 at its end";
  EXPECT_EQ(reset[0], fresh[0]);
}

}  // namespace
