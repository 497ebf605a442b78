// vesk fv build refuses, with the reason, every volume its own reader or the loader
// would refuse, and writes nothing then.
#include <filesystem>

#include "vesk-cli-fixture.h"

namespace vesk::clitest {
namespace {

namespace fs = std::filesystem;

using FvBuild = VeskCli;

const char kPcdDriverFile[] = "80CF7257-87AB-47F9-A3FE-D50B76D89541";
const char kOtherFile[] = "11111111-2222-3333-4444-555555555555";

TEST_F(FvBuild, RefusesWhatTheReaderOrLoaderWouldRefuse) {
  const std::string image = EfiDir() + "/vlan-config-driver.efi";
  const std::string junk = Write("junk.efi", "MZ but nothing of a PE image");
  const std::string out = Path("out.fv");
  struct Case {
    const char *what;
    std::string arguments;
    std::string reason;
  } cases[] = {
      {"the same GUID twice",
       "--file " + Quote(std::string(kOtherFile) + "=" + image) + " --file " +
           Quote(std::string(kOtherFile) + "=" + image + ",name=again"),
       "11111111-2222-3333-4444-555555555555 (again): the file name is already used by vlan-config-driver"},
      {"a file named as the PCD driver's",
       "--drivers " + Quote(EfiDir()) + " --file " + Quote(std::string(kPcdDriverFile) + "=" + image),
       "80CF7257-87AB-47F9-A3FE-D50B76D89541 (vlan-config-driver): the file name is already used by "
       "pcd-database-driver"},
      {"bytes that are no PE image", "--file " + Quote(std::string(kOtherFile) + "=" + junk),
       "(junk): the image is not a well-formed PE32+ file"},
  };
  for (const Case &c : cases) {
    Outcome run = Vesk("fv build -o " + Quote(out) + " " + c.arguments);
    EXPECT_EQ(run.status, 1) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
}

TEST_F(FvBuild, WritesAVolumeTheLoaderAccepts) {
  const std::string out = Path("out.fv");
  Outcome build = Vesk("fv build -o " + Quote(out) + " --drivers " + Quote(EfiDir()) + " --pcd-raw " +
                   Quote(SamplePcdDir() + "/dxe.bin") + " --file " +
                   Quote(std::string(kOtherFile) + "=" + EfiDir() + "/vlan-config-driver.efi,name=extra"));
  ASSERT_EQ(build.status, 0) << build.output;
  Outcome list = Vesk("fv list " + Quote(out));
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("the loader accepts this volume"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("DXE_DRIVER  extra"), std::string::npos) << list.output;
}

}  // namespace
}  // namespace vesk::clitest
