// vesk probe: runs the firmware probe (firmware-probe.efi) on the simulator, with the
// files scripts/firmware-run.sh puts on the firmware's disk on a file volume of its own.
// Its report is what the simulator gives for the situation the probe builds on real
// firmware; --hii-refuses makes the HII database refuse package lists with forms, as some
// firmware's does, so that a run there can be compared line by line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "host/boot/sample-platform.h"
#include "host/core/platform.h"
#include "host/devices/file-volume.h"
#include "host/devices/network-interface.h"
#include "host/dxe/dispatcher.h"
#include "host/files/file-reader.h"
#include "host/helpers/records.h"
#include "host/hii/hii-services.h"
#include "host/machine/machine.h"
#include "tools/vesk/arguments.h"
#include "tools/vesk/help-pages.h"

namespace vesk::tool {

const char kProbeHelp[] =

    "usage: vesk probe [--efi-dir DIR | --fv FILE] [--pcd-dir DIR] [--hii-refuses]\n"
    "                  [--variables FILE]\n"
    "\n"
    "Runs firmware-probe.efi of the efi folder (default: the build's efi/) on the\n"
    "simulated platform, with the four drivers of that folder and the PCD images of\n"
    "the pcd folder (default: the build's samples/pcd/) on its volume and a network\n"
    "card with a simple network protocol (address 52:54:00:56:45:4B), and prints its\n"
    "report: what scripts/firmware-run.sh compares a real-firmware run with.\n"
    "--fv FILE: the four drivers are the driver files of that volume (one `vesk fv\n"
    "build` wrote, volumes nested in it included), found by their names; the probe is\n"
    "the build's.\n"
    "--hii-refuses: the HII database refuses every new package list holding forms\n"
    "(Invalid Parameter), as U-Boot's does.\n"
    "--variables FILE: the non-volatile variables are loaded from FILE when it exists\n"
    "and saved there as they change, so that a second run is the next boot.\n";

namespace {

void PrintUsage(std::FILE *out) { std::fputs(kProbeHelp, out); }

EFI_HII_DATABASE_NEW_PACK platformNewPackageList;

// True when the list holds a forms package; the walk stops at the list's end, at a package
// too short to move on, and at the end package.
bool HoldsForms(const EFI_HII_PACKAGE_LIST_HEADER *list) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(list);
  uint32_t length = list->PackageLength;
  for (uint32_t at = sizeof *list; length >= at && length - at >= sizeof(EFI_HII_PACKAGE_HEADER);) {
    const uint8_t *package = bytes + at;
    uint32_t size = HiiPackageLength(host::ReadRecord<EFI_HII_PACKAGE_HEADER>(package));
    if (package[3] == EFI_HII_PACKAGE_FORMS) return true;
    if (package[3] == EFI_HII_PACKAGE_END || size < sizeof(EFI_HII_PACKAGE_HEADER)) return false;
    at += size;
  }
  return false;
}

// The HII database of a firmware that takes no forms: a list with a forms package is
// refused as such firmware refuses it, every other goes to the platform's database.
EFI_STATUS EFIAPI RefuseForms(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *list,
                              EFI_HANDLE driverHandle, EFI_HII_HANDLE *handle) {
  if (list != nullptr && HoldsForms(list)) return EFI_INVALID_PARAMETER;
  return platformNewPackageList(This, list, driverHandle, handle);
}

// Console output: the text as it comes, carriage returns dropped.
EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text) {
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  for (; *text != 0; ++text) {
    if (*text == '\r') continue;
    std::fputc(*text < 0x80 ? static_cast<char>(*text) : '?', stdout);
  }
  return EFI_SUCCESS;
}

// The probe's boot, in its machine: the status of a probe that came back.
// drivers: the four driver images by name when they come from a volume; empty: from
// the efi folder.
using DriverImages = std::map<std::string, std::vector<uint8_t>>;
int RunProbe(const std::string &efiDir, const std::string &pcdDir, bool hiiRefuses, const std::string &variables,
             const DriverImages &drivers);

