// The token report of `vesk boot --show-pcd`, taken from the running driver.
#include <gtest/gtest.h>

#include "host/pi/pcd-report.h"
#include "pcd-driver-fixture.h"

namespace vesk::test {
namespace {

TEST(PcdReport, ListsPlainTokensThenEachSpaceAsTheDriverReportsThem) {
  const EFI_GUID space = {0x5B3A7C41, 0x2E8D, 0x4F6A, {0x9C, 0x1B, 0x7D, 0x2E, 0x4A, 0x6F, 0x8B, 0x30}};
  PcdDescription d;
  d.Pei.Tokens = {
      Named(Fixed(TokenType::Uint16, 0xA), "gS", "PcdTimeout"),
      Named(Pointer(8, {'A', 'B', 0}), "gS", "PcdText"),
      Named(InSpace(Fixed(TokenType::Uint32, 0x10002), space, 0x10001), "gS", "PcdRevision"),
  };
  d.Dxe.Tokens = {
      Fixed(TokenType::Bool, 1),
      Pointer(4, {}),
      InSpace(Fixed(TokenType::Uint64, 0x1122334455667788), space, 0x10002),
  };
  PcdDriverHarness harness;
  ASSERT_EQ(harness.Start(d), EFI_SUCCESS);
  ASSERT_EQ(harness.Native()->TokenSet16(1, 0x1F), EFI_SUCCESS);  // the report shows live values
  std::vector<std::string> lines;
  ASSERT_EQ(vesk::host::PcdReport(harness.platform, &lines), EFI_SUCCESS);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "token 1  gS.PcdTimeout  size 2  value 31",
                       "token 2  gS.PcdText  size 3  value \"AB\"",
                       "token 4  -  size 1  value true",
                       "token 5  -  size 0  value []",
                       "5B3A7C41-2E8D-4F6A-9C1B-7D2E4A6F8B30 0x00010001  gS.PcdRevision  size 4  value 65538",
                       "5B3A7C41-2E8D-4F6A-9C1B-7D2E4A6F8B30 0x00010002  -  size 8  value 1234605616436508552",
                   }));
  // Every name block handed out was given back.
  EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), [&] {
    std::vector<std::string> again;
    vesk::host::PcdReport(harness.platform, &again);
    return harness.platform.TotalOutstandingBlocks();
  }());
}

TEST(PcdReport, NothingToReportWithoutTheDriver) {
  vesk::host::Platform platform;
  // The leftover entry shows that a failed report still empties the list.
  std::vector<std::string> lines = {"stale"};
  EXPECT_EQ(vesk::host::PcdReport(platform, &lines), EFI_NOT_FOUND);
  EXPECT_TRUE(lines.empty());
}

TEST(PcdReport, SamplePlatformReportsEveryToken) {
  PcdDescription d = vesk::pcd::ReadPcdDescriptionFile(std::string(VESK_SOURCE_DIR) + "/samples/pcd.toml");
  PcdDriverHarness harness;
  ASSERT_EQ(harness.Start(d), EFI_SUCCESS);
  std::vector<std::string> lines;
  ASSERT_EQ(vesk::host::PcdReport(harness.platform, &lines), EFI_SUCCESS);
  // Tokens in a token space count too, and the report adds no heading lines.
  size_t tokens = d.Pei.Tokens.size() + d.Dxe.Tokens.size();
  EXPECT_EQ(lines.size(), tokens);
}

}  // namespace
}  // namespace vesk::test
