// Shared pieces for the platform tests: protocol GUIDs with no meaning beyond the tests,
// a configurable driver-model driver, device path builders and a hand-made PE32+ image.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/core/platform.h"

namespace vesk::test {

inline constexpr EFI_GUID kProtocolA = {0xA0A0A0A0, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xA1}};
inline constexpr EFI_GUID kProtocolB = {0xB0B0B0B0, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xB2}};
inline constexpr EFI_GUID kChildProtocol = {0xC0C0C0C0, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xC3}};

// A driver binding whose behaviour the test chooses. The binding record comes first so
// that the EFIAPI callbacks find the driver from `This`.
struct FakeDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding;
  std::string name;
  EFI_GUID consumes = kProtocolA;  // opened BY_DRIVER on the controller
  int childrenToCreate = 0;        // bus driver: children made by Start, each with kChildProtocol
  bool stubborn = false;           // Stop(0) reports success but keeps its open
  bool keepsChildren = false;      // Stop(n) reports success but destroys no child
  EFI_STATUS startStatus = EFI_SUCCESS;
  std::vector<std::string> *log = nullptr;                 // "name.Start", "name.Stop(n)"
  std::map<EFI_HANDLE, std::vector<EFI_HANDLE>> children;  // per controller
  EFI_HANDLE handle = nullptr;
  int childInterface = 0;

  FakeDriver(std::string driverName, UINT32 version, std::vector<std::string> *calls);
  // Installs the binding on a new handle (its image and binding handle).
  void Install(vesk::host::Platform &platform);
};
static_assert(offsetof(FakeDriver, binding) == 0, "binding record first");

// Device path of one vendor hardware node carrying `tag`, then the end node.
std::vector<uint8_t> VendorPath(uint8_t tag);
// Concatenates whole paths: every end node except the last is dropped.
std::vector<uint8_t> JoinPaths(const std::vector<std::vector<uint8_t>> &paths);
inline EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

// A minimal PE32+ boot-service driver whose entry point allocates 16 bytes of pool
// (and leaks them) and returns AllocatePool's status; with `failing`, an entry point that
// returns EFI_UNSUPPORTED instead.
std::vector<uint8_t> BuildAllocatingPe(bool failing = false);

}  // namespace vesk::test
