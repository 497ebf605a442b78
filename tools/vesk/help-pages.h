// The help texts of vesk and what is made from them: the options a command takes (for
// "did you mean" and bash completion), the manual page and the completion script. Each
// command's --help text is written once, in its command file; everything here reads it.
#pragma once

#include <string>
#include <vector>

namespace vesk::tool {

// The --help texts, each defined in its command's file.
extern const char kVeskHelp[];
extern const char kBootHelp[];
extern const char kPcdHelp[];
extern const char kPcdShowHelp[];
extern const char kFvHelp[];
extern const char kProbeHelp[];
extern const char kCheckHelp[];
extern const char kHiiHelp[];

struct HelpPage {
  std::string command;  // "" for vesk itself, else "boot", "pcd", "pcd show", ...
  const char *text;
};
// Every page, vesk's own first, in the order the manual shows them.
const std::vector<HelpPage> &HelpPages();

struct CommandOption {
  std::string name;   // "--script", "-o"
  std::string value;  // what it takes as the synopsis names it ("FILE", "DIR", "N"); "" for none
};
// A command as the synopsis lines of the help texts give it ("usage: vesk pcd dump IMAGE
// [--pei | --dxe] ..."): its words and its options (--help and -h included).
struct CommandSynopsis {
  std::string command;  // "boot", "pcd dump", "" for vesk itself
  std::vector<CommandOption> options;
};
std::vector<CommandSynopsis> Synopses();

// The option names of one command ("pcd dump"), for "did you mean".
std::vector<std::string> OptionNames(const std::string &command);
// "unknown option '--scirpt'; did you mean '--script'?" for an option `command` lacks.
std::string UnknownOption(const std::string &command, const std::string &option);
// The words that may follow `command` ("" for vesk itself: boot, pcd, fv, probe, help).
std::vector<std::string> SubcommandNames(const std::string &command);

// The manual page vesk(1), in roff, and a bash completion script, from the texts above.
std::string ManualPage();
std::string BashCompletion();

}  // namespace vesk::tool
