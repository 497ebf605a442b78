/*
 * Runs the built vesk binary through a shell pipe, gathers everything it prints until the pipe
 * closes and then takes its exit status; it also builds temporary paths that carry the process id.
 */
#include "vesk-run-fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace vesk::e2e {

VeskRun VeskBoot(const std::string &arguments) { return Vesk("boot " + arguments); }

VeskRun Vesk(const std::string &commandAndArguments) {
  // Reading /dev/null gives end of input at once, and 2>&1 puts errors into the captured text.
  std::string command = std::string(VESK_BUILD_DIR) + "/bin/vesk " + commandAndArguments + " </dev/null 2>&1";
  VeskRun run;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) run.output.append(chunk, n);
  int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

std::string TempPath(const std::string &prefix, const std::string &name) {
  return std::string(::testing::TempDir()) + "/" + prefix + std::to_string(getpid()) + "-" + name;
}

}  // namespace vesk::e2e
