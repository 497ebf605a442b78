// Where the browser's screens go and its keys come from: a terminal in raw mode, or a
// key script that prints every screen as text.
#pragma once

#include <termios.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/boot/screen.h"
#include "uefi/base.h"

namespace vesk::host {

struct Key {
  enum Code : uint8_t {
    kNone,
    kUp,
    kDown,
    kLeft,
    kRight,
    kEnter,
    kEscape,
    kSpace,
    kF10,
    kF9,  // load the form's defaults
    kBackspace,
    kChar,  // `ch` holds the character ('+' and '-' step a value in the browser)
    kPageUp,
    kPageDown,
    kHome,
    kEndKey,  // the End key (kEnd is the end of input)
    kF1,
    kRedraw,     // nothing typed: the terminal changed size, draw the screen again
    kInterrupt,  // Ctrl-C as a script writes it; consoles answer kEnd for it and from
                 // then on report Interrupted()
    kReset,      // ask the platform for a warm reset, wherever the user is
    kEnd,        // no more input: leave everything without saving
    kFormSet,    // the front page shows the form set named by `formSet`, as a boot manager
                 // sends a driver's form set by its GUID
  };
  Code code = kNone;
  char16_t ch = 0;
  EFI_GUID formSet{};
};

class Console {
 public:
  virtual ~Console() = default;
  // The screen as it now stands; a console may show it at once or later.
  virtual void Show(const Screen &screen) = 0;
  virtual Key ReadKey() = 0;
  // A line of boot output outside the screens (image reports, reset notices).
  virtual void Note(const std::string &line) = 0;
  // The size screens are drawn at: the terminal's, never below 80x25.
  virtual void Size(int *columns, int *rows) const {
    *columns = Screen::kDefaultColumns;
    *rows = Screen::kDefaultRows;
  }
  // True once the user interrupted (Ctrl-C): the console has answered kEnd since.
  virtual bool Interrupted() const { return false; }
};

// A Screen of the console's size.
Screen ScreenFor(const Console *console);

// One script line: the keys it stands for and the line as written.
struct ScriptStep {
  std::vector<Key> keys;
  std::string text;
  int line = 0;
};

// Parses a key script: one key per line (`up`, `down`, `left`, `right`, `enter`, `esc`,
// `space`, `backspace`, `f1`, `f9`, `f10`, `pgup`, `pgdn`, `home`, `end`, `plus` or `+`,
// `minus` or `-`, `ctrl-c`, `reset`, `type TEXT`, `send GUID`); a `#` at the start of a
// line or after blanks starts a comment. False with `error` ("line N: ...") on an unknown
// key.
bool ParseKeyScript(const std::string &text, std::vector<ScriptStep> *steps, std::string *error);

// Plays a script. Every screen that results from a script line is printed once (the
// first one before the first key), each preceded by a line of '='. After the last line,
// and from a `ctrl-c` line on, it answers kEnd.
class ScriptConsole : public Console {
 public:
  ScriptConsole(std::vector<ScriptStep> steps, std::FILE *out);
  ~ScriptConsole() override;
  void Show(const Screen &screen) override;
  Key ReadKey() override;
  void Note(const std::string &line) override;
  // Prints the last screen if it was not printed yet.
  void Flush();
  // The script lines no key was read from yet (empty once the script is used up).
  std::vector<ScriptStep> Unplayed() const;
  bool Interrupted() const override { return interrupted_; }

 private:
  std::vector<ScriptStep> steps_;
  std::FILE *out_;
  size_t step_ = 0;
  size_t key_ = 0;
  bool started_ = false;
  bool interrupted_ = false;
  std::string pending_;
  bool havePending_ = false;
};

// The size of the terminal on `fd`; false when it is not a terminal or does not tell.
bool TerminalSize(int fd, int *columns, int *rows);

// Raw-mode terminal on standard input and output. The terminal's settings are put back
// when the console is destroyed, at exit and on fatal signals. Screens are drawn at the
// terminal's size; while it is smaller than 80x25 a notice asking for that size is shown
// instead and keys other than Ctrl-C and Ctrl-D are ignored. Ctrl-C ends the input
// (Interrupted()), Ctrl-D ends it plainly.
class TerminalConsole : public Console {
 public:
  TerminalConsole();
  ~TerminalConsole() override;
  bool Ready() const { return ready_; }
  void Show(const Screen &screen) override;
  Key ReadKey() override;
  void Note(const std::string &line) override;
  void Size(int *columns, int *rows) const override;
  bool Interrupted() const override { return interrupted_; }
  void Restore();

 private:
  bool ready_ = false;
  bool restored_ = false;
  bool interrupted_ = false;
  std::vector<std::string> notes_;
};

}  // namespace vesk::host
