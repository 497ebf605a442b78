// Output sets: every file of a set appears, or none does and what was there stays.
#include "host/files/output-files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using vesk::host::OutputFile;
using vesk::host::WriteOutputSet;

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("output-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char *name) const { return (dir_ / name).string(); }
  std::string Content(const char *name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> Names(const char *folder) const {
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(dir_ / folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }
  fs::path dir_;
};

TEST_F(OutputFiles, WritesANewSetAndReplacesAnOldOne) {
  ASSERT_EQ(WriteOutputSet({{Path("set/a"), Bytes("one")}, {Path("set/b"), {}}}), "");
  EXPECT_EQ(Content("set/a"), "one");
  EXPECT_EQ(Content("set/b"), "");
  ASSERT_EQ(WriteOutputSet({{Path("set/a"), Bytes("two")}, {Path("set/b"), Bytes("three")}}), "");
  EXPECT_EQ(Content("set/a"), "two");
  EXPECT_EQ(Content("set/b"), "three");
  EXPECT_EQ(Names("set"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(OutputFiles, AFileThatCannotBePlacedLeavesTheFolderAsItWas) {
  ASSERT_EQ(WriteOutputSet({{Path("set/a"), Bytes("old a")}, {Path("set/b"), Bytes("old b")}}), "");
  fs::create_directories(dir_ / "set" / "c");  // the last file's name is taken by a directory
  std::string error = WriteOutputSet(
      {{Path("set/a"), Bytes("new a")}, {Path("set/b"), Bytes("new b")}, {Path("set/c"), Bytes("new c")}});
  EXPECT_EQ(error, Path("set/c") + ": Is a directory");
  EXPECT_EQ(Content("set/a"), "old a");
  EXPECT_EQ(Content("set/b"), "old b");
  EXPECT_EQ(Names("set"), (std::vector<std::string>{"a", "b", "c"}));

  // A folder that cannot be made: nothing of the set is written anywhere.
  std::ofstream(Path("plain")) << "x";
  error = WriteOutputSet({{Path("set/d"), Bytes("d")}, {Path("plain/e"), Bytes("e")}});
  EXPECT_NE(error.find(Path("plain")), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir_ / "set" / "d"));
  EXPECT_EQ(Names("set"), (std::vector<std::string>{"a", "b", "c"}));
}

// A target that is a link or a device is never replaced; and a file of the set that
// cannot be swapped in once the others are puts every one of them back.
TEST_F(OutputFiles, ALinkIsRefusedAndAFailedSwapPutsTheOldSetBack) {
  ASSERT_EQ(WriteOutputSet({{Path("set/a"), Bytes("old a")}, {Path("set/b"), Bytes("old b")}}), "");
  fs::create_symlink(Path("set/a"), dir_ / "set" / "link");
  std::string error = WriteOutputSet({{Path("set/b"), Bytes("new b")}, {Path("set/link"), Bytes("x")}});
  EXPECT_EQ(error, Path("set/link") + ": is not a regular file");
  EXPECT_EQ(Content("set/a"), "old a");
  EXPECT_EQ(Content("set/b"), "old b");
  EXPECT_EQ(Names("set"), (std::vector<std::string>{"a", "b", "link"}));
  fs::remove(dir_ / "set" / "link");

  // b's old copy cannot be moved aside (its backup name is taken by a folder with
  // something in it), after a is already in place: a goes back to its old content.
  const std::string backup = Path("set/b") + ".old-" + std::to_string(::getpid());
  fs::create_directories(fs::path(backup) / "occupied");
  error = WriteOutputSet({{Path("set/a"), Bytes("new a")}, {Path("set/b"), Bytes("new b")}});
  EXPECT_NE(error.find(Path("set/b") + ": "), std::string::npos) << error;
  EXPECT_EQ(Content("set/a"), "old a");
  EXPECT_EQ(Content("set/b"), "old b");
  fs::remove_all(backup);
  EXPECT_EQ(Names("set"), (std::vector<std::string>{"a", "b"}));  // no temporary left behind
}

// A new file that cannot be written in full (its temporary name taken, the file size
// limit reached) fails the set before any target is touched, and leaves no temporary.
TEST_F(OutputFiles, ANewFileThatCannotBeWrittenLeavesTheOldSet) {
  ASSERT_EQ(WriteOutputSet({{Path("set/a"), Bytes("old a")}, {Path("set/b"), Bytes("old b")}}), "");
  const std::string pid = std::to_string(::getpid());
  fs::create_directories(Path("set/b") + ".tmp-" + pid);
  std::string error = WriteOutputSet({{Path("set/a"), Bytes("new a")}, {Path("set/b"), Bytes("new b")}});
  // Named by the file asked for, not by the temporary beside it.
  EXPECT_EQ(error, Path("set/b") + ": Is a directory");
  EXPECT_EQ(Content("set/a"), "old a");
  EXPECT_EQ(Content("set/b"), "old b");
  fs::remove(Path("set/b") + ".tmp-" + pid);
  EXPECT_EQ(Names("set"), (std::vector<std::string>{"a", "b"}));

  // As a full disk would: the second write of b's bytes is refused.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  auto *oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  error = WriteOutputSet({{Path("set/a"), Bytes("new a")}, {Path("set/b"), std::vector<uint8_t>(8192, 'b')}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(error, Path("set/b") + ": File too large");
  EXPECT_EQ(Content("set/a"), "old a");
  EXPECT_EQ(Content("set/b"), "old b");
  EXPECT_EQ(Names("set"), (std::vector<std::string>{"a", "b"}));
}

// A set that names one file twice (in any spelling) is refused whole: both copies would
// share one temporary name, and the old file was lost in the swap.
TEST_F(OutputFiles, AFileNamedTwiceIsRefusedAndTheOldOneKept) {
  ASSERT_EQ(WriteOutputSet({{Path("set/a"), Bytes("old a")}, {Path("set/b"), Bytes("old b")}}), "");
  for (const std::string &again : {Path("set/a"), Path("set/./a"), Path("set/../set/a")}) {
    std::string error =
        WriteOutputSet({{Path("set/a"), Bytes("one")}, {Path("set/b"), Bytes("new b")}, {again, Bytes("two")}});
    EXPECT_EQ(error, again + ": named twice in the set");
    EXPECT_EQ(Content("set/a"), "old a");
    EXPECT_EQ(Content("set/b"), "old b");
    EXPECT_EQ(Names("set"), (std::vector<std::string>{"a", "b"}));
  }
  // The same file through a linked folder: swapping the second copy in moved the first,
  // already in place, over the old file's backup, and the old file was lost.
  fs::create_directory_symlink(dir_ / "set", dir_ / "alias");
  std::string error = WriteOutputSet({{Path("set/a"), Bytes("one")}, {Path("alias/a"), Bytes("two")}});
  EXPECT_EQ(error, Path("alias/a") + ": named twice in the set");
  EXPECT_EQ(Content("set/a"), "old a");
  EXPECT_EQ(Names("set"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
