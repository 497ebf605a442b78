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
  std::string nul = Write("nul.keys", std::string("down\nside\0ways\n", 15));
  std::string longLine = Write("long.keys", "down\n" + std::string(1 << 20, 'z') + "\n");
  std::string longDepex = Write("long.depex", "PcdNative AND " + std::string(1 << 20, 'P') + "\n");
  std::string junkVolume = Write("efi/vesk-dxe.fv", "not a volume");
  const std::string kGuid = "11111111-2222-3333-4444-555555555555";
  const std::string image = EfiDir() + "/vlan-config-driver.efi";
  const std::string volume = EfiDir() + "/vesk-dxe.fv";
  Write("plain", "a file where a folder belongs");
  // A PEI database larger than a hand-off HOB holds.
  Write("big/pei.bin", std::string(70000, '\0'));
  Write("big/pei-full.bin", std::string(16, '\0'));
  struct Case {
    std::string arguments;
    int status;
    std::string why;
  } cases[] = {
      {"fv build -o " + Quote(Path("x.fv")), 2,
       "nothing to put in the volume: give --drivers DIR, --file GUID=IMAGE.efi or --nest GUID=VOLUME.fv"},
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
      {"boot --script " + Quote(nul), 1, "line 2: unknown key 'side\\x00ways'"},
      {"boot --script " + Quote(longLine), 1, "line 2: unknown key 'zzzz"},
      {"fv build -o " + Quote(Path("x.fv")) + " --drivers " + Quote(EfiDir()) + " --pcd-raw " +
           Quote(SamplePcdDir() + "/dxe.bin") + " --depex vlan-config-driver=" + Quote(longDepex),
       1, "line 1: 'PPPP"},
      {"boot --efi-dir " + Quote(Path("efi")), 1, junkVolume + ": not a valid firmware volume"},
      {"boot --pcd-dir " + Quote(Path("nowhere")), 2, Path("nowhere/pei.bin") + ": No such file or directory"},
      {"boot --pcd-dir " + Quote(Path("big")), 1, Path("big") + ": PCD database too large for a hand-off HOB"},
      {"boot --nvram " + Quote(Path("plain/store")), 2,
       "cannot create the variable store " + Path("plain") + ": Not a directory"},
      {"boot --boots 0", 2, "--boots needs a number from 1 to 1000, not '0'"},
      {"boot --frob", 2, "vesk boot: unknown option '--frob'"},
      {"fv build -o " + Quote(Path("x.fv")) + " --file notaguid", 2,
       "--file notaguid: expected GUID=IMAGE.efi[,raw=FILE][,name=TEXT][,depex=FILE]"},
      {"fv build -o " + Quote(Path("x.fv")) + " --file " + kGuid + "=", 2, "--file " + kGuid + "=: no image"},
      {"fv build -o " + Quote(Path("x.fv")) + " --file " + Quote(kGuid + "=" + image + ",colour=red"), 2,
       "unknown part 'colour=red'"},
      {"fv build -o", 2, "-o needs a value"},
      {"fv build -o " + Quote(Path("x.fv")) + " stray", 2, "build: unexpected argument 'stray'"},
      {"fv build -o " + Quote(Path("x.fv")) + " --drivers " + Quote(Path("nowhere")) + " --pcd-raw " +
           Quote(SamplePcdDir() + "/dxe.bin"),
       2, Path("nowhere/pcd-database-driver.efi") + ": No such file or directory"},
      {"fv build -o " + Quote(Path("efi")) + " --drivers " + Quote(EfiDir()) + " --pcd-raw " +
           Quote(SamplePcdDir() + "/dxe.bin"),
       2, Path("efi") + ": Is a directory"},
      {"fv list --frob", 2, "list: unknown option '--frob'"},
      {"fv list a.fv b.fv", 2, "list takes one volume"},
      {"fv extract a.fv f --section", 2, "--section needs a value"},
      {"fv extract --frob", 2, "extract: unknown option '--frob'"},
      {"fv extract a.fv f g", 2, "extract takes one volume and one file"},
      {"fv extract " + Quote(Path("missing.fv")) + " f -o " + Quote(Path("out")), 2,
       Path("missing.fv") + ": No such file or directory"},
      {"fv extract " + Quote(junkVolume) + " f -o " + Quote(Path("out")), 1, junkVolume + ": not a firmware volume"},
      {"fv extract " + Quote(volume) + " pcd-database-driver --section 0x10 -o " + Quote(Path("efi")), 2,
       Path("efi") + ": Is a directory"},
      {"fv frob", 2, "unknown fv command 'frob'"},
      {"fv extract " + Quote(volume) + " f -o " + Quote(Path("out")) + " --offset sideways", 2,
       "extract: --offset needs a byte offset (decimal or 0x hex)"},
      {"fv extract " + Quote(volume) + " f -o " + Quote(Path("out")) + " --offset 0x10000000", 2,
       "--offset 268435456 is past the file's"},
      {"help --frob", 2, "vesk help: "},
      {"pcd build d.toml -o a -o b", 2, "build: -o is given twice ('a' and 'b'): give it once"},
      {"frobnicate", 2, "unknown command 'frobnicate'"},
      {"", 2, "no command given"},
  };
  for (const Case &c : cases) {
    Outcome run = Vesk(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.why), std::string::npos) << c.arguments << "\n" << run.output;
    // Whatever the input, the reason is a few lines, never the input again.
    EXPECT_LT(run.output.size(), 4096u) << c.arguments;
  }
}

}  // namespace
}  // namespace vesk::test
