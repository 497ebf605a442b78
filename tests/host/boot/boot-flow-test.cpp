// The boot loop: every boot is marked where the boot output goes, and Ctrl-C ends the
// run with its own status and starts no other boot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/boot/boot-flow.h"
#include "host/boot/screen-console.h"
#include "uefi/runtime-services.h"

namespace {

using vesk::host::BootContext;
using vesk::host::BootFlow;
using vesk::host::BootOptions;
using vesk::host::Key;

// Keys from a script; the notes kept.
class NoteConsole : public vesk::host::Console {
 public:
  explicit NoteConsole(const std::string &script) {
    std::string error;
    EXPECT_TRUE(vesk::host::ParseKeyScript(script, &steps_, &error)) << error;
  }
  void Show(const vesk::host::Screen &) override {}
  Key ReadKey() override {
    if (interrupted_ || next_ >= steps_.size()) return {Key::kEnd, 0};
    Key key = steps_[next_++].keys[0];
    if (key.code != Key::kInterrupt) return key;
    interrupted_ = true;
    return {Key::kEnd, 0};
  }
  void Note(const std::string &line) override { notes.push_back(line); }
  bool Interrupted() const override { return interrupted_; }
  std::vector<std::string> notes;

 private:
  std::vector<vesk::host::ScriptStep> steps_;
  size_t next_ = 0;
  bool interrupted_ = false;
};

// Reads one key, then resets the platform whatever the key was.
bool KeyThenReset(BootContext &c) {
  c.console.ReadKey();
  c.platform.RuntimeServices()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  return true;
}

TEST(BootFlow, EveryBootIsMarked) {
  NoteConsole console("enter\nenter\n");
  BootOptions options;
  options.maxBoots = 2;
  BootFlow flow(options, console);
  flow.SetSteps({{"key and reset", KeyThenReset}});
  std::string error;
  EXPECT_EQ(flow.Run(&error), 0) << error;
  EXPECT_EQ(console.notes, (std::vector<std::string>{"Boot 1 starts", "Reset (warm) requested: boot 1 ends",
                                                     "Boot 2 starts", "Reset (warm) requested: boot 2 ends"}));
  EXPECT_EQ(flow.Resets(), 2);
}

// The standard steps' own report: with no PCD driver started there is nothing to show,
// and the console says so rather than showing nothing.
TEST(BootFlow, APcdReportWithoutAPcdDriverSaysSo) {
  NoteConsole console("");
  BootOptions options;
  options.showPcd = true;
  BootFlow flow(options, console);
  std::vector<vesk::host::BootStep> steps;
  for (const auto &step : BootFlow::StandardSteps()) {
    if (step.name == "pcd report") steps.push_back(step);
  }
  ASSERT_EQ(steps.size(), 1u);
  flow.SetSteps(steps);
  std::string error;
  EXPECT_EQ(flow.Run(&error), 0) << error;
  EXPECT_EQ(console.notes, (std::vector<std::string>{"Boot 1 starts", "PCD report: no PCD protocols installed"}));
  EXPECT_EQ(flow.Resets(), 0);
}

// A boot whose machine dies (a driver's wild write, an exit) is told as a platform
// fault; the run fails and no boot follows.
TEST(BootFlow, AMachineThatDiesEndsTheRunAsAPlatformFault) {
  NoteConsole console("");
  BootOptions options;
  options.maxBoots = 2;
  BootFlow flow(options, console);
  flow.SetSteps({{"exit", [](BootContext &) -> bool { _exit(3); }}});
  std::string error;
  EXPECT_EQ(flow.Run(&error), 1);
  EXPECT_EQ(console.notes,
            (std::vector<std::string>{"Boot 1 starts", "platform fault: boot 1 stopped: exited with status 3"}));
  EXPECT_EQ(flow.Resets(), 0);
}

TEST(BootFlow, CtrlCEndsTheRunWithItsStatusAndNoFurtherBoot) {
  NoteConsole console("ctrl-c\nenter\n");
  BootOptions options;
  options.maxBoots = 3;
  BootFlow flow(options, console);
  flow.SetSteps({{"key and reset", KeyThenReset}});
  std::string error;
  EXPECT_EQ(flow.Run(&error), vesk::host::kBootInterrupted);
  EXPECT_EQ(vesk::host::kBootInterrupted, 130);
  EXPECT_EQ(error, "interrupted (Ctrl-C)");
  EXPECT_EQ(console.notes, (std::vector<std::string>{"Boot 1 starts", "Reset (warm) requested: boot 1 ends"}));
}

}  // namespace
