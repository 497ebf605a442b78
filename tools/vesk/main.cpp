// vesk: the firmware engineer's command-line program.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "host/helpers/names.h"
#include "tools/vesk/help-pages.h"

namespace {

int Dispatch(const char *command, int argc, char **argv) {
  if (std::strcmp(command, "boot") == 0) return vesk::tool::RunBootCommand(argc, argv);
  if (std::strcmp(command, "pcd") == 0) return vesk::tool::RunPcdCommand(argc, argv);
  if (std::strcmp(command, "fv") == 0) return vesk::tool::RunFvCommand(argc, argv);
  if (std::strcmp(command, "probe") == 0) return vesk::tool::RunProbeCommand(argc, argv);
  if (std::strcmp(command, "check") == 0) return vesk::tool::RunCheckCommand(argc, argv);
  if (std::strcmp(command, "hii") == 0) return vesk::tool::RunHiiCommand(argc, argv);
  std::fprintf(stderr, "vesk: unknown command '%s'%s\n", command,
               vesk::host::DidYouMean(command, vesk::tool::SubcommandNames("")).c_str());
  std::fputs(vesk::tool::kVeskHelp, stderr);
  return vesk::tool::kExitUsageOrIo;
}

// vesk help [--manual | --bash-completion | COMMAND...].
int Help(int argc, char **argv) {
  if (argc == 2) {
    std::fputs(vesk::tool::kVeskHelp, stdout);
    return vesk::tool::kExitSuccess;
  }
  if (std::strcmp(argv[2], "--manual") == 0 && argc == 3) {
    std::fputs(vesk::tool::ManualPage().c_str(), stdout);
    return vesk::tool::kExitSuccess;
  }
  if (std::strcmp(argv[2], "--bash-completion") == 0 && argc == 3) {
    std::fputs(vesk::tool::BashCompletion().c_str(), stdout);
    return vesk::tool::kExitSuccess;
  }
  if (argv[2][0] == '-') {
    std::fprintf(stderr, "vesk help: %s (it takes --manual, --bash-completion or a command)\n",
                 vesk::tool::UnknownOption("help", argv[2]).c_str());
    return vesk::tool::kExitUsageOrIo;
  }
  // "vesk help pcd build" is "vesk pcd build --help".
  static char helpFlag[] = "--help";
  char *words[8];
  int n = 0;
  for (int i = 3; i < argc && n < 6; ++i) words[n++] = argv[i];
  words[n++] = helpFlag;
  words[n] = nullptr;
  return Dispatch(argv[2], n, words);
}

int Run(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "vesk: no command given\n");
    std::fputs(vesk::tool::kVeskHelp, stderr);
    return vesk::tool::kExitUsageOrIo;
  }
  const char *command = argv[1];
  if (std::strcmp(command, "--version") == 0 || std::strcmp(command, "-V") == 0) {
    std::printf("vesk %s\n", VESK_VERSION);
    return vesk::tool::kExitSuccess;
  }
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
    std::fputs(vesk::tool::kVeskHelp, stdout);
    return vesk::tool::kExitSuccess;
  }
  if (std::strcmp(command, "help") == 0) return Help(argc, argv);
  if (command[0] == '-') {
    std::fprintf(stderr, "vesk: %s\n", vesk::tool::UnknownOption("", command).c_str());
    return vesk::tool::kExitUsageOrIo;
  }
  return Dispatch(command, argc - 2, argv + 2);
}

}  // namespace

int main(int argc, char **argv) {
  int status = Run(argc, argv);
  // Standard output is the result of most commands: one that could not be written all
  // (a full disk, a closed pipe's reader gone) is a failed command, whatever it printed.
  errno = 0;
  bool flushed = std::fflush(stdout) == 0;
  int cause = errno;
  if (!flushed || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "vesk: cannot write standard output: %s\n", cause != 0 ? std::strerror(cause) : "write error");
    if (status != vesk::tool::kExitInterrupted) status = vesk::tool::kExitUsageOrIo;
  }
  return status;
}
