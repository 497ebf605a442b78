#include <cstdio>

#include "commands.h"

namespace vesk::tool {

int RunPcdCommand(int argc, char **argv) {
  std::fprintf(stderr, "vesk pcd: not built yet\n");
  return 2;
}

}  // namespace vesk::tool
