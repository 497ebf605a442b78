// vesk: the firmware engineer's command-line program.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vesk <command> [arguments]\n"
               "\n"
               "commands:\n"
               "  boot            boot the firmware volume on the simulated platform\n"
               "  pcd build       build PCD database images from a description\n"
               "  pcd dump        decode a PCD database image\n"
               "  fv build        build a firmware volume from driver images\n"
               "  fv list         list the files of a firmware volume\n"
               "  probe           run the firmware probe on the simulated platform\n"
               "\n"
               "'vesk <command> --help' tells more.\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  const char *command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
      std::strcmp(command, "help") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  if (std::strcmp(command, "boot") == 0) return vesk::tool::RunBootCommand(argc - 2, argv + 2);
  if (std::strcmp(command, "pcd") == 0) return vesk::tool::RunPcdCommand(argc - 2, argv + 2);
  if (std::strcmp(command, "fv") == 0) return vesk::tool::RunFvCommand(argc - 2, argv + 2);
  if (std::strcmp(command, "probe") == 0) return vesk::tool::RunProbeCommand(argc - 2, argv + 2);
  std::fprintf(stderr, "vesk: unknown command '%s'\n", command);
  PrintUsage(stderr);
  return 2;
}
