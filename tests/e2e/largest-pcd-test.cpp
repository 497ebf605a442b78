// The largest PCD database the builder makes, end to end: a description of 65,535 tokens
// built with `vesk pcd build`, put into a firmware volume with `vesk fv build`, and booted
// with `vesk boot --show-pcd`: the real driver image validates it, starts, and the report
// reads every token back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vesk-run-fixture.h"

namespace {

using vesk::e2e::Vesk;
using vesk::e2e::VeskRun;

constexpr int kTokens = 65535;
constexpr int kGuidTokens = 4096;  // the last ones, reachable by GUID

// Named tokens in one space: uint32 values i * 3, every 16th a text pointer "T<i>"; the
// last kGuidTokens are also reachable by GUID (number i + 1). Their tables alone pass
// 1 MiB, so the items lie beyond offsets a token entry cannot encode.
std::string LargestDescription() {
  std::ostringstream toml;
  toml << "[guids]\ngVeskLargeTokenSpaceGuid = \"6B3A7C41-2E8D-4F6A-9C1B-7D2E4A6F8B34\"\n\n[dxe]\n";
  for (int i = 0; i < kTokens; ++i) {
    toml << "\n[[dxe.tokens]]\nname = \"PcdToken" << i << "\"\nspace = \"gVeskLargeTokenSpaceGuid\"\n";
    if (i >= kTokens - kGuidTokens) toml << "number = " << i + 1 << "\n";
    if (i % 16 == 15) {
      toml << "type = \"pointer\"\nvalue = \"T" << i << "\"\n";
    } else {
      toml << "type = \"uint32\"\nvalue = " << i * 3 << "\n";
    }
  }
  return toml.str();
}

TEST(LargestPcdDatabase, BootsAndReportsEveryToken) {
  namespace fs = std::filesystem;
  fs::path dir = vesk::e2e::TempPath("vesk-largest-pcd-", "");
  fs::create_directories(dir / "efi");
  { std::ofstream(dir / "pcd.toml") << LargestDescription(); }
  std::string build = std::string(VESK_BUILD_DIR);
  VeskRun built = Vesk("pcd build " + (dir / "pcd.toml").string() + " -o " + (dir / "pcd").string());
  ASSERT_EQ(built.status, 0) << built.output;

  std::string depex;
  for (const char *driver : {"pcd-database", "platform-setup", "vlan-config", "health-manager"}) {
    depex += std::string(" --depex ") + driver + "-driver=" + VESK_SOURCE_DIR + "/" + driver + "/" + driver + ".depex";
  }
  VeskRun volume = Vesk("fv build -o " + (dir / "efi/vesk-dxe.fv").string() + " --drivers " + build +
                        "/efi --pcd-raw " + (dir / "pcd/dxe.bin").string() + depex + " --apriori pcd-database-driver");
  ASSERT_EQ(volume.status, 0) << volume.output;

  { std::ofstream(dir / "exit.keys") << "esc\n"; }
  VeskRun boot = Vesk("boot --efi-dir " + (dir / "efi").string() + " --pcd-dir " + (dir / "pcd").string() +
                      " --show-pcd --script " + (dir / "exit.keys").string());
  ASSERT_EQ(boot.status, 0) << boot.output.substr(0, 2000);
  EXPECT_NE(boot.output.find("pcd-database-driver      Success"), std::string::npos) << boot.output.substr(0, 2000);

  // Every token once in the report, the first, a pointer and the last with their values.
  std::istringstream lines(boot.output);
  int reported = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("  gVeskLargeTokenSpaceGuid.PcdToken") != std::string::npos) ++reported;
  }
  EXPECT_EQ(reported, kTokens);
  for (const std::string &line : {
           std::string("token 1  gVeskLargeTokenSpaceGuid.PcdToken0  size 4  value 0\n"),
           std::string("token 16  gVeskLargeTokenSpaceGuid.PcdToken15  size 4  value \"T15\"\n"),
           std::string("token 61439  gVeskLargeTokenSpaceGuid.PcdToken61438  size 4  value 184314\n"),
           std::string(
               "6B3A7C41-2E8D-4F6A-9C1B-7D2E4A6F8B34 0x0000FFFF  gVeskLargeTokenSpaceGuid.PcdToken65534  size 4  "
               "value 196602\n"),
       }) {
    EXPECT_NE(boot.output.find(line), std::string::npos) << line;
  }
  fs::remove_all(dir);
}

}  // namespace
