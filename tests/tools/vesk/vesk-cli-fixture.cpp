/*
 * Runs the vesk program from the build folder through a shell and captures what it prints and how
 * it exits. The public runners differ only in the redirections they hand to RunVesk, which builds
 * the command, drains the pipe and turns the wait status into an Outcome. Arguments reach the
 * shell as they stand, so a path has to go through Quote first.
 */
#include "vesk-cli-fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace vesk::test {

namespace fs = std::filesystem;

// A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

namespace {

Outcome RunVesk(const std::string &arguments, const char *errors) {
  std::string command =
      "timeout 60 " + Quote(std::string(VESK_BUILD_DIR) + "/bin/vesk") + " " + arguments + " </dev/null " + errors;
  Outcome run;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) run.output.append(chunk, n);
  int raw = pclose(pipe);
  // timeout answers 124 for a command it had to stop, and 128+N for a signal.
  run.status = WIFEXITED(raw) && WEXITSTATUS(raw) < 124 ? WEXITSTATUS(raw) : -1;
  return run;
}

}  // namespace

Outcome Vesk(const std::string &arguments) { return RunVesk(arguments, "2>&1"); }
Outcome VeskStdout(const std::string &arguments) { return RunVesk(arguments, "2>/dev/null"); }
Outcome VeskStderr(const std::string &arguments, const std::string &standardOutput) {
  // The order matters: 2>&1 first ties standard error to the pipe, and only then does standard
  // output move to the file.
  return RunVesk(arguments, ("2>&1 >" + Quote(standardOutput)).c_str());
}

std::string EfiDir() { return std::string(VESK_BUILD_DIR) + "/efi"; }
std::string SamplePcdDir() { return std::string(VESK_BUILD_DIR) + "/samples/pcd"; }
std::string SampleDescription() { return std::string(VESK_SOURCE_DIR) + "/samples/pcd.toml"; }

Outcome BuildNestedSampleVolume(const std::string &path, bool lzma) {
  return Vesk("fv build -o " + Quote(path) +
              " --nest 6D1A5C3E-2B4F-4E8A-9C7D-1E2F3A4B5C6D=" + Quote(EfiDir() + "/vesk-dxe.fv") +
              ",name=dxe-drivers --name 0E5D7A11-3C2B-4F6E-8D9C-0A1B2C3D4E5F" + (lzma ? " --compress lzma" : ""));
}

void VeskCli::SetUp() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = fs::path(::testing::TempDir()) /
         ("vesk-cli-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void VeskCli::TearDown() { fs::remove_all(dir_); }

std::string VeskCli::Write(const std::string &name, const std::string &text) const {
  std::string path = Path(name);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace vesk::test
