// The subcommands of vesk. Each takes the arguments after its own name and returns the
// process exit status, one scheme for all of them.
#pragma once

namespace vesk::tool {

inline constexpr int kExitSuccess = 0;
// The input is invalid: a description, image, volume, key script or variable store that
// is malformed, or a boot in which a driver failed to load or start.
inline constexpr int kExitInvalidInput = 1;
// The command line is wrong, or a file could not be read or written.
inline constexpr int kExitUsageOrIo = 2;
// vesk boot only: the user pressed Ctrl-C (as a shell reports a program SIGINT ended).
inline constexpr int kExitInterrupted = 130;

int RunBootCommand(int argc, char **argv);
int RunPcdCommand(int argc, char **argv);
int RunFvCommand(int argc, char **argv);
int RunProbeCommand(int argc, char **argv);
int RunCheckCommand(int argc, char **argv);
int RunHiiCommand(int argc, char **argv);

}  // namespace vesk::tool
