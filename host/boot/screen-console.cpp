// Script and terminal consoles of `vesk boot`.
#include "host/boot/screen-console.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vesk::host {

namespace {

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

namespace {

// Registry form, hex digits of either case.
bool ParseGuid(const std::string &text, EFI_GUID *guid) {
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i++] != '-') return false;
      continue;
    }
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[n++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  guid->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  return true;
}

}  // namespace

bool ParseKeyScript(const std::string &text, std::vector<ScriptStep> *steps, std::string *error) {
  steps->clear();
  size_t start = 0;
  int lineNumber = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string raw = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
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
    } kNames[] = {{"up", Key::kUp},       {"down", Key::kDown},   {"left", Key::kLeft},
                  {"right", Key::kRight}, {"enter", Key::kEnter}, {"esc", Key::kEscape},
                  {"space", Key::kSpace}, {"f10", Key::kF10},     {"f9", Key::kF9},     {"reset", Key::kReset},
                  {"backspace", Key::kBackspace}};
    bool known = false;
    if (word == "send") {
      Key key{Key::kFormSet, 0};
      if (!ParseGuid(Trim(line.substr(4)), &key.formSet)) {
        *error = "line " + std::to_string(lineNumber) + ": 'send' needs a form-set GUID "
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
          step.keys.push_back({n.code, 0});
          known = true;
        }
      }
    }
    if (!known) {
      *error = "line " + std::to_string(lineNumber) + ": unknown key '" + line + "'";
      return false;
    }
    steps->push_back(std::move(step));
  }
  return true;
}

// ---- Script ------------------------------------------------------------------------

ScriptConsole::ScriptConsole(std::vector<ScriptStep> steps, std::FILE *out) : steps_(std::move(steps)), out_(out) {}

ScriptConsole::~ScriptConsole() { Flush(); }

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

void ScriptConsole::Note(const std::string &line) {
  Flush();
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

Key ScriptConsole::ReadKey() {
  if (started_ && step_ < steps_.size() && key_ < steps_[step_].keys.size()) return steps_[step_].keys[key_++];
  // The keys of a line are used up: what they led to is one screen.
  Flush();
  if (started_) ++step_;
  started_ = true;
  key_ = 0;
  if (step_ >= steps_.size()) return {Key::kEnd, 0};
  return steps_[step_].keys[key_++];
}

std::vector<ScriptStep> ScriptConsole::Unplayed() const {
  size_t first = started_ ? step_ + 1 : 0;
  if (first >= steps_.size()) return {};
  return std::vector<ScriptStep>(steps_.begin() + static_cast<std::ptrdiff_t>(first), steps_.end());
}

// ---- Terminal ------------------------------------------------------------------------

namespace {

struct termios gSaved;
bool gSavedValid = false;

void RestoreTerminalState() {
  if (!gSavedValid) return;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
  const char leave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
  ssize_t ignored = write(STDOUT_FILENO, leave, sizeof leave - 1);
  (void)ignored;
  gSavedValid = false;
}

void OnFatalSignal(int signal) {
  RestoreTerminalState();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

int ReadByte(int timeoutMs) {
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  if (timeoutMs >= 0 && poll(&p, 1, timeoutMs) <= 0) return -1;
  unsigned char c;
  ssize_t n = read(STDIN_FILENO, &c, 1);
  return n == 1 ? c : -2;
}

}  // namespace

TerminalConsole::TerminalConsole() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &gSaved) != 0) return;
  gSavedValid = true;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    std::atexit(RestoreTerminalState);
    for (int s : {SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) signal(s, OnFatalSignal);
  }
  struct termios raw = gSaved;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    gSavedValid = false;
    return;
  }
  const char enter[] = "\x1b[?1049h\x1b[?25l\x1b[2J";
  ssize_t ignored = write(STDOUT_FILENO, enter, sizeof enter - 1);
  (void)ignored;
  ready_ = true;
}

TerminalConsole::~TerminalConsole() { Restore(); }

void TerminalConsole::Restore() {
  if (restored_) return;
  restored_ = true;
  RestoreTerminalState();
  for (const std::string &line : notes_) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void TerminalConsole::Show(const Screen &screen) {
  std::string frame = screen.Ansi();
  size_t at = 0;
  while (at < frame.size()) {
    ssize_t n = write(STDOUT_FILENO, frame.data() + at, frame.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
}

void TerminalConsole::Note(const std::string &line) {
  // Boot output between screens would be overdrawn at once; it is printed on the
  // normal screen when the session ends.
  notes_.push_back(line);
}

Key TerminalConsole::ReadKey() {
  for (;;) {
    int c = ReadByte(-1);
    if (c < 0) return {Key::kEnd, 0};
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
      case 0x04:
        return {Key::kEnd, 0};
      case 0x1B: {
        int next = ReadByte(50);
        if (next < 0) return {Key::kEscape, 0};
        if (next != '[' && next != 'O') continue;
        std::string seq;
        for (int i = 0; i < 8; ++i) {
          int b = ReadByte(50);
          if (b < 0) break;
          seq += static_cast<char>(b);
          if (b >= 0x40 && b <= 0x7E) break;
        }
        if (seq == "A") return {Key::kUp, 0};
        if (seq == "B") return {Key::kDown, 0};
        if (seq == "C") return {Key::kRight, 0};
        if (seq == "D") return {Key::kLeft, 0};
        if (seq == "21~") return {Key::kF10, 0};
        if (seq == "20~") return {Key::kF9, 0};
        continue;  // a key the browser has no use for
      }
      default:
        if (c >= 0x20 && c < 0x7F) return {Key::kChar, static_cast<char16_t>(c)};
        continue;
    }
  }
}

}  // namespace vesk::host
