/*
 * Turns the built-in help texts into what vesk knows about its own command line. HelpPages
 * supplies the texts, and Synopses parses the usage block at the head of each into commands, their
 * options and the options' values. OptionNames, SubcommandNames and BashCompletion work from that
 * parse, while ManualPage renders the page texts themselves as roff. The parse is repeated on each
 * call; what persists is the static page table. The wording and layout of a usage block are
 * therefore input to the code, and changing them changes suggestions and completion.
 */
#include "tools/vesk/help-pages.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "host/helpers/names.h"

namespace vesk::tool {

// Only the block from "usage: " to the first blank line is parsed; the "commands:" list below it
// is plain text. Here "vesk COMMAND" and "vesk --help" both belong to the command with the empty
// name, and "vesk help COMMAND" makes "help" a command.
const char kVeskHelp[] =
    "usage: vesk COMMAND [ARGUMENTS]\n"
    "       vesk help COMMAND\n"
    "       vesk --help | --version\n"
    "\n"
    "The VESK platform's firmware tool: PCD database images, firmware volumes, boots\n"
    "of the firmware volume on the simulated platform, and a workbench for any DXE\n"
    "driver (check, hii). 'vesk help COMMAND' (or 'vesk COMMAND --help') tells more of\n"
    "each command.\n"
    "\n"
    "commands:\n"
    "  boot            boot the firmware volume on the simulated platform\n"
    "  pcd build       build PCD database images from a description\n"
    "  pcd dump        decode a PCD database image\n"
    "  pcd show        print the PCD tokens of a boot, without the setup pages\n"
    "  fv build        build a firmware volume from driver images\n"
    "  fv list         show the files, sections and free space of a firmware volume\n"
    "  fv extract      write one file or section of a firmware volume\n"
    "  probe           run the firmware probe on the simulated platform\n"
    "  check           put driver images through the strict platform and report every\n"
    "                  rule they break\n"
    "  hii             print the forms and strings of a driver's HII package lists, or\n"
    "                  draw one of its forms\n"
    "  help            the help of a command; --manual prints the manual page (roff),\n"
    "                  --bash-completion the completion script\n"
    "\n"
    "exit status, for every command:\n"
    "  0    success\n"
    "  1    the input is invalid: a malformed description, image, volume, key script,\n"
    "       variable store or package list; a driver that failed to load or start, or\n"
    "       never started; a platform fault (a driver broke a rule firmware enforces),\n"
    "       or a rule vesk check found broken\n"
    "  2    a usage error, or a file that cannot be read or written (standard output\n"
    "       included; for vesk boot, also a terminal smaller than 80x25)\n"
    "  130  vesk boot ended by Ctrl-C\n";

const std::vector<HelpPage> &HelpPages() {
  // The order here is the order of the manual's sections. The page with the empty command supplies
  // SYNOPSIS and DESCRIPTION, so it stands first.
  static const std::vector<HelpPage> pages = {
      {"", kVeskHelp}, {"boot", kBootHelp},   {"pcd", kPcdHelp},     {"pcd show", kPcdShowHelp},
      {"fv", kFvHelp}, {"probe", kProbeHelp}, {"check", kCheckHelp}, {"hii", kHiiHelp}};
  return pages;
}

namespace {

// Blank lines are kept as empty strings, which ManualPage needs to find the end of the synopsis. A
// final newline adds no extra empty line.
std::vector<std::string> Lines(const char *text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Tells a literal command word from a placeholder or an option: "list" passes, while "IMAGE",
// "[ARGUMENTS]" and "--help" end the command name.
bool CommandWord(const std::string &word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }) &&
         word[0] != '-';
}

// "[--boots" -> "--boots"; "" when the token names no option.
std::string OptionIn(const std::string &token) {
  size_t at = token.find_first_not_of("[(");
  if (at == std::string::npos || token[at] != '-' || at + 1 >= token.size()) return {};
  // The name stops at the first character that is neither alphanumeric nor a hyphen, so "[--json]"
  // gives "--json".
  size_t end = at + 1;
  while (end < token.size() && (std::isalnum(static_cast<unsigned char>(token[end])) || token[end] == '-')) ++end;
  std::string name = token.substr(at, end - at);
  return name == "-" || name == "--" ? std::string() : name;
}

// "N]" -> "N", "TYPE[:N]]" -> "TYPE[:N]", "NAME=FILE]..." -> "NAME=FILE".
std::string ValueIn(std::string token) {
  // The dots go first, because in "NAME=FILE]..." they hide the bracket the loop below looks for
  // at the end.
  if (token.size() > 3 && token.compare(token.size() - 3, 3, "...") == 0) token.resize(token.size() - 3);
  // Only surplus closing brackets are dropped: "TYPE[:N]]" has one '[' and two ']', so one is
  // removed and the pair around ":N" stays.
  while (!token.empty() && token.back() == ']' &&
         std::count(token.begin(), token.end(), '[') < std::count(token.begin(), token.end(), ']')) {
    token.pop_back();
  }
  return token;
}

// The first mention of an option wins: a later one with the same name is dropped, even if it shows
// a different value.
void AddOption(CommandSynopsis &synopsis, const CommandOption &option) {
  for (const CommandOption &known : synopsis.options)
    if (known.name == option.name) return;
  synopsis.options.push_back(option);
}

// The options on one synopsis line, from `words[from]` on.
void ReadOptions(const std::vector<std::string> &words, size_t from, CommandSynopsis &synopsis) {
  for (size_t i = from; i < words.size(); ++i) {
    std::string name = OptionIn(words[i]);
    if (name.empty()) continue;
    CommandOption option{name, {}};
    // A bracket closed on the option's own token means there is no value: "[--json]" stands alone,
    // while "[--boots" followed by "N]" takes "N". The value is looked for on the same line only,
    // so a usage line must not be broken between an option and its value.
    bool closed = words[i].back() == ']' || words[i].back() == ')';
    if (!closed && i + 1 < words.size()) {
      const std::string &next = words[i + 1];
      // Words yields no empty strings, so next[0] exists. A bracket, bar or hyphen there starts
      // another alternative or option, not a value.
      if (next[0] != '[' && next[0] != '|' && next[0] != '-' && next[0] != '(') {
        option.value = ValueIn(next);
        ++i;
      }
    }
    AddOption(synopsis, option);
  }
}

}  // namespace

