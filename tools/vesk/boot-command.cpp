// vesk boot: boots the sample platform on the simulator and shows its setup pages.
//
// The drivers of the DXE firmware volume are dispatched (the a priori file's first, then
// by their dependency expressions); one line per driver tells its entry status and the
// protocols it installed, or why it never started.
// Then every handle is connected and the front page lists the setup form sets. On a
// terminal the pages are used with the keyboard; otherwise keys come one per line from
// a script and every screen is printed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "host/boot/boot-flow.h"
#include "host/boot/screen-console.h"
#include "host/files/file-reader.h"
#include "host/helpers/names.h"
#include "host/pi/pcd-report.h"
#include "tools/vesk/arguments.h"
#include "tools/vesk/help-pages.h"
#include "tools/vesk/pcd-report-json.h"

namespace vesk::tool {

// RunBootCommand returns the status of BootFlow::Run as the process exit status without
// translating it, so the two constants must hold the same number. If one changed alone, the build
// stops here instead of a Ctrl-C ending with a status the help does not name.
static_assert(kExitInterrupted == host::kBootInterrupted, "one status for an interrupted boot");

// The option names, key names, defaults and exit statuses in this text are written out by hand. A
// change to the option loop in RunBootCommand, to the 1 to 1000 range of --boots or to the kExit
// constants has to be made here as well.
const char kBootHelp[] =
    "usage: vesk boot [--efi-dir DIR | --fv FILE] [--pcd-dir DIR] [--script FILE]\n"
    "                 [--nvram FILE] [--boots N] [--language CODE] [--show-pcd [--json]]\n"
    "                 [--trace[=FILE]]\n"
    "\n"
    "Boots the sample platform: the PCD hand-off of the pcd folder (default: the\n"
    "build's samples/pcd/, from `vesk pcd build samples/pcd.toml`) in the HOB list,\n"
    "and the firmware volume vesk-dxe.fv of the efi folder (default: the build's\n"
    "efi/), or the volume --fv FILE (one `vesk fv build` wrote), whose drivers are\n"
    "dispatched as a DXE dispatcher does: those of the a\n"
    "priori file first, then each driver once its dependency expression holds; a\n"
    "driver that never starts is named with what it waits for. A volume that a\n"
    "FIRMWARE_VOLUME_IMAGE file holds becomes a volume on a handle of its own, and\n"
    "its drivers are dispatched with the others. Every handle is then connected and\n"
    "the front page lists the setup pages.\n"
    "\n"
    "On a terminal (80x25 at least; a larger one is used whole) the pages are used\n"
    "with the arrow keys, PgUp/PgDn, Home/End, Enter, Esc, + and - (step a value),\n"
    "F9 (defaults), F10 (save), F1 (the keys) and typed digits; Esc on the front page\n"
    "asks before the run ends, and Ctrl-C ends it at once. Otherwise keys are read one\n"
    "per line, from --script FILE or standard input (up, down, left, right, pgup,\n"
    "pgdn, home, end, enter, esc, space, backspace, plus or +, minus or -, f1, f9, f10,\n"
    "ctrl-c, type TEXT, reset, send GUID to show a form set by its GUID; '#' starts a\n"
    "comment), and every screen is printed after each key; with no keys at all (no\n"
    "terminal, nothing on standard input) a short built-in tour is shown: the first\n"
    "setup page opened, two moves down, back. Each boot starts with a \"Boot N\n"
    "starts\" line. Script lines left over after the last boot are reported.\n"
    "\n"
    "  --nvram FILE  keep the variable store in FILE across runs (created when\n"
    "                missing); a save that fails is named on standard error and the\n"
    "                run ends with status 2\n"
    "  --boots N     boot at most N times: a reset ends a boot and starts the next\n"
    "                from the same variables (default 1)\n"
    "  --language CODE  boot with this platform language (en-US or fr-FR); with\n"
    "                --nvram the choice is kept for later runs\n"
    "  --show-pcd    print the PCD tokens at the end of each boot (values as\n"
    "                `vesk pcd dump` shows them)\n"
    "  --json        with --show-pcd: standard output carries only the reports, as\n"
    "                JSON; screens and boot lines go to standard error\n"
    "  --trace[=FILE] write one line for every boot-service and runtime-service\n"
    "                call a driver makes, every call it makes to a protocol the\n"
    "                platform serves (HII, form browser, device paths, firmware\n"
    "                volume, graphics, network, driver health, consoles), and every\n"
    "                call the platform makes into one (entry point, driver binding,\n"
    "                notification, unload, form callbacks), to standard error or\n"
    "                FILE:\n"
    "                  [NAME] Call(Arg=value, Out->value, InOut=a->b) = Status @ TPL\n"
    "                  [NAME] Protocol.Member(This=..., ...) = Status @ TPL\n"
    "                A line is written when its call returns; the calls made\n"
    "                meanwhile come before it, indented two more spaces. Calls\n"
    "                into a driver read \"[NAME] called ...\"\n"
    "\n"
    "exit status: 0 success; 1 a driver failed to load or start or never started, a\n"
    "platform fault (a driver broke a rule firmware enforces), or a malformed input\n"
    "file; 2 a usage error, a file that cannot be read or written (the variable store\n"
    "included), or a terminal smaller than 80x25; 130 ended by Ctrl-C.\n";

namespace {

void PrintUsage(std::FILE *out) { std::fputs(kBootHelp, out); }

bool ReadText(const std::string &path, std::string *text, std::string *error) {
  return host::ReadFileText(path, text, error);
}

// Reads up to the end of input before anything boots, because the whole script is parsed first: a
// mistake in its last line is told before the first driver runs. Empty input gives an empty
// string, which later selects the built-in tour.
std::string ReadStandardInput() {
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) text.append(chunk, n);
  return text;
}

// One whole line in as few writes as the descriptor takes.
void WriteLine(int fd, const std::string &line) {
  // The newline is joined to the text first, so that line and line end normally leave in a single
  // write and other output to the same descriptor does not land between them.
  std::string text = line + "\n";
  const char *at = text.data();
  size_t left = text.size();
  while (left != 0) {
    // A write may take only part of the text. With 100 bytes left and 60 taken, `at` moves on by
    // 60 and the next round writes the remaining 40.
    ssize_t n = write(fd, at, left);
    // A signal that arrives before anything was written is no failure: the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of this line and lets the boot go on. A result of 0 ends
    // the loop too, since it would otherwise spin without moving on.
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// Works in stages, each of which can end the command before a boot starts: read the options, check
// the combinations, open the trace, choose where keys come from. Then BootFlow runs every boot and
// the leftovers are reported. Objects that the options' callbacks use are declared before `flow`,
// so they outlive it.
int RunBootCommand(int argc, char **argv) {
  host::BootOptions options;
  VolumeOption volume;
  options.files.pcdDir = VESK_DEFAULT_SAMPLE_PCD_DIR;
  std::string scriptPath;
  bool asJson = false;
  // Shared with VolumeOption, so one record of options already seen covers the volume options and
  // the ones handled in this loop.
  OptionValues values("boot");
  bool tracing = false;
  std::string tracePath;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // Stays true for options without a value. Take has already told its own error when it sets
    // this to false, so the check at the end of the loop body only returns.
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return kExitSuccess;
    } else if (volume.Take(values, argc, argv, &i, &ok)) {
    } else if (arg == "--pcd-dir") {
      ok = values.Take(argc, argv, &i, &options.files.pcdDir);
    } else if (arg == "--script") {
      ok = values.Take(argc, argv, &i, &scriptPath);
    } else if (arg == "--nvram") {
      ok = values.Take(argc, argv, &i, &options.nvramPath);
    } else if (arg == "--boots") {
      std::string count;
      ok = values.Take(argc, argv, &i, &count);
      char *end = nullptr;
      // strtol runs only on a value that was really taken. Otherwise `end` stays null, and the
      // `ok` test in the next condition keeps it from being read.
      long n = ok ? std::strtol(count.c_str(), &end, 10) : 0;
      // `*end` must be the terminator, so "12x" is refused for its "x". The empty string needs its
      // own test, because there strtol leaves `end` on the terminator as well. A number too large
      // for long comes back as the largest long and fails the upper limit.
      if (ok && (count.empty() || *end != '\0' || n < 1 || n > 1000)) {
        std::fprintf(stderr, "vesk boot: --boots needs a number from 1 to 1000, not '%s'\n", count.c_str());
        return kExitUsageOrIo;
      }
      options.maxBoots = static_cast<int>(n);
    } else if (arg == "--language") {
      ok = values.Take(argc, argv, &i, &options.language);
    } else if (arg == "--show-pcd") {
      options.showPcd = true;
    } else if (arg == "--json") {
      asJson = true;
    } else if (arg == "--trace") {
      tracing = true;
      // --trace does not go through OptionValues, so it may be repeated and the last form counts:
      // "--trace=a --trace" writes to standard error because the path is cleared here.
      tracePath.clear();
    } else if (arg.rfind("--trace=", 0) == 0) {
      tracing = true;
      // Cuts the 8 characters of "--trace=", so "--trace=boot.log" leaves "boot.log". The file
      // name has to be in the same argument; a separate next argument would be read as an option
      // of its own.
      tracePath = arg.substr(std::strlen("--trace="));
      if (tracePath.empty()) {
        std::fprintf(stderr, "vesk boot: --trace= needs a file name (or --trace for standard error)\n");
        return kExitUsageOrIo;
      }
    } else {
      // The strings built inside the call live until the whole statement ends, so their c_str()
      // pointers are still valid when fprintf reads them.
      std::fprintf(stderr, "vesk boot: %s\n",
                   arg.rfind('-', 0) == 0
                       ? UnknownOption("boot", arg).c_str()
                       : ("unexpected argument '" + arg + "' (vesk boot takes options only)").c_str());
      return kExitUsageOrIo;
    }
    if (!ok) return kExitUsageOrIo;
  }
  // Checked after the loop because options may come in any order: --json may stand before the
  // --show-pcd it needs.
  if (asJson && !options.showPcd) {
    std::fprintf(stderr, "vesk boot: --json formats the PCD report, so it needs --show-pcd\n");
    return kExitUsageOrIo;
  }
  // Must come before VolumePath is used, which simply prefers --fv when both were given.
  if (!volume.Check("boot")) return kExitUsageOrIo;
  options.files.volume = volume.VolumePath();
  // The trace is written from each boot's machine, through a descriptor opened here:
  // the file starts empty once per run and every boot appends to it.
  int traceFd = -1;
  if (tracing) {
    traceFd = STDERR_FILENO;
    if (!tracePath.empty()) {
      // O_TRUNC empties the file this one time, and O_APPEND puts each later write at the end.
      // O_CLOEXEC keeps the descriptor out of any program that is executed from this process.
      traceFd = open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
      if (traceFd < 0) {
        std::fprintf(stderr, "vesk boot: %s: cannot write the trace: %s\n", tracePath.c_str(), std::strerror(errno));
        return kExitUsageOrIo;
      }
    }
    // The descriptor is captured by value, so the callback does not depend on the local variable.
    // It does depend on the descriptor being open, which traceCloser sees to.
    options.trace = [traceFd](const std::string &line) { WriteLine(traceFd, line); };
  }
  // Closes the trace file on every return from here on. It is declared before `flow` and therefore
  // destroyed after it, so lines traced while the flow is torn down still reach the file. Standard
  // error and the -1 of an untraced run are left alone.
  struct TraceFileCloser {
    int fd;
    ~TraceFileCloser() {
      if (fd > STDERR_FILENO) close(fd);
    }
  } traceCloser{traceFd};
  // Filled by reference from the callback below, one element per report, and printed as one
  // document at the very end.
  nlohmann::json reports = nlohmann::json::array();
  if (asJson) {
    options.pcdReport = [&](int boot, const std::vector<host::PcdReportEntry> &entries) {
      reports.push_back({{"boot", boot}, {"tokens", PcdReportJson(entries)}});
    };
  }
  // With --json, standard output must hold nothing but the JSON document, so the printed screens
  // move to standard error.
  std::FILE *screens = asJson ? stderr : stdout;

  // Where keys come from: a script file, the terminal, or lines on standard input.
  std::unique_ptr<host::Console> console;
  host::ScriptConsole *script = nullptr;
  std::string scriptText;
  std::string scriptName;
  // Cleared only when a terminal console is ready. If the terminal cannot be used, the script text
  // is still empty and the run falls through to the built-in tour.
  bool scripted = true;
  if (!scriptPath.empty()) {
    std::string why;
    if (!ReadText(scriptPath, &scriptText, &why)) {
      std::fprintf(stderr, "vesk boot: %s: cannot read the script: %s\n", scriptPath.c_str(), why.c_str());
      return kExitUsageOrIo;
    }
    scriptName = scriptPath;
  } else if (isatty(STDIN_FILENO)) {
    int columns = 0, rows = 0;
    // Standard output is asked first, since the pages are drawn there; standard input is the
    // second source when that gives no size. If neither gives one, the size is not judged and the
    // run goes on.
    if ((host::TerminalSize(STDOUT_FILENO, &columns, &rows) || host::TerminalSize(STDIN_FILENO, &columns, &rows)) &&
        (columns < host::Screen::kDefaultColumns || rows < host::Screen::kDefaultRows)) {
      std::fprintf(stderr,
                   "vesk boot: the terminal is %dx%d; the setup pages need at least %dx%d (or give the keys with "
                   "--script)\n",
                   columns, rows, host::Screen::kDefaultColumns, host::Screen::kDefaultRows);
      return kExitUsageOrIo;
    }
    auto terminal = std::make_unique<host::TerminalConsole>();
    if (terminal->Ready()) {
      console = std::move(terminal);
      scripted = false;
    }
  } else {
    scriptText = ReadStandardInput();
    scriptName = "standard input";
  }
  if (scripted) {
    std::vector<host::ScriptStep> steps;
    std::string why;
    if (!host::ParseKeyScript(scriptText, &steps, &why)) {
      std::fprintf(stderr, "vesk boot: %s: %s\n", scriptName.c_str(), why.c_str());
      // A malformed script counts as invalid input (1), unlike a script that cannot be read (2).
      return kExitInvalidInput;
    }
    // The tour stands in only when no --script was named. A script file without any key stays an
    // empty script.
    if (steps.empty() && scriptPath.empty()) host::ParseKeyScript(host::kBuiltInTour, &steps, &why);
    auto scriptConsole = std::make_unique<host::ScriptConsole>(std::move(steps), screens);
    // A plain pointer beside the owning `console`, needed because Unplayed is called on the
    // ScriptConsole type. It is valid only until console.reset() below.
    script = scriptConsole.get();
    console = std::move(scriptConsole);
  }

  host::BootFlow flow(options, *console);
  std::string error;
  int status = flow.Run(&error);
  std::vector<host::ScriptStep> unplayed;
  // Copied out before the console is destroyed, since `script` points into it.
  if (script != nullptr) unplayed = script->Unplayed();
  // Done before the messages below, so that they appear after the last screen or on a terminal
  // that is back in its normal state.
  console.reset();  // prints the last screen, or puts the terminal back
  if (!error.empty() && status != kExitSuccess) std::fprintf(stderr, "vesk boot: %s\n", error.c_str());
  // Left-over lines are told only when the run gave no error, because a boot that ended early
  // explains them by itself. The remark does not change the exit status.
  if (!unplayed.empty() && error.empty()) {
    std::fprintf(stderr, "vesk boot: %s: %zu line%s left unused after the last boot, from line %d (%s)\n",
                 scriptName.c_str(), unplayed.size(), unplayed.size() == 1 ? "" : "s", unplayed.front().line,
                 host::QuoteExcerpt(unplayed.front().text).c_str());
  }
  // Printed whatever the status is, so a reader of standard output gets a complete document even
  // after a failed run; "boots" is then an array of the reports made up to that point, possibly
  // empty.
  if (asJson) std::printf("%s\n", nlohmann::json{{"boots", reports}}.dump(2).c_str());
  return status;
}

}  // namespace vesk::tool
