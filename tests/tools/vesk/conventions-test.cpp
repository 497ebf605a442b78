// What every vesk command shares: one exit-status scheme, help, the version, and a reason
// with every refusal.
#include "vesk-cli-fixture.h"

namespace vesk::test {
namespace {

using Conventions = VeskCli;

TEST_F(Conventions, HelpVersionAndTheExitStatusScheme) {
  Outcome help = Vesk("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("1    the input is invalid"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("2    a usage error, or a file that cannot be read or written"), std::string::npos);

  Outcome version = Vesk("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output.rfind("vesk ", 0), 0u) << version.output;

  Outcome helpBoot = Vesk("help boot");
  EXPECT_EQ(helpBoot.status, 0);
  EXPECT_EQ(helpBoot.output, Vesk("boot --help").output);
  EXPECT_NE(helpBoot.output.find("usage: vesk boot"), std::string::npos) << helpBoot.output;
  EXPECT_EQ(Vesk("help fv").output, Vesk("fv --help").output);
  EXPECT_EQ(Vesk("help pcd show").output, Vesk("pcd show --help").output);
}

TEST_F(Conventions, EveryRefusalSaysWhy) {
  std::string bad = Write("bad.keys", "sideways\n");
  std::string junkVolume = Write("efi/vesk-dxe.fv", "not a volume");
  Write("plain", "a file where a folder belongs");
  // A PEI database larger than a hand-off HOB holds.
  Write("big/pei.bin", std::string(70000, '\0'));
  Write("big/pei-full.bin", std::string(16, '\0'));
  struct Case {
    std::string arguments;
    int status;
    std::string why;
  } cases[] = {
      {"fv build -o " + Quote(Path("x.fv")), 2, "nothing to put in the volume: give --drivers DIR or --file"},
      {"fv build --drivers " + Quote(EfiDir()), 2, "build needs -o OUT.fv"},
      {"fv build -o " + Quote(Path("x.fv")) + " --pcd-raw x", 2,
       "--pcd-raw gives the PCD driver's section, so it needs --drivers"},
      {"fv list", 2, "list needs a volume file"},
      {"fv", 2, "expected build, list or extract"},
      {"pcd", 2, "expected build, dump or show"},
      {"pcd frob", 2, "unknown pcd command 'frob'"},
      {"pcd build", 2, "build needs a description and -o DIRECTORY"},
      {"pcd build a.toml b.toml", 2, "build takes one description"},
      {"pcd build --frob", 2, "unknown option '--frob'"},
      {"pcd dump", 2, "dump needs an image"},
      {"pcd dump a.bin b.bin", 2, "dump takes one image"},
      {"pcd dump --frob", 2, "unknown option '--frob'"},
      {"pcd show --efi-dir", 2, "--efi-dir needs a value"},
      {"pcd show --frob", 2, "unknown option '--frob'"},
      {"pcd show --efi-dir " + Quote(Path("efi")), 1, junkVolume + ": not a valid firmware volume"},
      {"pcd dump " + Quote(Path("missing.bin")), 2, "missing.bin: No such file or directory"},
      {"boot --boots", 2, "--boots needs a value"},
      {"boot --json", 2, "--json formats the PCD report, so it needs --show-pcd"},
      {"boot --script " + Quote(bad), 1, "line 1: unknown key 'sideways'"},
      {"boot --efi-dir " + Quote(Path("efi")), 1, junkVolume + ": not a valid firmware volume"},
      {"boot --pcd-dir " + Quote(Path("nowhere")), 2, Path("nowhere/pei.bin") + ": No such file or directory"},
      {"boot --pcd-dir " + Quote(Path("big")), 1, Path("big") + ": PCD database too large for a hand-off HOB"},
      {"boot --nvram " + Quote(Path("plain/store")), 2,
       "cannot create the variable store " + Path("plain") + ": Not a directory"},
      {"frobnicate", 2, "unknown command 'frobnicate'"},
      {"", 2, "no command given"},
  };
  for (const Case &c : cases) {
    Outcome run = Vesk(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.why), std::string::npos) << c.arguments << "\n" << run.output;
  }
}

}  // namespace
}  // namespace vesk::test
