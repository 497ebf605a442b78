// vesk boot: boots the firmware images on a fresh simulated platform.
//
// Images are loaded and started in dispatch order, pcd-database-driver first (the
// platform setup driver locates the PCD protocol at its own entry without waiting).
// For each image one line tells its name, the entry point's status and the protocols
// the entry installed.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "host/names.h"
#include "host/platform.h"

namespace vesk::tool {

namespace {

constexpr const char *kDispatchOrder[] = {
    "pcd-database-driver",
    "platform-setup-driver",
    "vlan-config-driver",
    "health-manager-driver",
};

struct InstalledProtocol {
  EFI_HANDLE handle;
  std::string name;
  bool operator<(const InstalledProtocol &o) const {
    return handle != o.handle ? handle < o.handle : name < o.name;
  }
};

// Every (handle, protocol) pair, handles in creation order and protocols in the order
// they were installed, so the report lists them as the driver installed them.
std::vector<InstalledProtocol> Snapshot(host::Platform &platform) {
  std::vector<InstalledProtocol> all;
  for (EFI_HANDLE handle : platform.Handles()) {
    EFI_GUID **guids = nullptr;
    UINTN count = 0;
    if (platform.BootServices()->ProtocolsPerHandle(handle, &guids, &count) != EFI_SUCCESS) continue;
    for (UINTN i = 0; i < count; ++i) all.push_back({handle, host::ProtocolName(*guids[i])});
    platform.BootServices()->FreePool(guids);
  }
  return all;
}

bool ReadFile(const std::string &path, std::vector<uint8_t> *bytes, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open file";
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "read error";
    return false;
  }
  return true;
}

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vesk boot [--efi-dir DIR]\n"
               "\n"
               "Boots the driver images of DIR (default: the build's efi/ folder) on a fresh\n"
               "simulated platform and prints, for each image, its entry status and the\n"
               "protocols it installed.\n");
}

}  // namespace

int RunBootCommand(int argc, char **argv) {
  std::string efiDir = VESK_DEFAULT_EFI_DIR;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--efi-dir") == 0 && i + 1 < argc) {
      efiDir = argv[++i];
      continue;
    }
    std::fprintf(stderr, "vesk boot: unknown argument '%s'\n", argv[i]);
    PrintUsage(stderr);
    return 2;
  }

  host::Platform platform;
  bool allStarted = true;
  for (const char *name : kDispatchOrder) {
    std::string path = efiDir + "/" + name + ".efi";
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadFile(path, &bytes, &error)) {
      std::fprintf(stderr, "vesk boot: %s: %s\n", path.c_str(), error.c_str());
      return 2;
    }
    EFI_HANDLE image = nullptr;
    EFI_STATUS status = platform.LoadImageFromBuffer(bytes.data(), bytes.size(), nullptr, nullptr, &image);
    if (status != EFI_SUCCESS) {
      std::printf("%-24s load failed: %s\n", name, host::StatusName(status).c_str());
      allStarted = false;
      continue;
    }
    auto snapshot = Snapshot(platform);
    std::set<InstalledProtocol> before(snapshot.begin(), snapshot.end());
    status = platform.StartImage(image);
    auto after = Snapshot(platform);
    std::string installed;
    for (const auto &entry : after) {
      if (before.count(entry) != 0) continue;
      if (!installed.empty()) installed += ", ";
      installed += entry.name;
    }
    if (installed.empty()) installed = "none";
    std::printf("%-24s %-18s installed: %s\n", name, host::StatusName(status).c_str(), installed.c_str());
    if (status != EFI_SUCCESS) allStarted = false;
  }
  return allStarted ? 0 : 1;
}

}  // namespace vesk::tool
