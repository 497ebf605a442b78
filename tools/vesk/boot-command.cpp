// vesk boot: boots the sample platform on the simulator and shows its setup pages.
//
// The drivers are started from the DXE firmware volume in its order, pcd-database-driver
// first (the platform setup driver locates the PCD protocol at its own entry without
// waiting); one line per driver tells its entry status and the protocols it installed.
// Then every handle is connected and the front page lists the setup form sets. On a
// terminal the pages are used with the keyboard; otherwise keys come one per line from
// a script and every screen is printed.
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
#include "host/core/names.h"
#include "host/files/file-reader.h"
#include "host/pi/pcd-report.h"
#include "tools/vesk/pcd-report-json.h"

namespace vesk::tool {

static_assert(kExitInterrupted == host::kBootInterrupted, "one status for an interrupted boot");

namespace {

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vesk boot [--efi-dir DIR | --fv FILE] [--pcd-dir DIR] [--script FILE]\n"
               "                 [--nvram FILE] [--boots N] [--language CODE] [--show-pcd [--json]]\n"
               "\n"
               "Boots the sample platform: the PCD hand-off of the pcd folder (default: the\n"
               "build's samples/pcd/, from `vesk pcd build samples/pcd.toml`) in the HOB list,\n"
               "and the firmware volume vesk-dxe.fv of the efi folder (default: the build's\n"
               "efi/), or the volume --fv FILE (one `vesk fv build` wrote), whose drivers are\n"
               "started in volume order. Every handle is then connected and the front page\n"
               "lists the setup pages.\n"
               "\n"
               "On a terminal (80x25 at least; a larger one is used whole) the pages are used\n"
               "with the arrow keys, PgUp/PgDn, Home/End, Enter, Esc, + and - (step a value),\n"
               "F9 (defaults), F10 (save), F1 (the keys) and typed digits; Ctrl-C ends the\n"
               "run. Otherwise keys are read one per line, from --script FILE or standard\n"
               "input (up, down, left, right, pgup, pgdn, home, end, enter, esc, space,\n"
               "backspace, plus or +, minus or -, f1, f9, f10, ctrl-c, type TEXT, reset, send\n"
               "GUID to show a form set by its GUID; '#' starts a comment), and every screen\n"
               "is printed after each key; with no keys at all a short built-in tour is\n"
               "shown. Each boot starts with a \"Boot N starts\" line. Script lines left\n"
               "over after the last boot are reported.\n"
               "\n"
               "  --nvram FILE  keep the variable store in FILE across runs (created when\n"
               "                missing)\n"
               "  --boots N     boot at most N times: a reset ends a boot and starts the next\n"
               "                from the same variables (default 1)\n"
               "  --language CODE  boot with this platform language (en-US or fr-FR); with\n"
               "                --nvram the choice is kept for later runs\n"
               "  --show-pcd    print the PCD tokens at the end of each boot (values as\n"
               "                `vesk pcd dump` shows them)\n"
               "  --json        with --show-pcd: standard output carries only the reports, as\n"
               "                JSON; screens and boot lines go to standard error\n"
               "\n"
               "exit status: 0 success, 1 a driver failed or an input file is malformed,\n"
               "2 a usage error, a file that cannot be read or written, or a terminal smaller\n"
               "than 80x25, 130 interrupted by Ctrl-C.\n");
}

bool ReadText(const std::string &path, std::string *text, std::string *error) {
  return host::ReadFileText(path, text, error);
}

std::string ReadStandardInput() {
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) text.append(chunk, n);
  return text;
}

bool TakeValue(int argc, char **argv, int *i, std::string *value) {
  if (*i + 1 >= argc) return false;
  *value = argv[++*i];
  return true;
}

}  // namespace

