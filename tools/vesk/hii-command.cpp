// vesk hii: the forms and strings a driver's HII package lists hold
// (tools/vesk/hii-dump.h).
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "host/files/file-reader.h"
#include "tools/vesk/arguments.h"
#include "tools/vesk/help-pages.h"
#include "tools/vesk/hii-dump.h"

namespace vesk::tool {

// Turns the command line into one input path and a HiiImageOptions, reads the whole file, and
// chooses a decoder by its first two bytes. A PE image goes to PackageListsOfImage, which returns
// the lists, the notes and the drawn screen together; anything else goes to ReadPackageListFile,
// with DrawFormOfLists called after it when a form is wanted. Option conflicts are settled before
// the file is opened. Listings and screens go to stdout and complaints to stderr, and the exit
// code tells a usage or read error from input that was refused.
const char kHiiHelp[] =
    "usage: vesk hii IMAGE.efi | PACKAGES.bin [--json] [--pcd-dir DIR]\n"
    "       vesk hii IMAGE.efi | PACKAGES.bin --screen FORM [--form-set GUID]\n"
    "                [--language CODE] [--pcd-dir DIR]\n"
    "\n"
    "Prints what a driver's HII package lists hold: each list's packages with their\n"
    "offsets, its form sets (title, classes, default stores, storages), their forms\n"
    "and statements (questions with their storage, offset and width, flags, ranges,\n"
    "options, defaults, suppress-if, gray-out-if and disable-if conditions), and the\n"
    "strings of every language. For a PE image: the list it carries as its HII\n"
    "resource, and the lists it registers when run on the sample platform (loaded,\n"
    "started, every controller connected); any other file is taken as package lists\n"
    "back to back, as ExportPackageLists writes them. The lists are decoded by the\n"
    "platform itself: a list its HII database would refuse is refused with the file\n"
    "offset and the reason.\n"
    "\n"
    "  --json          the lists as JSON\n"
    "  --screen FORM   draw the form (its id, decimal or 0x hex, or its title) as the\n"
    "                  form browser shows it, without a boot: for an image, its driver\n"
    "                  answers as it does on a boot; for package lists, nothing stands\n"
    "                  behind the storage and values read [?]\n"
    "  --form-set GUID the form set of the form, when several have one so named\n"
    "  --language CODE the platform language the screen is drawn in (en-US, fr-FR)\n"
    "  --pcd-dir DIR   the PCD hand-off of the sample platform (default: the build's\n"
    "                  samples/pcd/)\n"
    "\n"
    "exit status: 0 success; 1 a list refused, an image that does not load, start or\n"
    "register any list, a form not found; 2 a usage error or a file that cannot be\n"
    "read.\n";

// argv has to start at the first word after the command name, because the loop reads from index 0
// and skips nothing.
int RunHiiCommand(int argc, char **argv) {
  std::string path;
  bool asJson = false;
  HiiImageOptions options;
  // Set before the loop so that a --pcd-dir on the command line replaces it.
  options.pcdDir = VESK_DEFAULT_SAMPLE_PCD_DIR;
  OptionValues values("hii");
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // Stays true for arguments that take no value. Take gets &i so that it can step over the value
    // it consumes; when it reports false, the check at the foot of the loop ends the command.
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHiiHelp, stdout);
      return kExitSuccess;
    } else if (arg == "--json") {
      asJson = true;
    } else if (arg == "--screen") {
      ok = values.Take(argc, argv, &i, &options.screenForm);
    } else if (arg == "--form-set") {
      ok = values.Take(argc, argv, &i, &options.formSet);
    } else if (arg == "--language") {
      ok = values.Take(argc, argv, &i, &options.language);
    } else if (arg == "--pcd-dir") {
      ok = values.Take(argc, argv, &i, &options.pcdDir);
    } else if (arg.rfind('-', 0) == 0 && arg != "-") {
      // rfind with position 0 can match only at the start, so the test means "begins with a dash".
      // A lone "-" is let through and becomes the path.
      std::fprintf(stderr, "vesk hii: %s\n", UnknownOption("hii", arg).c_str());
      return kExitUsageOrIo;
    } else if (!path.empty()) {
      std::fprintf(stderr, "vesk hii: one file at a time ('%s' and '%s')\n", path.c_str(), arg.c_str());
      return kExitUsageOrIo;
    } else {
      path = arg;
    }
    if (!ok) return kExitUsageOrIo;
  }
  if (path.empty()) {
    std::fprintf(stderr, "vesk hii: no image or package list given\n");
    std::fputs(kHiiHelp, stderr);
    return kExitUsageOrIo;
  }
  // An empty form name counts as no --screen at all, so the two checks below then treat the run as
  // a plain listing.
  const bool drawing = !options.screenForm.empty();
  if (drawing && asJson) {
    std::fprintf(stderr, "vesk hii: --screen draws a form and --json prints the lists: give one\n");
    return kExitUsageOrIo;
  }
  if (!drawing && (!options.formSet.empty() || !options.language.empty())) {
    std::fprintf(stderr, "vesk hii: --form-set and --language choose what --screen draws, so they need --screen\n");
    return kExitUsageOrIo;
  }
  std::vector<uint8_t> bytes;
  std::string cause;
  if (!host::ReadFileBytes(path, &bytes, &cause)) {
    std::fprintf(stderr, "vesk hii: %s: %s\n", path.c_str(), cause.c_str());
    return kExitUsageOrIo;
  }
  std::vector<PackageListSource> lists;
  std::string screen;
  // The size test comes first so that a file of zero or one byte is not indexed; such a file goes
  // to the package list reader, which refuses it.
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
    // Directory and extension are cut off: "out/Setup.efi" gives "Setup". With no slash, npos + 1
    // wraps to 0 and the whole path is kept; with no dot, substr keeps the whole name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    name = name.substr(0, name.rfind('.'));
    host::Result<HiiImageResult> result = PackageListsOfImage(bytes, name, options);
    if (!result) {
      std::fprintf(stderr, "vesk hii: %s: %s\n", path.c_str(), result.Error().message.c_str());
      return kExitInvalidInput;
    }
    // Notes do not fail the run, and they go to stderr so that JSON on stdout can still be parsed.
    for (const std::string &note : result->notes)
      std::fprintf(stderr, "vesk hii: %s: %s\n", path.c_str(), note.c_str());
    lists = std::move(result->lists);
    screen = std::move(result->screen);
  } else {
    host::Result<std::vector<PackageListSource>> read = ReadPackageListFile(bytes);
    if (!read) {
      std::fprintf(stderr, "vesk hii: %s: %s\n", path.c_str(), read.Error().message.c_str());
      return kExitInvalidInput;
    }
    lists = std::move(*read);
    if (drawing) {
      // Drawn before anything is printed, so a form that cannot be drawn leaves stdout empty.
      host::Result<std::string> drawn = DrawFormOfLists(lists, options);
      if (!drawn) {
        std::fprintf(stderr, "vesk hii: %s: %s\n", path.c_str(), drawn.Error().message.c_str());
        return kExitInvalidInput;
      }
      screen = std::move(*drawn);
    }
  }
  if (drawing) {
    std::fputs(screen.c_str(), stdout);
  } else if (asJson) {
    std::printf("%s\n", HiiJson(lists).dump(2).c_str());
  } else {
    std::fputs(HiiText(lists).c_str(), stdout);
  }
  return kExitSuccess;
}

}  // namespace vesk::tool
