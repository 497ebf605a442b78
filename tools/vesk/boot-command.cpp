#include <cstdio>

#include "commands.h"

namespace vesk::tool {

int RunBootCommand(int argc, char **argv) {
  std::fprintf(stderr, "vesk boot: not built yet\n");
  return 2;
}

}  // namespace vesk::tool
