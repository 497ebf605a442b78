// Runs the built vesk program the way a user does, for the end-to-end tests.
#pragma once

#include <string>

namespace vesk::e2e {

struct VeskRun {
  std::string output;  // standard output and error together
  int status = -1;     // exit status; -1 when the program did not exit normally
};

// `vesk boot ARGUMENTS` with standard input closed (so it never waits on a terminal).
VeskRun VeskBoot(const std::string &arguments);
// `vesk COMMAND_AND_ARGUMENTS`, standard input closed.
VeskRun Vesk(const std::string &commandAndArguments);

// A path in the test's temporary folder, unique to this process.
std::string TempPath(const std::string &prefix, const std::string &name);

}  // namespace vesk::e2e