// Returns one entry per distinct command, in the order the pages first mention them; several usage
// lines for the same command are merged into it.
std::vector<CommandSynopsis> Synopses() {
  std::vector<CommandSynopsis> all;
  // The reference points into `all`, and a later push_back may move the elements, so it holds only
  // until the next call of find.
  auto find = [&](const std::string &command) -> CommandSynopsis & {
    for (CommandSynopsis &s : all)
      if (s.command == command) return s;
    all.push_back({command, {}});
    return all.back();
  };
  for (const HelpPage &page : HelpPages()) {
    // Reset for each page, so a continuation line can't add options to a command of the page
    // before.
    CommandSynopsis *current = nullptr;
    bool inUsage = false;
    for (const std::string &line : Lines(page.text)) {
      if (line.rfind("usage: ", 0) == 0) inUsage = true;
      if (!inUsage) continue;
      if (line.find_first_not_of(' ') == std::string::npos) break;  // the synopsis ends at a blank line
      std::vector<std::string> words = Words(line.rfind("usage: ", 0) == 0 ? line.substr(7) : line);
      size_t at = 0;
      // A line that doesn't start with "vesk" continues the previous one: `at` stays 0 and its
      // words are read as options of the current command.
      if (!words.empty() && words[0] == "vesk") {
        std::string command;
        for (at = 1; at < words.size() && CommandWord(words[at]); ++at)
          command += (command.empty() ? "" : " ") + words[at];
        current = &find(command);
      }
      if (current != nullptr) ReadOptions(words, at, *current);
    }
  }
  // Added last, so a usage line that already names --help or -h keeps its own entry and place.
  for (CommandSynopsis &s : all) {
    AddOption(s, {"--help", {}});
    AddOption(s, {"-h", {}});
  }
  return all;
}

