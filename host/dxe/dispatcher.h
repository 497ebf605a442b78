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
// The DXE driver files are those of type DRIVER and COMBINED_PEIM_DRIVER. A file of type
// FIRMWARE_VOLUME_IMAGE is dispatched as a driver is (by the a priori file, or once its
// DXE_DEPEX expression holds; without one at once, since it runs no code): dispatching
// it opens each volume its FIRMWARE_VOLUME_IMAGE sections hold as a volume of its own
// (DispatchOptions::openVolume), whose a priori file's drivers then start, in its order,
// and whose other driver files join the passes.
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

  bool dispatched = false;      // false: never handed to the loader (see notStarted)
  bool apriori = false;         // started because the a priori file names it
  EFI_HANDLE volume = nullptr;  // the handle of the volume the file lies in
  // A FIRMWARE_VOLUME_IMAGE file: once dispatched, loadStatus says how opening its
  // volumes went (the last refusal, when one was refused), `volumes` are the handles of
  // those that opened, `files` how many files they hold, and `notOpened` why each of the
  // others did not, in section order.
  bool volumeImage = false;
  std::vector<EFI_HANDLE> volumes;
  size_t files = 0;
  std::vector<EFI_STATUS> notOpened;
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

// Loads one driver file, of the volume on handle `volume`, as an image of the platform;
// the dispatcher then starts it (StartImage) and records what its entry point installed.
using DriverLoader = std::function<EFI_STATUS(const FvFile &file, EFI_HANDLE volume, EFI_HANDLE *image)>;
// Makes `volume`, which a FIRMWARE_VOLUME_IMAGE section of `file` (of the volume on
// handle `parent`) holds, a volume of its own: a handle with the firmware-volume
// protocol and a device path, returned in *handle.
using VolumeOpener =
    std::function<EFI_STATUS(const FirmwareVolume &volume, const FvFile &file, EFI_HANDLE parent, EFI_HANDLE *handle)>;

struct DispatchOptions {
  std::vector<EFI_GUID> architecturalProtocols = ArchitecturalProtocols();
  // Files whose SOR expressions count as scheduled from the start.
  std::vector<EFI_GUID> scheduled;
  EFI_HANDLE volumeHandle = nullptr;  // the dispatched volume's handle, handed to the loader
  // Null: a FIRMWARE_VOLUME_IMAGE file is reported, never opened.
  VolumeOpener openVolume;
};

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
