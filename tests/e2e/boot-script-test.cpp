// vesk boot driven by a key script on the real images: the front page, a setup page,
// a reset that starts the next boot from the same variable store, and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "uefi/runtime-services.h"
#include "vesk-run-fixture.h"

namespace {

using vesk::e2e::VeskRun;

VeskRun Vesk(const std::string &arguments) { return vesk::e2e::VeskBoot(arguments); }

std::string TempPath(const std::string &name) { return vesk::e2e::TempPath("vesk-boot-", name); }

void Write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(BootScript, FrontPageSetupPageAndResetIntoASecondBoot) {
  std::string script = TempPath("tour.keys");
  std::string nvram = TempPath("nvram.bin");
  std::remove(nvram.c_str());
  Write(script,
        "# open the first setup page, move past the resolution question and the commit\n"
        "# action, go back, then reset from the front page\n"
        "enter\n"
        "down\n"
        "down\n"
        "esc\n"
        "reset\n");
  VeskRun run = Vesk("--script " + script + " --nvram " + nvram + " --boots 2");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Front Page"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("> VESK Platform Configuration"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("  Reset"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("VESK Settings"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("> Discard Changes and Exit"), std::string::npos) << run.output;
  // The reset ends boot 1; boot 2 dispatches the drivers again and ends with the script.
  EXPECT_NE(run.output.find("Reset (warm) requested: boot 1 ends"), std::string::npos) << run.output;
  EXPECT_EQ(Count(run.output, "pcd-database-driver"), 2u) << run.output;
  EXPECT_LT(run.output.find("pcd-database-driver"), run.output.find("vlan-config-driver"));
  // The variable store was created.
  EXPECT_TRUE(std::ifstream(nvram).good());
  std::remove(script.c_str());
  std::remove(nvram.c_str());
}

TEST(BootScript, TheFrontPagesLanguageEntryChangesPlatformLangForTheNextBootToo) {
  std::string script = TempPath("language.keys");
  std::string nvram = TempPath("language-nvram.bin");
  std::remove(nvram.c_str());
  // Down to "Reset" (the last entry), up to the language entry, choose the next language,
  // then reset into boot 2, which ends with the script.
  Write(script, "down\ndown\ndown\ndown\ndown\ndown\ndown\ndown\ndown\ndown\nup\nenter\nreset\n");
  VeskRun run = Vesk("--script " + script + " --nvram " + nvram + " --boots 2");
  EXPECT_EQ(run.status, 0) << run.output;
  const size_t second = run.output.find("Reset (warm) requested: boot 1 ends");
  ASSERT_NE(second, std::string::npos) << run.output;
  EXPECT_NE(run.output.find("> Language: English"), std::string::npos) << run.output;
  EXPECT_LT(run.output.find("Language: Fran\u00e7ais"), second) << run.output;
  EXPECT_NE(run.output.find("Language: Fran\u00e7ais", second), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Language: English", second), std::string::npos) << run.output;

  std::remove(script.c_str());
  std::remove(nvram.c_str());
}

TEST(BootScript, BadScriptOrVariableStoreIsRefusedNamingTheFile) {
  std::string script = TempPath("bad.keys");
  Write(script, "down\nsideways\n");
  VeskRun bad = Vesk("--script " + script);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find(script + ": line 2: unknown key 'sideways'"), std::string::npos) << bad.output;

  VeskRun missing = Vesk("--script " + TempPath("missing.keys"));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.output.find("missing.keys: cannot read the script"), std::string::npos) << missing.output;

  // A damaged store is named and left exactly as it was.
  std::string nvram = TempPath("damaged.bin");
  Write(nvram, "not a variable store");
  Write(script, "esc\n");
  VeskRun damaged = Vesk("--script " + script + " --nvram " + nvram);
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.output.find(nvram), std::string::npos) << damaged.output;
  std::ifstream in(nvram);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "not a variable store");
  std::remove(script.c_str());
  std::remove(nvram.c_str());
}

// The platform language comes from the command line, and the nvram file keeps it for
// the next run, with the matching Lang beside it.
TEST(BootScript, LanguageOptionSetsThePlatformLanguageAndNvramKeepsIt) {
  std::string script = TempPath("lang.keys");
  std::string nvram = TempPath("lang-nvram.bin");
  std::remove(nvram.c_str());
  Write(script, "esc\n");
  VeskRun run = Vesk("--script " + script + " --nvram " + nvram + " --language fr-FR");
  EXPECT_EQ(run.status, 0) << run.output;
  {
    vesk::host::Platform reader;
    ASSERT_EQ(reader.LoadVariables(nvram), EFI_SUCCESS);
    EXPECT_EQ(reader.PlatformLanguage(), "fr-FR");
    std::vector<uint8_t> lang;
    ASSERT_TRUE(reader.FetchVariable(u"Lang", EFI_GLOBAL_VARIABLE_GUID, &lang));
    EXPECT_EQ(std::string(lang.begin(), lang.end()), std::string("fra", 4));
  }
  // A later run without the option keeps the stored choice.
  VeskRun again = Vesk("--script " + script + " --nvram " + nvram);
  EXPECT_EQ(again.status, 0) << again.output;
  {
    vesk::host::Platform reader;
    ASSERT_EQ(reader.LoadVariables(nvram), EFI_SUCCESS);
    EXPECT_EQ(reader.PlatformLanguage(), "fr-FR");
  }
  VeskRun unknown = Vesk("--script " + script + " --language de-DE");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("--language de-DE: the platform offers en-US, fr-FR"), std::string::npos)
      << unknown.output;
  std::remove(script.c_str());
  std::remove(nvram.c_str());
}

}  // namespace
