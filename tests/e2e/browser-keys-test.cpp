// vesk boot as a user meets the browser: the setup page's twin 800x600 modes told apart,
// the stored choice shown right after a save, +/- on a choice, each boot marked, Ctrl-C
// from a script and from a real terminal, and a terminal's size used or refused.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "vesk-run-fixture.h"

namespace {

using vesk::e2e::VeskRun;

VeskRun Vesk(const std::string &arguments) { return vesk::e2e::VeskBoot(arguments); }

std::string Script(const std::string &name, const std::string &keys) {
  std::string path = vesk::e2e::TempPath("vesk-browser-keys-", name);
  std::ofstream(path) << keys;
  return path;
}

// The printed screens of a scripted run, each without its '=' line.
std::vector<std::string> Screens(const std::string &output) {
  const std::string rule = std::string(80, '=') + "\n";
  std::vector<std::string> screens;
  for (size_t at = output.find(rule); at != std::string::npos;) {
    size_t start = at + rule.size();
    size_t next = output.find(rule, start);
    screens.push_back(output.substr(start, next == std::string::npos ? std::string::npos : next - start));
    at = next;
  }
  return screens;
}

// On the front page F1 lists its keys (Ctrl-C among them), and Esc asks before the run
// ends: Esc again stays, Y ends it. A form's own key help names Ctrl-C too.
TEST(BrowserKeys, FrontPageShowsItsKeysAndAsksBeforeEscEndsTheRun) {
  const std::string script = Script("front-esc.keys", "f1\nesc\nesc\nesc\nesc\ntype y\nenter\n");
  const VeskRun run = Vesk("--script " + script);
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<std::string> screens = Screens(run.output);
  ASSERT_EQ(screens.size(), 6u) << run.output;
  EXPECT_NE(screens[0].find("F1=Keys  Esc=Leave the front page"), std::string::npos) << screens[0];
  EXPECT_NE(screens[1].find("Ctrl-C          end the run at once"), std::string::npos) << screens[1];
  EXPECT_NE(screens[1].find("Esc             end the run (after asking)"), std::string::npos) << screens[1];
  EXPECT_EQ(screens[2].find("Ctrl-C"), std::string::npos) << "any key puts the keys away\n" << screens[2];
  EXPECT_NE(screens[3].find("End the run?"), std::string::npos) << screens[3];
  EXPECT_EQ(screens[4].find("End the run?"), std::string::npos) << "Esc stays\n" << screens[4];
  EXPECT_NE(screens[4].find("Front Page"), std::string::npos) << screens[4];
  EXPECT_NE(screens[5].find("End the run?"), std::string::npos) << screens[5];
  // Y ended the run: the last line was never read.
  EXPECT_NE(run.output.find("1 line left unused after the last boot, from line 7 ('enter')"), std::string::npos)
      << run.output;

  const VeskRun form = Vesk("--script " + Script("form-help.keys", "enter\nf1\n"));
  ASSERT_EQ(form.status, 0) << form.output;
  EXPECT_NE(form.output.find("Ctrl-C          end the run at once"), std::string::npos) << form.output;
}

TEST(BrowserKeys, TwinModesAreToldApartAndASaveShowsTheStoredChoice) {
  // Open the settings, step the choice to the first 800x600 mode, save, step to the second.
  const std::string script = Script("save.keys", "enter\nright\nf10\n+\n");
  const VeskRun run = Vesk("--script " + script);
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<std::string> screens = Screens(run.output);
  ASSERT_EQ(screens.size(), 5u) << run.output;
  EXPECT_NE(screens[1].find("<640x480>"), std::string::npos) << screens[1];
  EXPECT_NE(screens[1].find("[Unset]"), std::string::npos) << screens[1];
  EXPECT_NE(screens[2].find("<800x600 (1)>"), std::string::npos) << screens[2];
  // Saved: the read-only preference now reads what the driver stored.
  EXPECT_NE(screens[3].find("Changes saved."), std::string::npos) << screens[3];
  EXPECT_NE(screens[3].find("[800x600]"), std::string::npos) << screens[3];
  EXPECT_EQ(screens[3].find("[Unset]"), std::string::npos) << screens[3];
  EXPECT_NE(screens[4].find("<800x600 (2)>"), std::string::npos) << screens[4];
  std::remove(script.c_str());
}

TEST(BrowserKeys, EveryBootIsMarkedAndTheFrontPageTellsOfTheReset) {
  const std::string script = Script("reset.keys", "reset\n");
  const VeskRun run = Vesk("--script " + script + " --boots 2");
  ASSERT_EQ(run.status, 0) << run.output;
  const size_t first = run.output.find("Boot 1 starts\n");
  const size_t dispatched = run.output.find("pcd-database-driver");
  const size_t ends = run.output.find("boot 1 ends");
  const size_t second = run.output.find("Boot 2 starts\n");
  ASSERT_NE(first, std::string::npos) << run.output;
  ASSERT_NE(second, std::string::npos) << run.output;
  EXPECT_LT(first, dispatched) << run.output;
  EXPECT_LT(ends, second) << run.output;
  const size_t told = run.output.find("Boot 2: the platform was reset.");
  ASSERT_NE(told, std::string::npos) << run.output;
  EXPECT_GT(told, second) << run.output;
  EXPECT_EQ(run.output.find("Boot 3"), std::string::npos) << run.output;
  std::remove(script.c_str());
}

TEST(BrowserKeys, HomeAndEndReachTheEndsOfTheFrontPage) {
  const std::string script = Script("front.keys", "end\nhome\npgdn\n");
  const VeskRun run = Vesk("--script " + script);
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<std::string> screens = Screens(run.output);
  ASSERT_EQ(screens.size(), 4u) << run.output;
  EXPECT_NE(screens[1].find("> Reset"), std::string::npos) << screens[1];
  EXPECT_NE(screens[2].find("> VESK Platform Configuration"), std::string::npos) << screens[2];
  EXPECT_NE(screens[3].find("> Reset"), std::string::npos) << screens[3];
  std::remove(script.c_str());
}

TEST(BrowserKeys, CtrlCInAScriptEndsTheRunWithStatus130) {
  const std::string script = Script("interrupt.keys", "enter\nctrl-c\nreset\n");
  const VeskRun run = Vesk("--script " + script + " --boots 2");
  EXPECT_EQ(run.status, 130) << run.output;
  EXPECT_NE(run.output.find("vesk boot: interrupted (Ctrl-C)"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Boot 2 starts"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("left unused"), std::string::npos) << run.output;
  std::remove(script.c_str());
}

// ---- On a terminal ----------------------------------------------------------------------

// vesk boot on a pseudo-terminal of the given size.
class TerminalRun {
 public:
  TerminalRun(int columns, int rows) {
    struct winsize size {};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      const std::string vesk = std::string(VESK_BUILD_DIR) + "/bin/vesk";
      execl(vesk.c_str(), "vesk", "boot", static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool Started() const { return pid_ > 0; }

  // Reads until `text` has come after `from` (true), or the program ended or 20 s passed.
  bool WaitFor(const std::string &text, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !ReadSome(200)) return false;
    }
    return true;
  }
  void Type(const std::string &bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Resize(int columns, int rows) {
    struct winsize size {};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &size);
  }
  // Reads to the end and returns the exit status (-1: killed or not ended in 20 s).
  int Finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && ReadSome(200)) {
    }
    int raw = 0;
    for (;;) {
      pid_t done = waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(10000);
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }
  std::string output;

 private:
  static constexpr int kRunning = -2;
  // False once the terminal is closed (the program ended).
  bool ReadSome(int timeoutMs) {
    struct pollfd p = {master_, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready == 0) return true;
    char chunk[4096];
    ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) return false;
    output.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = kRunning;
};

TEST(BrowserTerminal, ATerminalTooSmallIsRefusedWithTheSizeNeeded) {
  TerminalRun run(60, 20);
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Finish(), 2) << run.output;
  EXPECT_NE(run.output.find("the terminal is 60x20; the setup pages need at least 80x25"), std::string::npos)
      << run.output;
}

TEST(BrowserTerminal, ScreensFillTheTerminalAndCtrlCEndsWithStatus130) {
  TerminalRun run(100, 30);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor("Front Page")) << run.output;
  ASSERT_TRUE(run.WaitFor("Esc=Leave the front page")) << run.output;
  // One frame: 30 rows, rules 100 columns wide.
  size_t frame = run.output.find("\x1b[H");
  ASSERT_NE(frame, std::string::npos);
  size_t end = run.output.find("Esc=Leave the front page", frame);
  size_t breaks = 0;
  for (size_t at = run.output.find("\r\n", frame); at != std::string::npos && at < end;
       at = run.output.find("\r\n", at + 2)) {
    ++breaks;
  }
  EXPECT_EQ(breaks, 29u) << run.output;
  EXPECT_NE(run.output.find(std::string(100, '-')), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(std::string(101, '-')), std::string::npos) << run.output;

  // Made too small, it asks for room and keys typed unseen do nothing; given room again,
  // the same page comes back.
  size_t before = run.output.size();
  run.Resize(70, 20);
  ASSERT_TRUE(run.WaitFor("The terminal is 70x20; the setup pages need at least 80x25", before)) << run.output;
  run.Type("\r");
  usleep(300 * 1000);  // time to read the key while the terminal is still small
  before = run.output.size();
  run.Resize(90, 28);
  ASSERT_TRUE(run.WaitFor("Esc=Leave the front page", before)) << run.output.substr(before);
  EXPECT_NE(run.output.find(std::string(90, '-'), before), std::string::npos) << run.output.substr(before);
  EXPECT_EQ(run.output.find("VESK Settings", before), std::string::npos) << run.output.substr(before);

  run.Type("\x03");
  EXPECT_EQ(run.Finish(), 130) << run.output;
  EXPECT_NE(run.output.find("vesk boot: interrupted (Ctrl-C)"), std::string::npos) << run.output;
}

}  // namespace
