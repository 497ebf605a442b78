// vesk boot on a terminal: the keys a real terminal sends, and the terminal given back
// as it was however the session ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// vesk boot with a pseudo-terminal as its standard input, output and error.
class Terminal {
 public:
  Terminal() {
    struct winsize size = {40, 100, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::string vesk = std::string(VESK_BUILD_DIR) + "/bin/vesk";
      execl(vesk.c_str(), "vesk", "boot", static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool Started() const { return pid_ > 0; }
  void Signal(int number) { kill(pid_, number); }

  // Reads until `text` appears after what earlier waits consumed, or 10 seconds pass.
  bool WaitFor(const std::string &text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      size_t at = output_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      ReadSome(100);
    }
  }
  void Send(const std::string &bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Reads what is left and waits for the program to end; returns its wait status.
  int Finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      ReadSome(50);
      if (std::chrono::steady_clock::now() > deadline) return -1;
    }
    while (ReadSome(50)) {
    }
    exited_ = true;
    return status;
  }
  // The terminal's settings now (the pseudo-terminal's, which both ends share).
  struct termios Settings() const {
    struct termios t {};
    tcgetattr(master_, &t);
    return t;
  }
  const std::string &Output() const { return output_; }

 private:
  bool ReadSome(int timeoutMs) {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string output_;
  size_t mark_ = 0;
};

constexpr const char *kLeaveScreen = "\x1b[0m\x1b[?25h\x1b[?1049l";

bool Cooked(const struct termios &t) { return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0; }

TEST(Terminal, ArrowsEnterAndEscapeDriveTheBrowserAndCtrlCGivesTheTerminalBack) {
  Terminal term;
  ASSERT_TRUE(term.Started());
  ASSERT_TRUE(term.WaitFor("Front Page")) << term.Output();
  ASSERT_TRUE(term.WaitFor("Esc=Leave the front page"));
  EXPECT_FALSE(Cooked(term.Settings()));  // raw while the browser reads keys
  term.Send("\x1b[B");                    // down: the health manager's help text
  EXPECT_TRUE(term.WaitFor("instances to manage")) << term.Output();
  term.Send("\x1b[A\r");  // up, enter: the platform setup page
  EXPECT_TRUE(term.WaitFor("VESK Settings")) << term.Output();
  term.Send("\x1bOB");   // the application-mode form of down moves too
  term.Send("\x1b[5~");  // a key the browser has no use for is skipped
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  term.Send("\x1b");  // a lone escape (no sequence follows): back to the front page
  EXPECT_TRUE(term.WaitFor("Front Page")) << term.Output();
  term.Send("\x03");
  int status = term.Finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_TRUE(Cooked(term.Settings()));
  // The normal screen is back, and the boot's notes follow it.
  size_t leave = term.Output().rfind(kLeaveScreen);
  ASSERT_NE(leave, std::string::npos);
  EXPECT_NE(term.Output().find("pcd-database-driver", leave), std::string::npos) << term.Output().substr(leave);
}

// Typed characters reach the page ('+' steps a choice; space, backspace and control bytes
// it has no use for change nothing), and Ctrl-D ends the session as the end of a script
// does: the boot finishes and the terminal is given back.
TEST(Terminal, TypedCharactersReachThePageAndCtrlDEndsTheSession) {
  Terminal term;
  ASSERT_TRUE(term.Started());
  ASSERT_TRUE(term.WaitFor("Esc=Leave the front page")) << term.Output();
  term.Send("\r");
  ASSERT_TRUE(term.WaitFor("<640x480>")) << term.Output();
  term.Send(" \x7f\x01\x1bx+");
  ASSERT_TRUE(term.WaitFor("<800x600")) << term.Output();
  term.Send("\x04");
  int status = term.Finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << term.Output();
  EXPECT_TRUE(Cooked(term.Settings()));
  EXPECT_NE(term.Output().rfind(kLeaveScreen), std::string::npos);
}

TEST(Terminal, AFatalSignalStillGivesTheTerminalBack) {
  Terminal term;
  ASSERT_TRUE(term.Started());
  ASSERT_TRUE(term.WaitFor("Esc=Leave the front page")) << term.Output();
  ASSERT_FALSE(Cooked(term.Settings()));
  term.Signal(SIGTERM);
  int status = term.Finish();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;  // the signal still ends it, as signals do
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(Cooked(term.Settings()));
  EXPECT_NE(term.Output().rfind(kLeaveScreen), std::string::npos);
}

}  // namespace
