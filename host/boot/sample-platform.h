// The sample VESK platform as the simulated PEI phase leaves it for DXE: HII services, a
// read-only variable service, the mapped area, seven drivers reporting their health (one
// healthy, one for each way of being unhealthy), two network interfaces with their VLAN
// services, a HOB list carrying the PCD hand-off, the architectural protocols of the
// services the simulator itself provides, and the DXE firmware volume on a handle of its
// own. Dispatch then loads and starts the drivers of the volume as a DXE dispatcher does
// (host/dxe/dispatcher.h): the a priori file's first, then each once its dependency
// expression holds; a volume inside a FIRMWARE_VOLUME_IMAGE file becomes a volume on a
// handle of its own, and its drivers are dispatched with the others.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/devices/driver-health.h"
#include "host/devices/graphics-output.h"
#include "host/devices/network-interface.h"
#include "host/devices/read-only-variable.h"
#include "host/dxe/dispatcher.h"
#include "host/hii/hii-services.h"
#include "host/pi/firmware-volume.h"
#include "host/pi/hob-builder.h"
#include "host/pi/mapped-area.h"

namespace vesk::host {

struct SamplePlatformFiles {
  std::string volume;  // the DXE firmware volume (vesk-dxe.fv); empty: no volume
  std::string pcdDir;  // pei.bin and pei-full.bin of `vesk pcd build`; empty: no PCD hand-off
};

// Reads and walks the DXE firmware volume file at `path` as the platform takes it. On
// failure `error` names the file and what is wrong with it (EFI_NOT_FOUND: it cannot be
// read; EFI_VOLUME_CORRUPTED: the loader refuses it, for the first problem the walk met).
EFI_STATUS ReadVolumeFile(const std::string &path, FirmwareVolume *out, std::string *error);

class SamplePlatform {
 public:
  explicit SamplePlatform(Platform &platform);
  // Uninstalls what Prepare installed, before the platform goes.
  ~SamplePlatform();
  SamplePlatform(const SamplePlatform &) = delete;
  SamplePlatform &operator=(const SamplePlatform &) = delete;

  // Reads the files and sets the platform up. On failure `error` names the file and
  // what is wrong with it, and the status tells the kind (EFI_NOT_FOUND: missing file,
  // EFI_VOLUME_CORRUPTED: malformed content).
  EFI_STATUS Prepare(const SamplePlatformFiles &files, std::string *error);

  // Dispatches the volume's drivers: the started ones in the order they started, then
  // those never started, with the reason. Problems with the a priori file are in
  // DispatchNotes().
  std::vector<DriverDispatchResult> DispatchDrivers();
  const std::vector<std::string> &DispatchNotes() const { return dispatchNotes_; }
  // Loads the PE32 section of a file of the volume as dispatch does: the volume's handle
  // as its device, the file's firmware-volume path as its file path, the file's name as
  // the image's name. EFI_NOT_FOUND for a file without a PE32 section.
  EFI_STATUS LoadDriverFile(const FvFile &file, EFI_HANDLE *image);
  // The same for a file of the volume on handle `volume` (the DXE volume's, or one that
  // dispatch opened inside it).
  EFI_STATUS LoadDriverFile(const FvFile &file, EFI_HANDLE volume, EFI_HANDLE *image);
  // What dispatch does with a volume a FIRMWARE_VOLUME_IMAGE section of `file` holds: a
  // handle of its own with the volume protocol (its ParentHandle the volume `parent`)
  // and a device path as the DXE volume's, a firmware-volume node named after the volume
  // (after `file` when the volume has no name). EFI_ALREADY_STARTED when a volume of
  // that path is already there: two handles never share a device path.
  EFI_STATUS OpenVolume(const FirmwareVolume &volume, const FvFile &file, EFI_HANDLE parent, EFI_HANDLE *handle);
  // The volumes dispatch opened, in the order it opened them.
  const std::vector<EFI_HANDLE> &NestedVolumeHandles() const { return nestedHandles_; }
  // The volume Prepare installed; null without one.
  const FirmwareVolume *Volume() const { return volume_ ? &volume_->Volume() : nullptr; }

  // ConnectController(handle, null, null, recursive) on every handle, as a boot manager
  // does before it shows its front page. The display controller's graphics output
  // appears here, as it does when its driver is connected, so drivers that wait for it
  // see it arrive.
  void ConnectAll();

  EFI_HANDLE VolumeHandle() const { return volumeHandle_; }
  MappedArea &Area() { return *area_; }
  bool HasArea() const { return area_ != nullptr; }
  GraphicsOutputDevice *Graphics() { return graphics_.get(); }
  // The two network interfaces, in PCI order (index 0 or 1); null before Prepare.
  NetworkInterface *Network(size_t index) { return index < 2 ? network_[index].get() : nullptr; }
  // The drivers publishing driver health (MakeSampleHealthDrivers), installed by Prepare.
  const std::vector<std::unique_ptr<HealthDriver>> &HealthDrivers() const { return healthDrivers_; }
  // The table the PEI phase hands over by the HANDOFF_TABLE_GUID HOB.
  const uint8_t *HandoffTable() const { return handoffTable_; }
  HiiServices *Hii() { return hii_.get(); }
  ReadOnlyVariableService *ReadOnlyVariables() { return readOnly_.get(); }
  const HobList &Hobs() const { return hobs_; }

 private:
  Platform &platform_;
  std::unique_ptr<HiiServices> hii_;
  std::unique_ptr<ReadOnlyVariableService> readOnly_;
  std::unique_ptr<MappedArea> area_;
  std::unique_ptr<GraphicsOutputDevice> graphics_;
  std::unique_ptr<NetworkInterface> network_[2];
  // After hii_: they give their package lists back before the database goes.
  std::vector<std::unique_ptr<HealthDriver>> healthDrivers_;
  alignas(8) uint8_t handoffTable_[32] = {'V', 'E', 'S', 'K', 'H', 'O', 'F', 'F', 1};
  HobList hobs_;
  std::unique_ptr<FirmwareVolumeService> volume_;
  EFI_HANDLE volumeHandle_ = nullptr;
  std::vector<std::unique_ptr<FirmwareVolumeService>> nested_;  // one per handle of nestedHandles_
  std::vector<EFI_HANDLE> nestedHandles_;
  bool architectural_ = false;
  std::vector<std::string> dispatchNotes_;
};

}  // namespace vesk::host
