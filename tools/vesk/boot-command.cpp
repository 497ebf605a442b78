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
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "commands.h"
#include "host/boot/boot-flow.h"
#include "host/boot/screen-console.h"

namespace vesk::tool {

namespace {

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vesk boot [--efi-dir DIR] [--pcd-dir DIR] [--script FILE] [--nvram FILE]\n"
               "                 [--boots N] [--show-pcd]\n"
               "\n"
               "Boots the sample platform: the PCD hand-off of the pcd folder (default: the\n"
               "build's samples/pcd/, from `vesk pcd build samples/pcd.toml`) in the HOB list,\n"
               "and the firmware volume vesk-dxe.fv of the efi folder (default: the build's\n"
               "efi/), whose drivers are started in volume order. Every handle is then\n"
               "connected and the front page lists the setup pages.\n"
               "\n"
               "On a terminal the pages are used with the arrow keys, Enter, Esc, F10 (save)\n"
               "and typed digits. Otherwise keys are read one per line, from --script FILE or\n"
               "standard input (up, down, left, right, enter, esc, space, f10, type TEXT,\n"
               "reset; '#' starts a comment), and every screen is printed after each key;\n"
               "with no keys at all a short built-in tour is shown.\n"
               "\n"
               "  --nvram FILE  keep the variable store in FILE across runs (created when\n"
               "                missing)\n"
               "  --boots N     boot at most N times: a reset ends a boot and starts the next\n"
               "                from the same variables (default 1)\n"
               "  --show-pcd    print the PCD tokens at the end of each boot\n");
}

bool ReadText(const std::string &path, std::string *text, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::strerror(errno);
    return false;
  }
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "read error";
    return false;
  }
  return true;
}

std::string ReadStandardInput() {
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) text.append(chunk, n);
  return text;
}

}  // namespace

int RunBootCommand(int argc, char **argv) {
  host::BootOptions options;
  std::string efiDir = VESK_DEFAULT_EFI_DIR;
  options.files.pcdDir = VESK_DEFAULT_SAMPLE_PCD_DIR;
  std::string scriptPath;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (arg == "--efi-dir" && hasValue) {
      efiDir = argv[++i];
    } else if (arg == "--pcd-dir" && hasValue) {
      options.files.pcdDir = argv[++i];
    } else if (arg == "--script" && hasValue) {
      scriptPath = argv[++i];
    } else if (arg == "--nvram" && hasValue) {
      options.nvramPath = argv[++i];
    } else if (arg == "--boots" && hasValue) {
      char *end = nullptr;
      long n = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || n < 1 || n > 1000) {
        std::fprintf(stderr, "vesk boot: --boots needs a number from 1 to 1000, not '%s'\n", argv[i]);
        return 2;
      }
      options.maxBoots = static_cast<int>(n);
    } else if (arg == "--show-pcd") {
      options.showPcd = true;
    } else {
      std::fprintf(stderr, "vesk boot: unknown or incomplete argument '%s'\n", argv[i]);
      PrintUsage(stderr);
      return 2;
    }
  }
  options.files.volume = efiDir + "/vesk-dxe.fv";

  // Where keys come from: a script file, the terminal, or lines on standard input.
  std::unique_ptr<host::Console> console;
  std::string scriptText;
  std::string scriptName;
  bool scripted = true;
  if (!scriptPath.empty()) {
    std::string why;
    if (!ReadText(scriptPath, &scriptText, &why)) {
      std::fprintf(stderr, "vesk boot: %s: cannot read the script: %s\n", scriptPath.c_str(), why.c_str());
      return 2;
    }
    scriptName = scriptPath;
  } else if (isatty(STDIN_FILENO)) {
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
      return 2;
    }
    if (steps.empty() && scriptPath.empty()) host::ParseKeyScript(host::kBuiltInTour, &steps, &why);
    console = std::make_unique<host::ScriptConsole>(std::move(steps), stdout);
  }

  host::BootFlow flow(options, *console);
  std::string error;
  int status = flow.Run(&error);
  console.reset();  // prints the last screen, or puts the terminal back
  if (status == 2) std::fprintf(stderr, "vesk boot: %s\n", error.c_str());
  return status;
}

}  // namespace vesk::tool