int RunBootCommand(int argc, char **argv) {
  host::BootOptions options;
  std::string efiDir = VESK_DEFAULT_EFI_DIR;
  std::string volume;
  bool efiDirGiven = false;
  options.files.pcdDir = VESK_DEFAULT_SAMPLE_PCD_DIR;
  std::string scriptPath;
  bool asJson = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return kExitSuccess;
    } else if (arg == "--efi-dir") {
      ok = TakeValue(argc, argv, &i, &efiDir);
      efiDirGiven = true;
    } else if (arg == "--fv") {
      ok = TakeValue(argc, argv, &i, &volume);
    } else if (arg == "--pcd-dir") {
      ok = TakeValue(argc, argv, &i, &options.files.pcdDir);
    } else if (arg == "--script") {
      ok = TakeValue(argc, argv, &i, &scriptPath);
    } else if (arg == "--nvram") {
      ok = TakeValue(argc, argv, &i, &options.nvramPath);
    } else if (arg == "--boots") {
      std::string count;
      ok = TakeValue(argc, argv, &i, &count);
      char *end = nullptr;
      long n = ok ? std::strtol(count.c_str(), &end, 10) : 0;
      if (ok && (count.empty() || *end != '\0' || n < 1 || n > 1000)) {
        std::fprintf(stderr, "vesk boot: --boots needs a number from 1 to 1000, not '%s'\n", count.c_str());
        return kExitUsageOrIo;
      }
      options.maxBoots = static_cast<int>(n);
    } else if (arg == "--language") {
      ok = TakeValue(argc, argv, &i, &options.language);
    } else if (arg == "--show-pcd") {
      options.showPcd = true;
    } else if (arg == "--json") {
      asJson = true;
    } else {
      std::fprintf(stderr, "vesk boot: unknown argument '%s'\n", arg.c_str());
      PrintUsage(stderr);
      return kExitUsageOrIo;
    }
    if (!ok) {
      std::fprintf(stderr, "vesk boot: %s needs a value\n", arg.c_str());
      return kExitUsageOrIo;
    }
  }
  if (asJson && !options.showPcd) {
    std::fprintf(stderr, "vesk boot: --json formats the PCD report, so it needs --show-pcd\n");
    return kExitUsageOrIo;
  }
  if (efiDirGiven && !volume.empty()) {
    std::fprintf(stderr, "vesk boot: --fv names the volume and --efi-dir the folder of vesk-dxe.fv: give one\n");
    return kExitUsageOrIo;
  }
  options.files.volume = !volume.empty() ? volume : efiDir + "/vesk-dxe.fv";
  nlohmann::json reports = nlohmann::json::array();
  if (asJson) {
    options.pcdReport = [&](int boot, const std::vector<host::PcdReportEntry> &entries) {
      reports.push_back({{"boot", boot}, {"tokens", PcdReportJson(entries)}});
    };
  }
  std::FILE *screens = asJson ? stderr : stdout;

  // Where keys come from: a script file, the terminal, or lines on standard input.
  std::unique_ptr<host::Console> console;
  host::ScriptConsole *script = nullptr;
  std::string scriptText;
  std::string scriptName;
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
      return kExitInvalidInput;
    }
    if (steps.empty() && scriptPath.empty()) host::ParseKeyScript(host::kBuiltInTour, &steps, &why);
    auto scriptConsole = std::make_unique<host::ScriptConsole>(std::move(steps), screens);
    script = scriptConsole.get();
    console = std::move(scriptConsole);
  }

  host::BootFlow flow(options, *console);
  std::string error;
  int status = flow.Run(&error);
  std::vector<host::ScriptStep> unplayed;
  if (script != nullptr) unplayed = script->Unplayed();
  console.reset();  // prints the last screen, or puts the terminal back
  if (!error.empty() && status != kExitSuccess) std::fprintf(stderr, "vesk boot: %s\n", error.c_str());
  if (!unplayed.empty() && error.empty()) {
    std::fprintf(stderr, "vesk boot: %s: %zu line%s left unused after the last boot, from line %d ('%s')\n",
                 scriptName.c_str(), unplayed.size(), unplayed.size() == 1 ? "" : "s", unplayed.front().line,
                 unplayed.front().text.c_str());
  }
  if (asJson) std::printf("%s\n", nlohmann::json{{"boots", reports}}.dump(2).c_str());
  return status;
}

}  // namespace vesk::tool
