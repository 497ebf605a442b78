// The one file reader of the platform and vesk: whole regular files, and every refusal
// named by its cause.
#include "host/files/file-reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vesk::host::ReadFileBytes;
using vesk::host::ReadFileText;

class FileReader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vesk-file-reader-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string &name, const std::string &content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(FileReader, ReadsEveryByteOfARegularFile) {
  std::string content("MZ\0\x01\xff", 5);
  content += std::string(200 * 1024, 'x');  // more than one read's chunk
  std::string path = Write("image.bin", content);
  std::vector<uint8_t> bytes;
  std::string error = "untouched";
  ASSERT_TRUE(ReadFileBytes(path, &bytes, &error));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
  EXPECT_EQ(error, "untouched");

  std::string text;
  ASSERT_TRUE(ReadFileText(Write("empty.txt", ""), &text));
  EXPECT_TRUE(text.empty());
}

TEST_F(FileReader, RefusalsNameTheirCauseAndLeaveNothingBehind) {
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would hang
  struct Case {
    const char *what;
    std::string path;
    uint64_t maxSize;
    const char *cause;
  } cases[] = {
      {"missing", (dir_ / "missing").string(), vesk::host::kNoFileSizeLimit, "No such file or directory"},
      {"directory", dir_.string(), vesk::host::kNoFileSizeLimit, "Is a directory"},
      {"fifo", fifo, vesk::host::kNoFileSizeLimit, "not a regular file"},
      {"device", "/dev/zero", vesk::host::kNoFileSizeLimit, "not a regular file"},
      {"below a file", Write("plain", "x") + "/inside", vesk::host::kNoFileSizeLimit, "Not a directory"},
      {"over the limit", Write("four", "1234"), 3, "larger than 3 bytes"},
      // Its size says 0 and it holds more: the limit holds for what is read.
      {"over the limit, sized 0", "/proc/self/status", 64, "larger than 64 bytes"},
      // A read that fails partway (this process's memory at address 0).
      {"read fails", "/proc/self/mem", vesk::host::kNoFileSizeLimit, "Input/output error"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(ReadFileBytes(c.path, &bytes, &error, c.maxSize)) << c.what;
    EXPECT_EQ(error, c.cause) << c.what;
    EXPECT_TRUE(bytes.empty()) << c.what;
    std::string text = "old";
    EXPECT_FALSE(ReadFileText(c.path, &text, nullptr, c.maxSize)) << c.what;
    EXPECT_TRUE(text.empty()) << c.what;
  }
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(ReadFileBytes(Write("three", "123"), &bytes, nullptr, 3));
  // A file sized 0 is read to its end all the same.
  std::string status;
  ASSERT_TRUE(ReadFileText("/proc/self/status", &status));
  EXPECT_EQ(status.rfind("Name:", 0), 0u) << status;
}

}  // namespace
