// vesk pcd build | dump | show
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "host/boot/boot-flow.h"
#include "host/boot/screen-console.h"
#include "host/files/file-reader.h"
#include "host/helpers/names.h"
#include "tools/vesk/arguments.h"
#include "tools/vesk/help-pages.h"
#include "tools/vesk/pcd-description.h"
#include "tools/vesk/pcd-image-builder.h"
#include "tools/vesk/pcd-image-dump.h"
#include "tools/vesk/pcd-report-json.h"

namespace vesk::tool {

const char kPcdHelp[] =
    "usage: vesk pcd build DESCRIPTION.toml -o DIRECTORY\n"
    "       vesk pcd dump IMAGE [--pei | --dxe] [--pei-count N] [--json]\n"
    "       vesk pcd show [--efi-dir DIR | --fv FILE] [--pcd-dir DIR] [--nvram FILE]\n"
    "                     [--json]\n"
    "\n"
    "build  writes DIRECTORY/pei.bin (the live PEI database of the first hand-off HOB),\n"
    "       pei-full.bin (PEI database and SKU patch blocks, the second HOB), dxe.bin (the\n"
    "       driver's raw section) and tokens.txt (every token's number, name and kind).\n"
    "dump   decodes an image: --pei for pei.bin or pei-full.bin, --dxe for dxe.bin (the\n"
    "       default unless the file name starts with \"pei\"). --pei-count gives the number\n"
    "       of PEI tokens, which DXE token numbers follow (else taken from the GUID map).\n"
    "show   boots the sample platform without its setup pages and prints the PCD tokens\n"
    "       as the running driver reports them ('vesk pcd show --help' tells more).\n"
    "\n"
    "exit status: 0 success, 1 the input is invalid, 2 a usage error or a file that\n"
    "cannot be read or written.\n";

const char kPcdShowHelp[] =
    "usage: vesk pcd show [--efi-dir DIR | --fv FILE] [--pcd-dir DIR] [--nvram FILE]\n"
    "                     [--json]\n"
    "\n"
    "Boots the sample platform as `vesk boot` does, without the setup pages, and\n"
    "prints the PCD tokens as the running PCD driver reports them (what `vesk boot\n"
    "--show-pcd` prints at the end of a boot). The drivers come from vesk-dxe.fv of\n"
    "the efi folder (default: the build's efi/), or from the volume --fv FILE (one\n"
    "`vesk fv build` wrote, volumes nested in it included).\n"
    "\n"
    "exit status: 0 success, 1 a driver failed or an input is invalid, 2 a usage\n"
    "error or a file that cannot be read or written.\n";

namespace {

const char *const kUsage = kPcdHelp;

// A null problem means help was asked for, so the text goes to stdout with the success status.
// Otherwise the problem and the text go to stderr with the usage status. Returning the status lets
// callers end with a single return Usage(...).
int Usage(const char *problem) {
  if (problem != nullptr) std::fprintf(stderr, "vesk pcd: %s\n", problem);
  std::fputs(kUsage, problem != nullptr ? stderr : stdout);
  return problem != nullptr ? kExitUsageOrIo : kExitSuccess;
}

int RunBuild(int argc, char **argv) {
  std::string description;
  std::string directory;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-o" || arg == "--output") {
      if (i + 1 >= argc) return Usage("-o needs a directory");
      if (!directory.empty())
        return Usage(
            ("build: -o is given twice ('" + directory + "' and '" + argv[i + 1] + "'): give it once").c_str());
      directory = argv[++i];
      if (directory == "-")
        return Usage("build: -o names the folder of the four images; standard output cannot hold them");
    } else if (arg == "--help" || arg == "-h") {
      return Usage(nullptr);
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(("build: " + UnknownOption("pcd build", arg)).c_str());
    } else if (description.empty()) {
      description = arg;
    } else {
      return Usage("build takes one description");
    }
  }
  if (description.empty() || directory.empty()) return Usage("build needs a description and -o DIRECTORY");

  pcd::PcdBuildOutput output;
  try {
    output = pcd::BuildPcdImages(pcd::ReadPcdDescriptionFile(description));
  } catch (const pcd::InputFileError &e) {
    std::fprintf(stderr, "vesk pcd build: %s\n", e.what());
    return kExitUsageOrIo;
  } catch (const pcd::DescriptionError &e) {
    std::fprintf(stderr, "vesk pcd build: %s\n", e.what());
    return kExitInvalidInput;
  }
  std::string error = pcd::WritePcdBuildOutput(output, directory);
  if (!error.empty()) {
    std::fprintf(stderr, "vesk pcd build: %s\n", error.c_str());
    return kExitUsageOrIo;
  }
  return kExitSuccess;
}

