// The one reader of input files: whole regular files, and a named cause for anything else.
#include "host/core/file-reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using vesk::host::FileContents;
using vesk::host::ReadRegularFile;

namespace {

// Runs ReadRegularFile on real files in a scratch directory: a regular file must come back whole,
// and anything else must give a named error and no bytes. SetUp creates the directory and TearDown
// deletes it, so no test sees another's files.
class FileReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart.
    dir_ = fs::path(::testing::TempDir()) / ("file-reader-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char *name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(FileReader, ReadsAWholeRegularFileEmptyOrLarge) {
  std::string big(200000, '\0');
  // Since 7 is odd, the pattern passes through all 256 byte values, zeros and line ends included;
  // index 37 gives 259, stored as 3.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::ofstream(Path("big"), std::ios::binary) << big;
  // The temporary stream creates the file and closes it without writing.
  std::ofstream(Path("empty"), std::ios::binary);

  FileContents read = ReadRegularFile(Path("big"));
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.Text(), big);
  FileContents empty = ReadRegularFile(Path("empty"));
  EXPECT_TRUE(empty.ok()) << empty.error;
  EXPECT_TRUE(empty.bytes.empty());
}

TEST_F(FileReader, RefusesWhatIsNotAReadableRegularFileNamingTheCause) {
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char *cause;
  } cases[] = {
      {Path("folder"), "Is a directory"},
      {Path("fifo"), "is a FIFO, not a regular file"},  // and returns at once: nothing writes to it
      {Path("missing"), "No such file or directory"},
      {"", "No such file or directory"},
      {"/dev/null", "is a device, not a regular file"},
  };
  for (const Case &c : cases) {
    FileContents read = ReadRegularFile(c.path);
    EXPECT_EQ(read.error, c.cause) << c.path;
    EXPECT_TRUE(read.bytes.empty()) << c.path;
  }
}

TEST_F(FileReader, RefusesAFileItMayNotRead) {
  // Permission bits do not stop root, so the read below would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::ofstream(Path("secret")) << "x";
  fs::permissions(Path("secret"), fs::perms::none);
  EXPECT_EQ(ReadRegularFile(Path("secret")).error, "Permission denied");
}

}  // namespace