constexpr const char *kProbeDrivers[] = {"pcd-database-driver", "platform-setup-driver", "vlan-config-driver",
                                         "health-manager-driver"};

// The PE32 images of the probe's drivers in the volume at `path` (its driver files and
// those of the volumes nested in it, by file name, the first of a name in volume order).
// False with the reason, which names the file, when the volume is refused or lacks one.
bool DriversOfVolume(const std::string &path, DriverImages *images, std::string *error) {
  host::FirmwareVolume volume;
  if (host::ReadVolumeFile(path, &volume, error) != EFI_SUCCESS) return false;
  auto collect = [images](auto &self, const host::FirmwareVolume &from) -> void {
    for (const host::FvFile &file : from.files) {
      for (const host::FirmwareVolume &inner : file.volumes) self(self, inner);
      if (file.type != EFI_FV_FILETYPE_DRIVER || images->count(host::FileDisplayName(file)) != 0) continue;
      for (const host::FvSection &section : file.sections) {
        if (section.type != EFI_SECTION_PE32) continue;
        (*images)[host::FileDisplayName(file)] = section.data;
        break;
      }
    }
  };
  collect(collect, volume);
  for (const char *driver : kProbeDrivers) {
    if (images->count(driver) == 0) {
      *error = path + ": the volume holds no driver file named " + driver;
      return false;
    }
  }
  return true;
}

}  // namespace

int RunProbeCommand(int argc, char **argv) {
  VolumeOption volume;
  std::string pcdDir = VESK_DEFAULT_SAMPLE_PCD_DIR;
  bool hiiRefuses = false;
  std::string variables;
  OptionValues values("probe");
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (volume.Take(values, argc, argv, &i, &ok)) {
    } else if (arg == "--pcd-dir") {
      ok = values.Take(argc, argv, &i, &pcdDir);
    } else if (arg == "--hii-refuses") {
      hiiRefuses = true;
    } else if (arg == "--variables") {
      ok = values.Take(argc, argv, &i, &variables);
    } else {
      std::fprintf(stderr, "vesk probe: %s\n",
                   arg.rfind('-', 0) == 0 ? UnknownOption("probe", arg).c_str()
                                          : ("unexpected argument '" + arg + "' (it takes options only)").c_str());
      return kExitUsageOrIo;
    }
    if (!ok) return kExitUsageOrIo;
  }
  if (!volume.Check("probe")) return kExitUsageOrIo;
  DriverImages drivers;
  if (std::string why; !volume.GivenVolume().empty() && !DriversOfVolume(volume.GivenVolume(), &drivers, &why)) {
    std::fprintf(stderr, "vesk probe: %s\n", why.c_str());
    return 1;
  }
  // The probe ends with a shutdown request, which ends its machine.
  host::Result<host::MachineEnd> end = host::RunMachine(
      [&](host::MachineLink &) { return RunProbe(volume.EfiDir(), pcdDir, hiiRefuses, variables, drivers); });
  if (!end) {
    std::fprintf(stderr, "vesk probe: %s\n", end.Error().message.c_str());
    return 1;
  }
  // The report is written from inside the machine: its write errors are told here, as
  // main tells those of this process's standard output.
  if (end->outputError != 0) {
    std::fprintf(stderr, "vesk: cannot write standard output: %s\n", std::strerror(end->outputError));
    return kExitUsageOrIo;
  }
  if (end->how == host::MachineEnd::How::kReset) return 0;
  if (end->how == host::MachineEnd::How::kStopped) {
    std::fprintf(stderr, "vesk probe: the probe's machine %s\n", end->Describe().c_str());
    return 1;
  }
  return end->status;
}

