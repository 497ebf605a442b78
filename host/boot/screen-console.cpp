// Script and terminal consoles of `vesk boot`.
#include "host/boot/screen-console.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/helpers/names.h"

namespace vesk::host {

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7F can be.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Removing '\r' as well lets scripts with CRLF line ends work: " up\r" gives b = 1 and e = 2,
// hence "up". Text made of blanks alone gives an empty string.
std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool ParseKeyScript(const std::string &text, std::vector<ScriptStep> *steps, std::string *error) {
  steps->clear();
  size_t start = 0;
  int lineNumber = 0;
  while (start < text.size()) {
    // A line ends at LF, CR LF or a CR alone, as editors on every system write them.
    size_t eol = text.find_first_of("\r\n", start);
    std::string raw = text.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    if (eol == std::string::npos) {
      start = text.size();
    } else {
      start = eol + (text.compare(eol, 2, "\r\n") == 0 ? 2 : 1);
    }
    ++lineNumber;
    // A comment starts with '#' at the start of the line or after a blank, so that
    // `type` can still enter a '#' inside a word.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '#' && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
        raw.erase(i);
        break;
      }
    }
    std::string line = Trim(raw);
    if (line.empty()) continue;
    ScriptStep step;
    step.text = line;
    step.line = lineNumber;
    std::string word = Lower(line.substr(0, line.find_first_of(" \t")));
    static const struct {
      const char *name;
      Key::Code code;
      char16_t ch;
    } kNames[] = {{"up", Key::kUp, 0},         {"down", Key::kDown, 0},     {"left", Key::kLeft, 0},
                  {"right", Key::kRight, 0},   {"enter", Key::kEnter, 0},   {"esc", Key::kEscape, 0},
                  {"space", Key::kSpace, 0},   {"f1", Key::kF1, 0},         {"f10", Key::kF10, 0},
                  {"f9", Key::kF9, 0},         {"reset", Key::kReset, 0},   {"backspace", Key::kBackspace, 0},
                  {"pgup", Key::kPageUp, 0},   {"pgdn", Key::kPageDown, 0}, {"home", Key::kHome, 0},
                  {"end", Key::kEndKey, 0},    {"plus", Key::kChar, u'+'},  {"+", Key::kChar, u'+'},
                  {"minus", Key::kChar, u'-'}, {"-", Key::kChar, u'-'},     {"ctrl-c", Key::kInterrupt, 0}};
    bool known = false;
    if (word == "send") {
      Key key{Key::kFormSet, 0};
      if (!ParseGuidText(Trim(line.substr(4)), &key.formSet)) {
        *error = "line " + std::to_string(lineNumber) +
                 ": 'send' needs a form-set GUID "
                 "(XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)";
        return false;
      }
      step.keys.push_back(key);
      known = true;
    } else if (word == "type") {
      std::u16string chars = Ucs2(Trim(line.substr(4)));
      if (chars.empty()) {
        *error = "line " + std::to_string(lineNumber) + ": 'type' needs the text to type";
        return false;
      }
      for (char16_t c : chars) step.keys.push_back({Key::kChar, c});
      known = true;
    } else if (word == line || Trim(line.substr(word.size())).empty()) {
      for (const auto &n : kNames) {
        if (word == n.name) {
          step.keys.push_back({n.code, n.ch});
          known = true;
        }
      }
    }
    if (!known) {
      *error = "line " + std::to_string(lineNumber) + ": unknown key " + QuoteExcerpt(line);
      return false;
    }
    steps->push_back(std::move(step));
  }
  return true;
}

// ---- Script ------------------------------------------------------------------------

ScriptConsole::ScriptConsole(std::vector<ScriptStep> steps, std::FILE *out) : steps_(std::move(steps)), out_(out) {}

ScriptConsole::~ScriptConsole() { Flush(); }

// Replaces a screen not yet printed, so the redraws between the keys of one line leave only the
// last one for Flush.
void ScriptConsole::Show(const Screen &screen) {
  pending_ = screen.Text();
  havePending_ = true;
}

void ScriptConsole::Flush() {
  if (!havePending_) return;
  std::fprintf(out_, "%s\n%s", std::string(Screen::kDefaultColumns, '=').c_str(), pending_.c_str());
  std::fflush(out_);
  havePending_ = false;
}

