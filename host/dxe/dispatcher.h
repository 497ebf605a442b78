// The DXE dispatcher: starts the driver files of a firmware volume in the order their
// dependency expressions and the volume's a priori file allow.
//
// 1. The drivers the a priori file names, in its order; their expressions are not read.
// 2. Passes over the drivers not yet started, in volume order. Each pass evaluates every
//    remaining expression against the handle database as the pass finds it, then starts
//    the drivers found ready, in volume order. Passes repeat until one starts nothing.
//    A driver whose expression is BEFORE or AFTER a file starts just before or just after
//    that file's driver does; one with SOR only once it was scheduled on request.
// 3. A driver file without a DXE_DEPEX section is ready once every architectural
//    protocol is installed.
// Drivers never started are reported with what they still wait for; a malformed
// expression is refused with its reason and its driver never starts.
//
// The DXE driver files are those of type DRIVER and COMBINED_PEIM_DRIVER.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/pi/firmware-volume.h"
#include "uefi/base.h"

namespace vesk::host {

struct DriverDispatchResult {
  std::string name;  // the file's user-interface name, else its GUID
  EFI_GUID fileName{};
  EFI_HANDLE image = nullptr;
  // Meaningful once dispatched: the load, and when it succeeded the entry point.
  EFI_STATUS loadStatus = EFI_NOT_STARTED;
  EFI_STATUS entryStatus = EFI_NOT_STARTED;
  std::vector<std::string> installed;  // protocols the entry installed, in order

  bool dispatched = false;  // false: never handed to the loader (see notStarted)
  bool apriori = false;     // started because the a priori file names it
  // For a driver never dispatched: why, in a sentence ("waits for PcdNative, HiiString",
  // "dependency expression refused: at byte 3: ..."), and the protocols it waits for.
  std::string notStarted;
  std::vector<EFI_GUID> waitingFor;
};

// The architectural protocols the simulator counts (uefi/pi-dependency.h): those of the
// services its own runtime services table provides — variables (read and write), reset,
// the real-time clock and the monotonic counter. InstallArchitecturalProtocols puts them
// on the platform handle with null interfaces, as their producers would.
const std::vector<EFI_GUID> &ArchitecturalProtocols();
EFI_STATUS InstallArchitecturalProtocols(Platform &platform);
void UninstallArchitecturalProtocols(Platform &platform);

struct DispatchOptions {
  std::vector<EFI_GUID> architecturalProtocols = ArchitecturalProtocols();
  // Files whose SOR expressions count as scheduled from the start.
  std::vector<EFI_GUID> scheduled;
};

// Loads one driver file as an image of the platform; the dispatcher then starts it
// (StartImage) and records what its entry point installed.
using DriverLoader = std::function<EFI_STATUS(const FvFile &file, EFI_HANDLE *image)>;

struct DispatchReport {
  // Started drivers in the order they started, then the others in volume order.
  std::vector<DriverDispatchResult> drivers;
  // What was wrong with the a priori file, one line each (empty when all was well).
  std::vector<std::string> notes;
};

DispatchReport DispatchVolume(Platform &platform, const FirmwareVolume &volume, const DriverLoader &load,
                              const DispatchOptions &options = {});

// The a priori file's list, when `file` is one (named EFI_APRIORI_GUID). False with a
// reason when it is malformed: not FREEFORM, no RAW section, or a list that is not a
// whole number of GUIDs.
bool ReadAprioriFile(const FvFile &file, std::vector<EFI_GUID> *names, std::string *reason);

// The user-interface name of a file, or its GUID text when it has none.
std::string FileDisplayName(const FvFile &file);

}  // namespace vesk::host
