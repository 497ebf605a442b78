// Output sets when the system fails a call no folder layout makes fail: closing a new
// file (a delayed write error, as on a network file system) and moving a new file into
// place once its target's old copy is already aside.
//
// This test program's own rename() and close() stand in front of the C library's (they
// go to the kernel directly) and fail the N-th call after a test arms them.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/files/output-files.h"

namespace {

int gFailRenameAt = 0, gRenames = 0;
int gFailCloseAt = 0, gCloses = 0;

}  // namespace

extern "C" int rename(const char *from, const char *to) noexcept {
  if (gFailRenameAt != 0 && ++gRenames == gFailRenameAt) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_rename, from, to));
}

extern "C" int close(int fd) {
  if (gFailCloseAt != 0 && ++gCloses == gFailCloseAt) {
    syscall(SYS_close, fd);
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_close, fd));
}

namespace {

namespace fs = std::filesystem;
using vesk::host::WriteOutputSet;

class OutputFileFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("output-file-faults-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ASSERT_EQ(WriteOutputSet({{Path("a"), Bytes("old a")}, {Path("b"), Bytes("old b")}}), "");
  }
  void TearDown() override {
    gFailRenameAt = gRenames = gFailCloseAt = gCloses = 0;
    fs::remove_all(dir_);
  }
  std::string Path(const char *name) const { return (dir_ / name).string(); }
  std::string Content(const char *name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }
  fs::path dir_;
};

// The calls of a set of two existing files, in order: a aside, a's new copy in, b aside,
// b's new copy in. Whichever fails, the folder holds the old set and nothing else.
TEST_F(OutputFileFaults, AFailedMoveAtAnyStepPutsTheOldSetBack) {
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(failing);
    gRenames = 0;
    gFailRenameAt = failing;
    std::string error = WriteOutputSet({{Path("a"), Bytes("new a")}, {Path("b"), Bytes("new b")}});
    gFailRenameAt = 0;
    EXPECT_EQ(error, Path(failing <= 2 ? "a" : "b") + ": Input/output error");
    EXPECT_EQ(Content("a"), "old a");
    EXPECT_EQ(Content("b"), "old b");
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  }
}

// A new file whose close fails may not hold its bytes: the set fails before any target
// is touched, and the temporary goes.
TEST_F(OutputFileFaults, AFailedCloseOfANewFileLeavesTheOldSet) {
  for (int failing = 1; failing <= 2; ++failing) {
    SCOPED_TRACE(failing);
    gCloses = 0;
    gFailCloseAt = failing;
    std::string error = WriteOutputSet({{Path("a"), Bytes("new a")}, {Path("b"), Bytes("new b")}});
    gFailCloseAt = 0;
    EXPECT_EQ(error, Path(failing == 1 ? "a" : "b") + ": Input/output error");
    EXPECT_EQ(Content("a"), "old a");
    EXPECT_EQ(Content("b"), "old b");
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  }
}

}  // namespace
