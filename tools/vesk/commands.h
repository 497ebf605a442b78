// The subcommands of vesk. Each takes the arguments after its own name and returns the
// process exit status: 0 success, 1 a failed operation, 2 a usage or input error.
#pragma once

namespace vesk::tool {

int RunBootCommand(int argc, char **argv);
int RunPcdCommand(int argc, char **argv);
int RunFvCommand(int argc, char **argv);
int RunProbeCommand(int argc, char **argv);

}  // namespace vesk::tool
