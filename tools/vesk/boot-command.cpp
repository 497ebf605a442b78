// vesk boot: boots the sample platform on the simulator.
//
// The drivers are started from the DXE firmware volume in its order, pcd-database-driver
// first (the platform setup driver locates the PCD protocol at its own entry without
// waiting). For each driver one line tells its name, the entry point's status and the
// protocols the entry installed.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "host/names.h"
#include "host/platform.h"
#include "host/sample-platform.h"

namespace vesk::tool {

namespace {

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vesk boot [--efi-dir DIR] [--pcd-dir DIR]\n"
               "\n"
               "Boots the sample platform: the PCD hand-off of DIR (default: the build's\n"
               "samples/pcd/, from `vesk pcd build samples/pcd.toml`) in the HOB list, and\n"
               "the firmware volume vesk-dxe.fv of the efi folder (default: the build's efi/),\n"
               "whose drivers are started in volume order. Prints, for each driver, its entry\n"
               "status and the protocols it installed.\n");
}

}  // namespace

int RunBootCommand(int argc, char **argv) {
  std::string efiDir = VESK_DEFAULT_EFI_DIR;
  std::string pcdDir = VESK_DEFAULT_SAMPLE_PCD_DIR;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--efi-dir") == 0 && i + 1 < argc) {
      efiDir = argv[++i];
      continue;
    }
    if (std::strcmp(argv[i], "--pcd-dir") == 0 && i + 1 < argc) {
      pcdDir = argv[++i];
      continue;
    }
    std::fprintf(stderr, "vesk boot: unknown argument '%s'\n", argv[i]);
    PrintUsage(stderr);
    return 2;
  }

  host::Platform platform;
  host::SamplePlatform sample(platform);
  std::string error;
  if (sample.Prepare({efiDir + "/vesk-dxe.fv", pcdDir}, &error) != EFI_SUCCESS) {
    std::fprintf(stderr, "vesk boot: %s\n", error.c_str());
    return 2;
  }
  bool allStarted = true;
  for (const auto &driver : sample.DispatchDrivers()) {
    if (driver.loadStatus != EFI_SUCCESS) {
      std::printf("%-24s load failed: %s\n", driver.name.c_str(), host::StatusName(driver.loadStatus).c_str());
      allStarted = false;
      continue;
    }
    std::string installed;
    for (const auto &name : driver.installed) installed += (installed.empty() ? "" : ", ") + name;
    if (installed.empty()) installed = "none";
    std::printf("%-24s %-18s installed: %s\n", driver.name.c_str(), host::StatusName(driver.entryStatus).c_str(),
                installed.c_str());
    if (driver.entryStatus != EFI_SUCCESS) allStarted = false;
  }
  return allStarted ? 0 : 1;
}

}  // namespace vesk::tool