int RunDump(int argc, char **argv) {
  std::string path;
  std::optional<pcd::DumpKind> kind;
  std::optional<uint32_t> peiCount;
  bool asJson = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--pei" || arg == "--dxe") {
      pcd::DumpKind asked = arg == "--pei" ? pcd::DumpKind::Pei : pcd::DumpKind::Dxe;
      if (kind && *kind != asked) return Usage("dump: --pei and --dxe contradict each other: give one");
      kind = asked;
    } else if (arg == "--json") {
      asJson = true;
    } else if (arg == "--pei-count") {
      if (i + 1 >= argc) return Usage("--pei-count needs a number");
      char *end = nullptr;
      unsigned long n = std::strtoul(argv[++i], &end, 0);
      if (end == argv[i] || *end != 0 || n > 0xFFFF) return Usage("--pei-count takes 0 to 65535");
      peiCount = static_cast<uint32_t>(n);
    } else if (arg == "--help" || arg == "-h") {
      return Usage(nullptr);
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(("dump: " + UnknownOption("pcd dump", arg)).c_str());
    } else if (path.empty()) {
      path = arg;
    } else {
      return Usage("dump takes one image");
    }
  }
  if (path.empty()) return Usage("dump needs an image");
  // How the image is read, and why: told with a malformed image, whose fault may be only
  // that it was read as the other kind.
  std::string readAs;
  if (kind) {
    readAs = *kind == pcd::DumpKind::Pei ? "read as a PEI image (--pei)" : "read as a DXE image (--dxe)";
  } else {
    std::string file = std::filesystem::path(path).filename().string();
    kind = file.rfind("pei", 0) == 0 ? pcd::DumpKind::Pei : pcd::DumpKind::Dxe;
    readAs = *kind == pcd::DumpKind::Pei
                 ? "read as a PEI image, as its name starts with \"pei\": give --dxe if it is a DXE image"
                 : "read as a DXE image, as its name does not start with \"pei\": give --pei if it is a PEI image";
  }

  std::vector<uint8_t> image;
  std::string cause;
  if (!host::ReadFileBytes(path, &image, &cause)) {
    std::fprintf(stderr, "vesk pcd dump: %s: %s\n", path.c_str(), cause.c_str());
    return kExitUsageOrIo;
  }
  pcd::DumpResult dump = pcd::DumpPcdImage(image, *kind, peiCount);
  if (asJson) {
    std::printf("%s\n", dump.Json.dump(2).c_str());
  } else if (dump.Valid) {
    std::fputs(pcd::FormatPcdDump(dump.Json).c_str(), stdout);
  }
  if (!dump.Valid) {
    std::fprintf(stderr, "vesk pcd dump: %s: malformed %s; %s\n", path.c_str(), dump.Error.c_str(), readAs.c_str());
    return kExitInvalidInput;
  }
  return kExitSuccess;
}

void PrintPcdShowUsage(std::FILE *out) { std::fputs(kPcdShowHelp, out); }

// Lets a boot run with nobody at the keyboard: screens are dropped and a key request is answered
// at once with kEnd. Notes are held back so that RunShow can print them if the boot fails.
class QuietConsole : public host::Console {
 public:
  void Show(const host::Screen &) override {}
  host::Key ReadKey() override { return {host::Key::kEnd, 0}; }
  void Note(const std::string &line) override { notes.push_back(line); }
  std::vector<std::string> notes;
};

int RunShow(int argc, char **argv) {
  host::BootOptions options;
  VolumeOption volume;
  options.files.pcdDir = VESK_DEFAULT_SAMPLE_PCD_DIR;
  bool asJson = false;
  OptionValues values("pcd show");
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      PrintPcdShowUsage(stdout);
      return kExitSuccess;
    } else if (volume.Take(values, argc, argv, &i, &ok)) {
    } else if (arg == "--pcd-dir") {
      ok = values.Take(argc, argv, &i, &options.files.pcdDir);
    } else if (arg == "--nvram") {
      ok = values.Take(argc, argv, &i, &options.nvramPath);
    } else if (arg == "--json") {
      asJson = true;
    } else {
      std::fprintf(stderr, "vesk pcd show: %s\n",
                   arg.rfind('-', 0) == 0 ? UnknownOption("pcd show", arg).c_str()
                                          : ("unexpected argument '" + arg + "' (it takes options only)").c_str());
      return kExitUsageOrIo;
    }
    if (!ok) return kExitUsageOrIo;
  }
  if (!volume.Check("pcd show")) return kExitUsageOrIo;
  options.files.volume = volume.VolumePath();
  options.showPcd = true;
  std::vector<host::PcdReportEntry> report;
  bool reported = false;
  options.pcdReport = [&](int, const std::vector<host::PcdReportEntry> &entries) {
    report = entries;
    reported = true;
  };
  QuietConsole console;
  host::BootFlow flow(options, console);
  std::vector<host::BootStep> steps;
  for (auto &step : host::BootFlow::StandardSteps())
    if (step.name != "front page") steps.push_back(std::move(step));
  flow.SetSteps(std::move(steps));
  std::string error;
  int status = flow.Run(&error);
  if (status != kExitSuccess) {
    for (const auto &line : console.notes) std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (!error.empty() && status != kExitSuccess && !reported) {
    std::fprintf(stderr, "vesk pcd show: %s\n", error.c_str());
    return status;
  }
  if (reported && report.empty()) {
    std::fprintf(stderr, "vesk pcd show: no PCD protocols were installed\n");
    return kExitInvalidInput;
  }
  if (asJson) {
    std::printf("%s\n", nlohmann::json{{"tokens", PcdReportJson(report)}}.dump(2).c_str());
  } else {
    for (const auto &entry : report) std::printf("%s\n", host::PcdReportLine(entry).c_str());
  }
  return status;
}

}  // namespace

int RunPcdCommand(int argc, char **argv) {
  if (argc < 1) return Usage("expected build, dump or show");
  std::string sub = argv[0];
  if (sub == "build") return RunBuild(argc - 1, argv + 1);
  if (sub == "dump") return RunDump(argc - 1, argv + 1);
  if (sub == "show") return RunShow(argc - 1, argv + 1);
  if (sub == "--help" || sub == "-h" || sub == "help") return Usage(nullptr);
  return Usage(("unknown pcd command '" + sub + "'" + host::DidYouMean(sub, SubcommandNames("pcd"))).c_str());
}

}  // namespace vesk::tool
