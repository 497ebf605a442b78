// Runs the built vesk program the way a user does, in a scratch folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vesk::test {

struct Outcome {
  int status = -1;     // exit status; -1 when vesk did not exit normally (a crash)
  std::string output;  // standard output and error together (see VeskStdout)
};

// `vesk ARGUMENTS` through the shell, standard input closed, at most 60 seconds (a
// command that blocks counts as a crash).
Outcome Vesk(const std::string &arguments);
// The same with standard output alone in `output` (standard error discarded).
Outcome VeskStdout(const std::string &arguments);
// The same with standard error alone in `output`, standard output sent to the file
// `standardOutput` (such as /dev/full).
Outcome VeskStderr(const std::string &arguments, const std::string &standardOutput);

// The build's own files.
std::string EfiDir();             // the four driver images and vesk-dxe.fv
std::string SamplePcdDir();       // samples/pcd.toml built
std::string SampleDescription();  // samples/pcd.toml

// `vesk fv build` of the README's nested volume: the build's vesk-dxe.fv in a
// FIRMWARE_VOLUME_IMAGE file named dxe-drivers, as it lies or inside LZMA, written to
// `path`.
Outcome BuildNestedSampleVolume(const std::string &path, bool lzma);

// A fresh scratch folder per test, removed afterwards.
class VeskCli : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }
  // Writes text to a file in the scratch folder and returns its path.
  std::string Write(const std::string &name, const std::string &text) const;
  std::filesystem::path dir_;
};

// Single-quoted for the shell.
std::string Quote(const std::string &text);

}  // namespace vesk::test