namespace {

int RunProbe(const std::string &efiDir, const std::string &pcdDir, bool hiiRefuses, const std::string &variables,
             const DriverImages &drivers) {
  host::Platform platform;
  if (!variables.empty()) {
    std::string cause;
    if (platform.BindVariableFile(variables, &cause) != EFI_SUCCESS) {
      std::fprintf(stderr, "vesk probe: %s: %s\n", variables.c_str(), cause.c_str());
      return 1;
    }
  }
  auto hii = host::InstallHiiServices(platform);
  if (!hii) {
    std::fprintf(stderr, "vesk probe: the platform refused the HII services\n");
    return 1;
  }
  if (hiiRefuses) {
    platformNewPackageList = hii->Database().Protocol()->NewPackageList;
    hii->Database().Protocol()->NewPackageList = RefuseForms;
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console{};
  console.OutputString = OutputString;
  platform.SystemTable()->ConOut = &console;

  host::FileVolume volume(platform);
  std::vector<uint8_t> probe;
  struct Entry {
    std::string from, to;
  };
  std::vector<Entry> entries = {{efiDir + "/firmware-probe.efi", "\\EFI\\BOOT\\BOOTX64.EFI"}};
  if (drivers.empty()) {
    for (const char *driver : kProbeDrivers)
      entries.push_back({efiDir + "/" + driver + ".efi", std::string("\\vesk\\") + driver + ".efi"});
  }
  for (const auto &[driver, image] : drivers) volume.AddFile("\\vesk\\" + driver + ".efi", image);
  for (const char *image : {"pei.bin", "pei-full.bin", "dxe.bin"}) {
    entries.push_back({pcdDir + "/" + image, std::string("\\vesk\\pcd\\") + image});
  }
  for (const Entry &entry : entries) {
    std::vector<uint8_t> bytes;
    std::string cause;
    if (!host::ReadFileBytes(entry.from, &bytes, &cause)) {
      std::fprintf(stderr, "vesk probe: %s: %s\n", entry.from.c_str(), cause.c_str());
      return 1;
    }
    if (probe.empty()) probe = bytes;
    volume.AddFile(entry.to, std::move(bytes));
  }
  if (volume.Install() != EFI_SUCCESS) {
    std::fprintf(stderr, "vesk probe: cannot install the file volume\n");
    return 1;
  }

  // The card scripts/firmware-run.sh gives qemu: an e1000 that U-Boot drives itself and
  // publishes with a simple network protocol only.
  host::NetworkInterface card(
      platform, {.mac = {0x52, 0x54, 0x00, 0x56, 0x45, 0x4B}, .layout = host::NetworkLayout::kSimpleNetworkOnly});
  if (card.Install() != EFI_SUCCESS) {
    std::fprintf(stderr, "vesk probe: cannot install the network card\n");
    return 1;
  }

  // The boot manager's load of the removable-media boot file.
  struct {
    EFI_DEVICE_PATH_PROTOCOL header;
    CHAR16 name[22];
    EFI_DEVICE_PATH_PROTOCOL end;
  } __attribute__((packed)) filePath{};
  const char *bootFile = "\\EFI\\BOOT\\BOOTX64.EFI";
  for (size_t i = 0; i < std::strlen(bootFile); ++i) filePath.name[i] = static_cast<CHAR16>(bootFile[i]);
  filePath.header = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {sizeof filePath.header + sizeof filePath.name, 0}};
  filePath.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EFI_HANDLE image = nullptr;
  EFI_STATUS status =
      platform.LoadImageFromBuffer(probe.data(), probe.size(), volume.Handle(), &filePath.header, &image);
  if (status != EFI_SUCCESS) {
    std::fprintf(stderr, "vesk probe: cannot load firmware-probe.efi (0x%llx)\n",
                 static_cast<unsigned long long>(status));
    return 1;
  }
  status = platform.StartImage(image);
  std::fprintf(stderr, "vesk probe: the probe returned without shutting down (0x%llx)\n",
               static_cast<unsigned long long>(status));
  return 1;
}

}  // namespace

}  // namespace vesk::tool
