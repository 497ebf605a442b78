// `vesk pcd build` and `vesk pcd dump` on the sample platform, through the real binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pcd-image-fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kVesk = VESK_BUILD_DIR "/bin/vesk";

struct CommandRun {
  int Status;
  std::string Output;
};

CommandRun Vesk(const std::string &arguments) {
  std::string command = "'" + kVesk + "' " + arguments + " 2>&1";
  CommandRun run{-1, {}};
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.Output.append(buffer, n);
  int status = pclose(pipe);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class PcdCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kVesk)) GTEST_SKIP() << kVesk << " is not built";
    dir_ = fs::temp_directory_path() / ("vesk-pcd-cli-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PcdCli, BuildsAndDumpsTheSamplePlatform) {
  fs::path out = dir_ / "images";
  CommandRun build = Vesk("pcd build '" + pcdtest::SampleDescriptionPath() + "' -o '" + out.string() + "'");
  ASSERT_EQ(build.Status, 0) << build.Output;
  std::vector<std::string> names;
  for (auto &e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dxe.bin", "pei-full.bin", "pei.bin", "tokens.txt"}));

  CommandRun pei = Vesk("pcd dump '" + (out / "pei.bin").string() + "' --json");
  ASSERT_EQ(pei.Status, 0) << pei.Output;
  json peiJson = json::parse(pei.Output);
  uint32_t p = peiJson["header"]["token_list_count"];
  bool mappedBase = false;
  for (auto &t : peiJson["tokens"]) {
    if (t.value("space_guid", "") == "A1AFF049-FDEB-442A-B320-13AB4CB72BBC" && t["space_number"] == 0x00030006) {
      mappedBase = t["type"] == "uint64";
    }
  }
  EXPECT_TRUE(mappedBase) << "the mapped-area base token is missing";

  CommandRun dxe = Vesk("pcd dump '" + (out / "dxe.bin").string() + "' --dxe --json --pei-count " + std::to_string(p));
  ASSERT_EQ(dxe.Status, 0) << dxe.Output;
  json dxeJson = json::parse(dxe.Output);
  // The platform setup driver writes these by number.
  for (uint32_t number : {37u, 38u, 43u, 44u, 53u}) {
    SCOPED_TRACE(number);
    ASSERT_GT(number, p);
    const json &t = dxeJson["tokens"][number - p - 1];
    EXPECT_EQ(t["number"], number);
    EXPECT_EQ(t["storage"], "plain");
    EXPECT_FALSE(t.contains("space_number"));
    EXPECT_EQ(t["size"], number == 53 ? 1 : 4);
  }

  CommandRun text = Vesk("pcd dump '" + (out / "pei-full.bin").string() + "'");
  EXPECT_EQ(text.Status, 0);
  EXPECT_NE(text.Output.find("pei-full image"), std::string::npos) << text.Output;
  EXPECT_NE(text.Output.find("SKU patch blocks"), std::string::npos);
}

TEST_F(PcdCli, RefusedDescriptionWritesNothing) {
  fs::create_directories(dir_);
  fs::path description = dir_ / "bad.toml";
  std::ofstream(description) << "[[dxe.tokens]]\nname = \"Wide\"\ntype = \"uint8\"\nvalue = 300\n";
  fs::path out = dir_ / "out";
  CommandRun build = Vesk("pcd build '" + description.string() + "' -o '" + out.string() + "'");
  EXPECT_EQ(build.Status, 2);
  EXPECT_NE(build.Output.find("dxe.tokens[0] (Wide): uint8 value 300 does not fit"), std::string::npos) << build.Output;
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(PcdCli, MalformedImageNamesTheFailedCheck) {
  fs::create_directories(dir_);
  fs::path image = dir_ / "dxe.bin";
  std::vector<char> bytes(96, 0);
  bytes[20] = 96;  // ImageSize
  bytes[40] = 90;  // the token table starts at 90 and holds two entries: past the end
  bytes[68] = 2;
  std::ofstream(image, std::ios::binary).write(bytes.data(), bytes.size());
  CommandRun dump = Vesk("pcd dump '" + image.string() + "'");
  EXPECT_EQ(dump.Status, 1);
  EXPECT_NE(dump.Output.find("token table outside the database"), std::string::npos) << dump.Output;
}

}  // namespace
