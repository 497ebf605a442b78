// vesk check: puts driver images through the strict platform and reports every rule
// they break (tools/vesk/driver-check.h).
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "tools/vesk/arguments.h"
#include "tools/vesk/driver-check.h"
#include "tools/vesk/help-pages.h"

namespace vesk::tool {

// Printed on standard output for --help and on standard error when no image was given. The steps
// and exit statuses named here are carried out in RunCheckCommand and driver-check.cpp and have to
// be kept in step with them by hand.
const char kCheckHelp[] =
    "usage: vesk check IMAGE... [--json] [--pcd-dir DIR]\n"
    "\n"
    "Puts each DXE driver image through the strict simulated platform, alone on the\n"
    "sample platform and its devices (display, two network interfaces, the\n"
    "driver-health devices): it is loaded, started, every controller is connected,\n"
    "each form set it publishes is opened once in the form browser (FORM_OPEN,\n"
    "RETRIEVE, then left), the controllers it took are disconnected, and it is\n"
    "unloaded where it has an unload handler. Every rule broken is named with the\n"
    "service, the level or address, and what the rule says: every platform fault\n"
    "(task priority, pool use, protocols, events or tables left pointing into the\n"
    "image), pool the image still owns once it is gone, a failed entry point, Stop\n"
    "or unload. The file itself is read for its size, subsystem, sections (none\n"
    "writable and executable), imports (none), base relocations and, with\n"
    "llvm-objdump, SSE, MMX and x87 instructions in its code.\n"
    "\n"
    "An IMAGE may be a firmware volume (one `vesk fv build` wrote): each DXE driver\n"
    "file of it, and of the volumes its FIRMWARE_VOLUME_IMAGE files hold, is checked,\n"
    "loaded from its volume as dispatch loads it (a driver that reads its own\n"
    "sections, as the PCD database does, needs that). The report\n"
    "says which checks could not be made: an image that did not load or start, a\n"
    "binding that took no controller of the sample platform (a device it does not\n"
    "model), an image without an unload handler, llvm-objdump not installed.\n"
    "\n"
    "The image's code runs natively, in a process fenced in before it starts: no\n"
    "program started, no network, no file created, written or removed, no other\n"
    "process signalled or traced (such calls fail with EPERM).\n"
    "\n"
    "  --json        the reports as JSON on standard output\n"
    "  --pcd-dir DIR the PCD hand-off in the HOB list (default: the build's\n"
    "                samples/pcd/)\n"
    "\n"
    "exit status: 0 no rule broken; 1 a rule broken (an image that does not load or\n"
    "start included); 2 a usage error, or a file that cannot be read.\n";

// Collects the images first and checks them afterwards, so options may stand before, between or
// after the images and hold for all of them. A wrong option ends the command before any image is
// run.
int RunCheckCommand(int argc, char **argv) {
  std::vector<std::string> images;
  bool asJson = false;
  CheckOptions options;
  options.pcdDir = VESK_DEFAULT_SAMPLE_PCD_DIR;
  OptionValues values("check");
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kCheckHelp, stdout);
      return kExitSuccess;
    } else if (arg == "--json") {
      asJson = true;
    } else if (arg == "--pcd-dir") {
      // Take moves `i` onto the value and the loop's ++i then steps past it: in "--pcd-dir d
      // a.efi", `i` goes from 0 to 1 in Take and to 2 for the image.
      if (!values.Take(argc, argv, &i, &options.pcdDir)) return kExitUsageOrIo;
    } else if (arg.rfind('-', 0) == 0 && arg != "-") {
      std::fprintf(stderr, "vesk check: %s\n", UnknownOption("check", arg).c_str());
      return kExitUsageOrIo;
    } else {
      // Images keep the order of the command line, and so do their reports. A lone "-" also lands
      // here, since the branch above lets it pass.
      images.push_back(arg);
    }
  }
  if (images.empty()) {
    std::fprintf(stderr, "vesk check: no image given\n");
    std::fputs(kCheckHelp, stderr);
    return kExitUsageOrIo;
  }
  // Looked up once for the whole run. An empty result does not stop the check: the instruction
  // scan is then listed as not checked.
  options.objdump = FindObjdump();
  // Only ever moves up from 0 to 1 to 2. With a corrupt volume, a missing file and then a broken
  // rule, it goes to 1, to 2, and stays at 2.
  int status = kExitSuccess;
  nlohmann::json all = nlohmann::json::array();
  for (const std::string &path : images) {
    host::Result<std::vector<CheckReport>> reports = CheckFile(path, options);
    if (!reports) {
      std::fprintf(stderr, "vesk check: %s\n", reports.Error().message.c_str());
      // A volume that cannot be walked is invalid input; a file that cannot be read is
      // an I/O error, and that status stays.
      if (reports.Status() != EFI_VOLUME_CORRUPTED) {
        status = kExitUsageOrIo;
      } else if (status != kExitUsageOrIo) {
        status = kExitInvalidInput;
      }
      // One input that fails does not end the run; the other images are still checked. The failed
      // one is named on standard error and has no entry in the JSON.
      continue;
    }
    for (const CheckReport &report : *reports) {
      // The test for success keeps a broken rule from lowering a status of 2 that an earlier file
      // set.
      if (!report.broken.empty() && status == kExitSuccess) status = kExitInvalidInput;
      if (asJson) {
        all.push_back(CheckReportJson(report));
      } else {
        // Text reports are printed as each input is finished, while JSON reports are gathered,
        // because they have to form one document.
        std::fputs(CheckReportText(report).c_str(), stdout);
      }
    }
  }
  // "ok" follows the exit status and not just the listed reports, so it is false as well when an
  // input could not be read and is missing from "images".
  if (asJson) std::printf("%s\n", nlohmann::json{{"images", all}, {"ok", status == kExitSuccess}}.dump(2).c_str());
  return status;
}

}  // namespace vesk::tool
