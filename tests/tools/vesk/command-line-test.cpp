// What vesk does with what it cannot write, with arguments that contradict each other or
// are misspelt, and with "-o -".
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vesk-cli-fixture.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

using CommandLine = VeskCli;

std::string Content(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Standard output is flushed and checked as vesk ends: a command whose output did not
// reach it fails with status 2 and says so, whatever it printed.
TEST_F(CommandLine, StandardOutputThatCannotBeWrittenFailsTheCommand) {
  const std::string volume = Quote(EfiDir() + "/vesk-dxe.fv");
  for (const std::string &arguments : {
           "pcd dump " + Quote(SamplePcdDir() + "/dxe.bin"),
           "pcd dump --json " + Quote(SamplePcdDir() + "/pei.bin"),
           "fv list --json " + volume,
           "fv extract " + volume + " vlan-config-driver --section PE32 -o -",
           std::string("pcd show --json"),
           std::string("boot"),
           std::string("probe"),  // its report is written from inside its machine
           std::string("--help"),
           std::string("boot --help"),
       }) {
    Outcome full = VeskStderr(arguments, "/dev/full");
    EXPECT_EQ(full.status, 2) << arguments << "\n" << full.output;
    EXPECT_NE(full.output.find("vesk: cannot write standard output"), std::string::npos) << arguments << "\n"
                                                                                         << full.output;
    Outcome fine = VeskStderr(arguments, "/dev/null");
    EXPECT_EQ(fine.status, 0) << arguments << "\n" << fine.output;
  }
}

// A save of the variable store that fails in the middle of a boot fails the SetVariable
// that made it (the page says so), is named on standard error, and the run ends with 2;
// the file keeps what it held. Root writes into read-only folders, so the save is made to
// fail another way root cannot get round: a store whose name leaves no room for the
// temporary name beside it (".tmp-PID" past the 255 bytes a file name may have).
TEST_F(CommandLine, AVariableStoreSaveThatFailsIsNamedWithStatus2) {
  ASSERT_EQ(Vesk("boot --nvram " + Quote(Path("made.bin"))).status, 0);
  const std::string store = Path(std::string(250, 's'));
  fs::rename(Path("made.bin"), store);
  const std::string before = Content(store);
  ASSERT_FALSE(before.empty());
  // The resolution one step on, then Enter on the save entry below it.
  const std::string keys = Write("save.keys", "enter\nright\ndown\nenter\nesc\ntype y\n");
  Outcome run = Vesk("boot --script " + Quote(keys) + " --nvram " + Quote(store));
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("Saving MainFormState failed: Device Error"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("vesk boot: the variable store was not saved: " + store + ": File name too long"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(Content(store), before);

  // The same store and keys with a name that fits: saved, status 0.
  const std::string fits = Path("fits.bin");
  fs::copy_file(store, fits);
  Outcome saved = Vesk("boot --script " + Quote(keys) + " --nvram " + Quote(fits));
  EXPECT_EQ(saved.status, 0) << saved.output;
  EXPECT_NE(Content(fits), before);
}

// Arguments that contradict each other, and inputs that cannot be used, are refused before
// anything reaches standard output.
TEST_F(CommandLine, ContradictionsAndBadInputsAreRefusedBeforeAnyOutput) {
  const std::string image = Quote(SamplePcdDir() + "/dxe.bin");
  const std::string volume = Quote(EfiDir() + "/vesk-dxe.fv");
  Write("junk/vesk-dxe.fv", "not a volume");
  struct Case {
    std::string arguments;
    int status;
    std::string why;
  } cases[] = {
      {"pcd dump --pei --dxe " + image, 2, "--pei and --dxe contradict each other"},
      {"pcd dump --dxe --pei " + image, 2, "--pei and --dxe contradict each other"},
      {"boot --script a.keys --script b.keys", 2, "--script is given twice ('a.keys' and 'b.keys')"},
      {"boot --nvram a --nvram b", 2, "--nvram is given twice"},
      {"pcd show --efi-dir a --efi-dir b", 2, "--efi-dir is given twice"},
      {"pcd build " + Quote(SampleDescription()) + " -o -", 2, "standard output cannot hold them"},
      {"fv extract " + volume + " vlan-config-driver -o a -o b", 2, "-o is given twice ('a' and 'b')"},
      {"boot --pcd-dir " + Quote(Path("nowhere")), 2, Path("nowhere/pei.bin") + ": No such file or directory"},
      {"boot --efi-dir " + Quote(Path("junk")), 1, "not a valid firmware volume"},
      {"boot --nvram " + Quote(Path("junk/vesk-dxe.fv")), 1, "junk/vesk-dxe.fv: file too short"},
  };
  for (const Case &c : cases) {
    Outcome run = Vesk(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.why), std::string::npos) << c.arguments << "\n" << run.output;
    EXPECT_EQ(VeskStdout(c.arguments).output, "") << c.arguments;
  }
}

// "-o -" writes standard output, the same bytes -o FILE writes; no file named "-" appears.
TEST_F(CommandLine, DashAsOutputIsStandardOutput) {
  const std::string volume = Quote(EfiDir() + "/vesk-dxe.fv");
  ASSERT_EQ(Vesk("fv extract " + volume + " vlan-config-driver --section PE32 -o " + Quote(Path("vlan.efi"))).status,
            0);
  Outcome piped = VeskStdout("fv extract " + volume + " vlan-config-driver --section PE32 -o -");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.output, Content(Path("vlan.efi")));
  EXPECT_FALSE(fs::exists("-"));
}

// Misspelt commands, options and protocol names get the nearest known word; a word near
// nothing gets none.
TEST_F(CommandLine, MisspeltWordsGetASuggestion) {
  const std::string misspelt = Write("misspelt.depex", "PcdNative AND HiiDatabse\n");
  const std::string file =
      "5E9C0B6A-2F4D-4C1E-9B7A-3D8F1E2C4A61=" + EfiDir() + "/vlan-config-driver.efi,depex=" + misspelt;
  struct Case {
    std::string arguments;
    std::string said;
  } cases[] = {
      {"bot", "unknown command 'bot'; did you mean 'boot'?"},
      {"pcd dmup", "unknown pcd command 'dmup'; did you mean 'dump'?"},
      {"fv lsit", "unknown fv command 'lsit'; did you mean 'list'?"},
      {"boot --scirpt x", "unknown option '--scirpt'; did you mean '--script'?"},
      {"pcd show --jsno", "unknown option '--jsno'; did you mean '--json'?"},
      {"pcd dump --pie x", "unknown option '--pie'; did you mean '--pei'?"},
      {"fv list --jsn x", "unknown option '--jsn'; did you mean '--json'?"},
      {"probe --hii-refuse", "unknown option '--hii-refuse'; did you mean '--hii-refuses'?"},
      {"--verison", "unknown option '--verison'; did you mean '--version'?"},
      {"fv build -o " + Quote(Path("x.fv")) + " --file " + Quote(file),
       "'HiiDatabse' is neither a protocol name nor a GUID; did you mean 'HiiDatabase'?"},
  };
  for (const Case &c : cases) {
    Outcome run = Vesk(c.arguments);
    EXPECT_NE(run.status, 0) << c.arguments;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << c.arguments << "\n" << run.output;
  }
  Outcome far = Vesk("frobnicate");
  EXPECT_EQ(far.status, 2);
  EXPECT_EQ(far.output.find("did you mean"), std::string::npos) << far.output;
}

// A PEI image whose name does not say so is read as the DXE image: the refusal says how
// it was read and why, and what to give instead; a header check names the value it read.
TEST_F(CommandLine, APcdImageReadAsTheWrongKindSaysHowItWasRead) {
  fs::copy_file(SamplePcdDir() + "/pei.bin", Path("platform-pcd.bin"));
  Outcome guessed = Vesk("pcd dump " + Quote(Path("platform-pcd.bin")));
  EXPECT_EQ(guessed.status, 1) << guessed.output;
  EXPECT_NE(guessed.output.find("malformed SKU patch blocks"), std::string::npos) << guessed.output;
  EXPECT_NE(guessed.output.find("read as a DXE image, as its name does not start with \"pei\": give --pei if it is "
                                "a PEI image"),
            std::string::npos)
      << guessed.output;
  EXPECT_EQ(Vesk("pcd dump --pei " + Quote(Path("platform-pcd.bin"))).status, 0);

  Write("pei-short.bin", std::string(40, '\0'));
  Outcome shortHeader = Vesk("pcd dump " + Quote(Path("pei-short.bin")));
  EXPECT_EQ(shortHeader.status, 1);
  EXPECT_NE(shortHeader.output.find("header truncated (fewer than 80 bytes) (bytes available 0x28); read as a PEI "
                                    "image, as its name starts with \"pei\": give --dxe if it is a DXE image"),
            std::string::npos)
      << shortHeader.output;
  Outcome told = Vesk("pcd dump --dxe " + Quote(Path("pei-short.bin")));
  EXPECT_NE(told.output.find("(bytes available 0x28); read as a DXE image (--dxe)"), std::string::npos) << told.output;
}

}  // namespace
}  // namespace vesk::test
