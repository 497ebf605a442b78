// vesk: the firmware engineer's command-line program.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

// The caller picks the stream: stdout when help was asked for, stderr after a usage error.
void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vesk <command> [arguments]\n"
               "       vesk help <command>   (or vesk <command> --help)\n"
               "       vesk --version\n"
               "\n"
               "commands:\n"
               "  boot            boot the firmware volume on the simulated platform\n"
               "  pcd build       build PCD database images from a description\n"
               "  pcd dump        decode a PCD database image\n"
               "  pcd show        print the PCD tokens of a boot, without the setup pages\n"
               "  fv build        build a firmware volume from driver images\n"
               "  fv list         show the files, sections and free space of a firmware volume\n"
               "  fv extract      write one file or section of a firmware volume\n"
               "  probe           run the firmware probe on the simulated platform\n"
               "\n"
               "exit status, for every command:\n"
               "  0  success\n"
               "  1  the input is invalid (a malformed description, image, volume, key script\n"
               "     or variable store; a driver that failed to load or start)\n"
               "  2  a usage error, or a file that cannot be read or written\n"
               "  130  vesk boot interrupted by Ctrl-C\n");
}

// argc and argv cover only the words after the command, so argv[0] is its first argument and not a
// program name. The command's return value becomes the exit status.
int Dispatch(const char *command, int argc, char **argv) {
  if (std::strcmp(command, "boot") == 0) return vesk::tool::RunBootCommand(argc, argv);
  if (std::strcmp(command, "pcd") == 0) return vesk::tool::RunPcdCommand(argc, argv);
  if (std::strcmp(command, "fv") == 0) return vesk::tool::RunFvCommand(argc, argv);
  if (std::strcmp(command, "probe") == 0) return vesk::tool::RunProbeCommand(argc, argv);
  std::fprintf(stderr, "vesk: unknown command '%s'\n", command);
  PrintUsage(stderr);
  return vesk::tool::kExitUsageOrIo;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "vesk: no command given\n");
    PrintUsage(stderr);
    return vesk::tool::kExitUsageOrIo;
  }
  const char *command = argv[1];
  // Only the first word is tested here; in "vesk boot --help" the flag is passed on to the boot
  // command.
  if (std::strcmp(command, "--version") == 0 || std::strcmp(command, "-V") == 0) {
    std::printf("vesk %s\n", VESK_VERSION);
    return vesk::tool::kExitSuccess;
  }
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
    PrintUsage(stdout);
    return vesk::tool::kExitSuccess;
  }
  if (std::strcmp(command, "help") == 0) {
    if (argc == 2) {
      PrintUsage(stdout);
      return vesk::tool::kExitSuccess;
    }
    // "vesk help pcd build" is "vesk pcd build --help".
    static char helpFlag[] = "--help";
    // Room for six words, the flag and the closing null pointer, so the last index used is 7.
    // Further words are dropped.
    char *words[8];
    int n = 0;
    // Starts at 3 because argv[2] is the command itself. "vesk help pcd build" gives the words
    // "build" and "--help", with n equal to 2.
    for (int i = 3; i < argc && n < 6; ++i) words[n++] = argv[i];
    words[n++] = helpFlag;
    words[n] = nullptr;
    return Dispatch(argv[2], n, words);
  }
  // Skips the program name and the command; with no further arguments the count is 0.
  return Dispatch(command, argc - 2, argv + 2);
}
