// The help texts and what is made of them: the manual page and the bash completion the
// build writes and cmake --install installs, and the README telling what --help tells.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "vesk-cli-fixture.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

using HelpPages = VeskCli;

std::string Content(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every option a help text names, as written ("--nvram").
std::set<std::string> OptionsIn(const std::string &help) {
  std::set<std::string> options;
  static const std::regex option("(^|[ \\[|(])(--[a-z][a-z0-9-]*)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
    options.insert((*it)[2].str());
  return options;
}

// The words bash offers for the command line `line` (the last word being completed).
std::string Completions(const std::string &script, const std::string &line) {
  std::string command = "bash -c " + Quote("source " + Quote(script) + "; COMP_WORDS=(" + line +
                                           "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                                           "_vesk; for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done");
  FILE *pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  pclose(pipe);
  return out;
}

TEST_F(HelpPages, TheManualPageHoldsEveryHelpTextAndIsInstalled) {
  const std::string built = std::string(VESK_BUILD_DIR) + "/share/man/man1/vesk.1";
  Outcome manual = VeskStdout("help --manual");
  ASSERT_EQ(manual.status, 0);
  EXPECT_EQ(Content(built), manual.output);
  EXPECT_NE(manual.output.find("\n.TH VESK 1 "), std::string::npos);
  for (const char *page : {"--help", "boot --help", "pcd --help", "pcd show --help", "fv --help", "probe --help"}) {
    Outcome help = VeskStdout(page);
    ASSERT_EQ(help.status, 0) << page;
    // Each line of the help is in the manual as it stands, minus signs kept as \-.
    std::string line = help.output.substr(0, help.output.find('\n'));
    if (line.rfind("usage: ", 0) == 0 && std::string(page) == "--help") line = line.substr(7);
    EXPECT_NE(manual.output.find(std::regex_replace(line, std::regex("-"), "\\-")), std::string::npos)
        << page << ": " << line;
    for (const std::string &option : OptionsIn(help.output)) {
      EXPECT_NE(manual.output.find(std::regex_replace(option, std::regex("-"), "\\-")), std::string::npos)
          << page << ": " << option;
    }
  }

  const std::string prefix = Path("prefix");
  std::string install = std::string(VESK_CMAKE_COMMAND) + " --install " + Quote(VESK_BUILD_DIR) + " --prefix " +
                        Quote(prefix) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  EXPECT_EQ(Content(prefix + "/share/man/man1/vesk.1"), manual.output);
  EXPECT_EQ(Content(prefix + "/share/bash-completion/completions/vesk"), VeskStdout("help --bash-completion").output);
  EXPECT_TRUE(fs::exists(prefix + "/bin/vesk"));
}

TEST_F(HelpPages, BashCompletesTheCommandsAndOptionsOfTheHelpTexts) {
  const std::string script = std::string(VESK_BUILD_DIR) + "/share/bash-completion/completions/vesk";
  ASSERT_TRUE(fs::exists(script));
  Write("efi-a/x", "");
  Write("efi-file", "");
  struct Case {
    std::string line;
    std::string offered;
  } cases[] = {
      {"vesk b", "boot\n"},
      {"vesk p", "pcd\nprobe\n"},
      {"vesk fv l", "list\n"},
      {"vesk help f", "fv\n"},
      {"vesk pcd dump --p", "--pei\n--pei-count\n"},
      {"vesk boot --scr", "--script\n"},
      {"vesk pcd dump --pei-count ''", ""},
      {"vesk fv build --compress ''", "lzma\n"},
      {"vesk boot --boots ''", ""},
      {"vesk boot --efi-dir " + Quote(Path("efi")), Path("efi-a") + "\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(Completions(script, c.line), c.offered) << c.line;
  // Every option boot's help names is offered after "vesk boot --".
  std::string all = Completions(script, "vesk boot --");
  for (const std::string &option : OptionsIn(VeskStdout("boot --help").output))
    EXPECT_NE(all.find(option + "\n"), std::string::npos) << option << "\n" << all;
}

// What the README tells of vesk agrees with its help: the exit statuses, the dispatch, and
// the built-in tour of a run without keys.
TEST_F(HelpPages, TheReadmeAndTheHelpAgree) {
  const std::string readme = Content(std::string(VESK_SOURCE_DIR) + "/README.md");
  const std::string help = VeskStdout("--help").output;
  const std::string boot = VeskStdout("boot --help").output;
  for (const char *both : {"never started", "platform fault", "130"}) {
    EXPECT_NE(help.find(both), std::string::npos) << both;
    EXPECT_NE(readme.find(both), std::string::npos) << both;
  }
  EXPECT_NE(boot.find("dispatched"), std::string::npos) << boot;
  EXPECT_EQ(boot.find("volume order"), std::string::npos) << boot;
  EXPECT_NE(boot.find("built-in tour"), std::string::npos) << boot;
  EXPECT_NE(readme.find("built-in tour"), std::string::npos);
  EXPECT_NE(readme.find("```mermaid"), std::string::npos);
}

}  // namespace
}  // namespace vesk::test
