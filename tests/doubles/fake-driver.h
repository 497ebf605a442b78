// A driver-model driver whose behaviour the test chooses: it consumes one protocol of a
// controller BY_DRIVER, may make children, and logs its Start and Stop calls.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "uefi/driver-binding.h"

namespace vesk::test {

// Protocol GUIDs with no meaning beyond the tests.
inline constexpr EFI_GUID kProtocolA = {0xA0A0A0A0, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xA1}};
inline constexpr EFI_GUID kProtocolB = {0xB0B0B0B0, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xB2}};
inline constexpr EFI_GUID kChildProtocol = {0xC0C0C0C0, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xC3}};

// The binding record comes first so that the EFIAPI callbacks find the driver from This.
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

}  // namespace vesk::test
