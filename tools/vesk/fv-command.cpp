#include <cstdio>

#include "commands.h"

namespace vesk::tool {

int RunFvCommand(int argc, char **argv) {
  std::fprintf(stderr, "vesk fv: not built yet\n");
  return 2;
}

}  // namespace vesk::tool