// The pending screen goes out first, which keeps the output in the order in which things happened.
void ScriptConsole::Note(const std::string &line) {
  Flush();
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

// step_ is the line being played and key_ its next key. With the steps `enter` and `down`, the
// first call returns enter; the second finds the line used up, prints the screen that enter led to
// and returns down; the third prints again and returns kEnd.
Key ScriptConsole::ReadKey() {
  if (interrupted_) return {Key::kEnd, 0};
  Key key;
  if (started_ && step_ < steps_.size() && key_ < steps_[step_].keys.size()) {
    key = steps_[step_].keys[key_++];
  } else {
    // The keys of a line are used up: what they led to is one screen.
    Flush();
    if (started_) ++step_;
    started_ = true;
    key_ = 0;
    if (step_ >= steps_.size()) return {Key::kEnd, 0};
    // Relies on each step having at least one key, which ParseKeyScript ensures by refusing lines
    // that yield none.
    key = steps_[step_].keys[key_++];
  }
  // The caller sees a plain end of input, and the flag makes later calls end at once as well.
  if (key.code == Key::kInterrupt) {
    interrupted_ = true;
    return {Key::kEnd, 0};
  }
  return key;
}

// The line in progress counts as played, even with keys left. Of five steps stopped in the second
// (step_ 1), the last three are returned; before the first read, all five.
std::vector<ScriptStep> ScriptConsole::Unplayed() const {
  size_t first = started_ ? step_ + 1 : 0;
  if (first >= steps_.size()) return {};
  return std::vector<ScriptStep>(steps_.begin() + static_cast<std::ptrdiff_t>(first), steps_.end());
}

// ---- Terminal ------------------------------------------------------------------------

Screen ScreenFor(const Console *console) {
  int columns = Screen::kDefaultColumns, rows = Screen::kDefaultRows;
  if (console != nullptr) console->Size(&columns, &rows);
  return Screen(std::max(columns, static_cast<int>(Screen::kDefaultColumns)),
                std::max(rows, static_cast<int>(Screen::kDefaultRows)));
}

// A size of zero counts as a failure, as some terminals report it when they don't know theirs. The
// outputs are then left untouched, so a caller can try another descriptor.
bool TerminalSize(int fd, int *columns, int *rows) {
  struct winsize size {};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
  *columns = size.ws_col;
  *rows = size.ws_row;
  return true;
}

namespace {

// Kept at file scope because the exit hook and the signal handlers have no console object to reach
// it through.
struct termios gSaved;
bool gSavedValid = false;
volatile sig_atomic_t gResized = 0;

// Reached from Restore, from exit and from a fatal signal; clearing gSavedValid makes the later
// calls do nothing. TCSAFLUSH drops unread input, so leftover keys don't reach the shell.
void RestoreTerminalState() {
  if (!gSavedValid) return;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
  // Resets the colours, shows the cursor and leaves the alternate screen. The `- 1` leaves out the
  // terminating null.
  const char leave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
  ssize_t ignored = write(STDOUT_FILENO, leave, sizeof leave - 1);
  (void)ignored;
  gSavedValid = false;
}

void OnFatalSignal(int signal) {
  RestoreTerminalState();
  ::signal(signal, SIG_DFL);
  // With the default action back in place, the process ends by the same signal, so its parent sees
  // the real cause.
  raise(signal);
}

void OnResize(int) { gResized = 1; }

// These results are negative so that they cannot be confused with a byte, 0 to 255.
constexpr int kNoByte = -1;       // nothing within the time allowed
constexpr int kInputClosed = -2;  // end of input or a read error
constexpr int kResized = -3;      // the terminal changed size while we waited

// A resize wakes only the wait for a key: inside an escape sequence it is kept for the
// next wait.
int ReadByte(int timeoutMs, bool resizeWakes) {
  for (;;) {
    if (resizeWakes && gResized != 0) {
      gResized = 0;
      return kResized;
    }
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    // A resize signal interrupts poll and leads back to the top, where gResized is looked at. Each
    // retry starts the full timeout again.
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return kNoByte;
    if (ready < 0) return kInputClosed;
    unsigned char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? c : kInputClosed;
  }
}

// A byte of an escape sequence, waited for briefly: a lone Esc has none.
int ReadSequenceByte() { return ReadByte(50, false); }

bool TooSmall(int columns, int rows) { return columns < Screen::kDefaultColumns || rows < Screen::kDefaultRows; }

// write may take only part of the text, so the loop goes on from where it stopped; on an error the
// rest is dropped.
void WriteAll(const std::string &text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = write(STDOUT_FILENO, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

TerminalConsole::TerminalConsole() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &gSaved) != 0) return;
  gSavedValid = true;
  // Hooks belong to the process, so a second console must not register them again.
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    std::atexit(RestoreTerminalState);
    for (int s : {SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) signal(s, OnFatalSignal);
    // Without SA_RESTART: a resize wakes the wait for a key, so the screen is drawn again.
    struct sigaction resize {};
    resize.sa_handler = OnResize;
    sigemptyset(&resize.sa_mask);
    sigaction(SIGWINCH, &resize, nullptr);
  }
  // Raw mode turns off echo, line editing and the signal keys, and also the translation of '\n' on
  // output, which is why text written in this mode needs "\r\n".
  struct termios raw = gSaved;
  cfmakeraw(&raw);
  // read returns as soon as one byte is there; the time limits come from poll in ReadByte.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    gSavedValid = false;
    return;
  }
  // Switches to the alternate screen, hides the cursor and clears; RestoreTerminalState undoes
  // this.
  WriteAll("\x1b[?1049h\x1b[?25l\x1b[2J");
  ready_ = true;
}

TerminalConsole::~TerminalConsole() { Restore(); }