// The command must match in full, as in "pcd show"; an unknown one gives an empty list.
std::vector<std::string> OptionNames(const std::string &command) {
  std::vector<std::string> names;
  for (const CommandSynopsis &s : Synopses())
    if (s.command == command)
      for (const CommandOption &o : s.options) names.push_back(o.name);
  return names;
}

std::string UnknownOption(const std::string &command, const std::string &option) {
  return "unknown option '" + option + "'" + host::DidYouMean(option, OptionNames(command));
}

std::vector<std::string> SubcommandNames(const std::string &command) {
  // The arguments of help are the commands themselves. The inner call passes "", so this recurses
  // only once.
  if (command == "help") return SubcommandNames("");
  std::vector<std::string> names;
  // The trailing space makes the match end at a whole word. With an empty command the prefix is
  // empty too, and the size test below then leaves out the entry with the empty name.
  const std::string prefix = command.empty() ? "" : command + " ";
  for (const CommandSynopsis &s : Synopses()) {
    if (s.command.size() <= prefix.size() || s.command.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = s.command.substr(prefix.size());
    std::string word = rest.substr(0, rest.find(' '));
    // Longer commands share their first word: "fv build" and "fv list" would both give "fv", which
    // is listed once.
    if (std::find(names.begin(), names.end(), word) == names.end()) names.push_back(word);
  }
  return names;
}

namespace {

// A line of help text as roff shows it verbatim: backslashes escaped, minus signs kept
// as minus signs (so options copy as typed), a leading dot or quote defused.
std::string RoffLine(const std::string &line) {
  std::string out;
  // roff takes a dot or quote as a request only at the start of a line, so the zero-width \& is
  // needed there alone.
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out = "\\&";
  for (char c : line) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Upper(std::string text) {
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string ManualPage() {
  std::string out;
  out += ".\\\" The help texts of vesk, as `vesk help --manual` prints them.\n";
  // VESK_VERSION is joined to its neighbours as adjacent literals, so it has to be defined as a
  // string literal.
  out += ".TH VESK 1 \"\" \"vesk " VESK_VERSION "\" \"User Commands\"\n";
  out += ".SH NAME\nvesk \\- PCD database images, firmware volumes and simulated boots of the VESK platform\n";
  for (const HelpPage &page : HelpPages()) {
    std::vector<std::string> lines = Lines(page.text);
    size_t at = 0;
    if (page.command.empty()) {
      out += ".SH SYNOPSIS\n.nf\n";
      // "usage: " and the indent below it are both seven characters wide. The min keeps a shorter
      // line from making substr throw; it becomes empty instead.
      for (; at < lines.size() && !lines[at].empty(); ++at) {
        // "usage: vesk ..." and the lines below it, without the indent of "usage: ".
        std::string line = lines[at].substr(std::min<size_t>(7, lines[at].size()));
        out += RoffLine(line) + "\n";
      }
      out += ".fi\n.SH DESCRIPTION\n";
      if (at < lines.size() && lines[at].empty()) ++at;
    } else {
      out += ".SH \"" + Upper("vesk " + page.command) + "\"\n";
    }
    // No-fill mode keeps the line breaks and aligned columns of the help text, which roff would
    // otherwise reflow.
    out += ".nf\n";
    for (; at < lines.size(); ++at) {
      out += lines[at].empty() ? std::string("\n") : RoffLine(lines[at]) + "\n";
    }
    out += ".fi\n";
  }
  out += ".SH SEE ALSO\nThe project's README.md and docs/ folder.\n";
  return out;
}

namespace {

// How bash completes the value of an option, by what the synopsis calls it.
std::string ValueCompletion(const std::string &value) {
  // The tests run in order: a value naming DIR completes directories, an all-lowercase word is
  // offered as itself, and one containing a file-like name completes files. "NAME=FILE" thus
  // completes files and "N" nothing.
  if (value.find("DIR") != std::string::npos) return "COMPREPLY=($(compgen -d -- \"$cur\"))";
  bool literal = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (literal) return "COMPREPLY=($(compgen -W '" + value + "' -- \"$cur\"))";
  static const char *const kFiles[] = {"FILE", "IMAGE", "OUT", "ENTRY", ".fv", ".toml"};
  for (const char *kind : kFiles)
    if (value.find(kind) != std::string::npos) return "COMPREPLY=($(compgen -f -- \"$cur\"))";
  return "COMPREPLY=()";  // a number, a code, a name: nothing to offer
}

std::string Joined(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

// Writes a script that works in stages, each returning once it applies: command words, then an
// option's value, then option names, then plain files. In the script, `i` is the index of the
// first word after the command recognised so far, and `command` has the same spelling as
// CommandSynopsis::command, so the case labels match.
std::string BashCompletion() {
  const std::vector<CommandSynopsis> synopses = Synopses();
  std::string out =
      "# bash completion for vesk, made from its --help texts (vesk help --bash-completion).\n"
      "_vesk() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  local command=\"\" words=\"\" i=1\n"
      "  # The command words typed so far: vesk's command, then the command's own.\n"
      "  if [ \"$COMP_CWORD\" -gt 1 ]; then\n"
      "    case \"${COMP_WORDS[1]}\" in\n";
  for (const std::string &top : SubcommandNames("")) {
    std::vector<std::string> subs = SubcommandNames(top);
    out += "      " + top + ")\n        command=" + top + "; i=2\n";
    // The words after help are its arguments, so `command` stays "help" there. For other commands
    // the names become a case pattern, "build dump" turning into "build|dump", tested only once
    // the cursor is past the second word.
    if (!subs.empty() && top != "help") {
      std::string pattern = Joined(subs);
      std::replace(pattern.begin(), pattern.end(), ' ', '|');
      out +=
          "        if [ \"$COMP_CWORD\" -gt 2 ]; then\n"
          "          case \"${COMP_WORDS[2]}\" in\n"
          "            " +
          pattern + ") command=\"" + top +
          " ${COMP_WORDS[2]}\"; i=3 ;;\n"
          "          esac\n"
          "        fi\n";
    }
    out += "        ;;\n";
  }
  // ${cur#-} strips a leading hyphen, so equality means the word isn't an option. Where `words`
  // stays empty, the script goes on to the later stages.
  out +=
      "    esac\n"
      "  fi\n"
      "  if [ \"$COMP_CWORD\" -eq \"$i\" ] && [ \"${cur#-}\" = \"$cur\" ]; then\n"
      "    case \"$command\" in\n";
  out += "      \"\") words=\"" + Joined(SubcommandNames("")) + "\" ;;\n";
  for (const std::string &top : SubcommandNames("")) {
    std::vector<std::string> subs = SubcommandNames(top);
    if (!subs.empty()) out += "      " + top + ") words=\"" + Joined(subs) + "\" ;;\n";
  }
  out +=
      "    esac\n"
      "    if [ -n \"$words\" ]; then\n"
      "      COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "      return\n"
      "    fi\n"
      "  fi\n"
      "  # The value of an option.\n"
      "  case \"$command $prev\" in\n";
  for (const CommandSynopsis &s : synopses) {
    for (const CommandOption &o : s.options) {
      // An option without a value gets no case, so the word after it is completed like any other
      // argument.
      if (o.value.empty()) continue;
      out += "    \"" + s.command + " " + o.name + "\") " + ValueCompletion(o.value) + "; return ;;\n";
    }
  }
  out +=
      "  esac\n"
      "  if [ \"${cur#-}\" != \"$cur\" ]; then\n"
      "    case \"$command\" in\n";
  for (const CommandSynopsis &s : synopses) {
    std::vector<std::string> names;
    for (const CommandOption &o : s.options) names.push_back(o.name);
    out += "      \"" + s.command + "\") COMPREPLY=($(compgen -W \"" + Joined(names) + "\" -- \"$cur\")) ;;\n";
  }
  // Reached by a word no earlier stage handled. With -o filenames, bash treats the results as file
  // names, adding a slash to directories and quoting special characters.
  out +=
      "    esac\n"
      "    return\n"
      "  fi\n"
      "  COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "}\n"
      "complete -o filenames -F _vesk vesk\n";
  return out;
}

}  // namespace vesk::tool