void TerminalConsole::Restore() {
  if (restored_) return;
  restored_ = true;
  // Has to come before the notes are printed, or they would go to the alternate screen and vanish
  // with it.
  RestoreTerminalState();
  for (const std::string &line : notes_) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Asks standard output, then standard input, and falls back to the default size. A smaller
// terminal is reported as the default too, so Show queries the real size itself.
void TerminalConsole::Size(int *columns, int *rows) const {
  int c = 0, r = 0;
  if (!TerminalSize(STDOUT_FILENO, &c, &r) && !TerminalSize(STDIN_FILENO, &c, &r)) c = r = 0;
  *columns = std::max(c, static_cast<int>(Screen::kDefaultColumns));
  *rows = std::max(r, static_cast<int>(Screen::kDefaultRows));
}

void TerminalConsole::Show(const Screen &screen) {
  int columns = 0, rows = 0;
  if ((TerminalSize(STDOUT_FILENO, &columns, &rows) || TerminalSize(STDIN_FILENO, &columns, &rows)) &&
      TooSmall(columns, rows)) {
    // Drawn at this size the screens would wrap into each other; ask for room instead.
    WriteAll("\x1b[0m\x1b[H\x1b[2JThe terminal is " + std::to_string(columns) + "x" + std::to_string(rows) +
             "; the setup pages need at least " + std::to_string(Screen::kDefaultColumns) + "x" +
             std::to_string(Screen::kDefaultRows) + ".\r\nEnlarge the window, or press Ctrl-C to quit.");
    return;
  }
  // The frame, then whatever a larger frame before it left below.
  WriteAll(screen.Ansi() + "\x1b[0m\x1b[J");
}

void TerminalConsole::Note(const std::string &line) {
  // Boot output between screens would be overdrawn at once; it is printed on the
  // normal screen when the session ends.
  notes_.push_back(line);
}

// Returns only for a key it knows, a resize or the end of input; other bytes and sequences are
// swallowed and the wait goes on.
Key TerminalConsole::ReadKey() {
  if (interrupted_) return {Key::kEnd, 0};
  for (;;) {
    int c = ReadByte(-1, true);
    if (c == kResized) return {Key::kRedraw, 0};
    if (c < 0) return {Key::kEnd, 0};
    // While the screen cannot be shown, keys would act unseen: only Ctrl-C and Ctrl-D count.
    int columns = 0, rows = 0;
    if (c != 0x03 && c != 0x04 && TerminalSize(STDOUT_FILENO, &columns, &rows) && TooSmall(columns, rows)) continue;
    switch (c) {
      case '\r':
      case '\n':
        return {Key::kEnter, 0};
      case ' ':
        return {Key::kSpace, 0};
      case 0x7F:
      case 0x08:
        return {Key::kBackspace, 0};
      case 0x03:  // Ctrl-C: raw mode delivers it as a byte
        interrupted_ = true;
        return {Key::kEnd, 0};
      case 0x04:  // Ctrl-D
        return {Key::kEnd, 0};
      case 0x1B: {
        int next = ReadSequenceByte();
        // No byte within 50 ms means that the Esc key itself was pressed.
        if (next < 0) return {Key::kEscape, 0};
        // Terminals start their key sequences with ESC [ or ESC O. Another byte, as Alt with a
        // letter sends, is dropped together with the Esc.
        if (next != '[' && next != 'O') continue;
        std::string seq;
        // Collects what follows the introducer, at most 8 bytes, up to a final byte from 0x40 to
        // 0x7E. For F10, sent as ESC [ 2 1 ~, the digits lie below 0x40 and '~' ends it, giving
        // "21~". As the introducer is left out, "A" matches both ESC [ A and ESC O A.
        for (int i = 0; i < 8; ++i) {
          int b = ReadSequenceByte();
          if (b < 0) break;
          seq += static_cast<char>(b);
          // The Linux console's function keys are ESC [ [ A to ESC [ [ E.
          if (b >= 0x40 && b <= 0x7E && seq != "[") break;
        }
        static const struct {
          const char *sequence;
          Key::Code code;
        } kSequences[] = {{"A", Key::kUp},      {"B", Key::kDown},    {"C", Key::kRight},   {"D", Key::kLeft},
                          {"H", Key::kHome},    {"F", Key::kEndKey},  {"1~", Key::kHome},   {"7~", Key::kHome},
                          {"4~", Key::kEndKey}, {"8~", Key::kEndKey}, {"5~", Key::kPageUp}, {"6~", Key::kPageDown},
                          {"P", Key::kF1},      {"11~", Key::kF1},    {"[A", Key::kF1},     {"20~", Key::kF9},
                          {"21~", Key::kF10}};
        for (const auto &s : kSequences) {
          // The whole sequence must match, so an arrow with a modifier, such as "1;5A", is ignored
          // instead of acting as the plain arrow.
          if (seq == s.sequence) return {s.code, 0};
        }
        continue;  // a key the browser has no use for
      }
      default:
        // Only printable ASCII passes; the bytes of a UTF-8 character above 0x7F are dropped one
        // by one.
        if (c >= 0x20 && c < 0x7F) return {Key::kChar, static_cast<char16_t>(c)};
        continue;
    }
  }
}

}  // namespace vesk::host
