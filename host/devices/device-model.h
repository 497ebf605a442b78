// What every device model shares: the platform it lives on, the installations it made
// there, and the device paths of the hardware it stands for.
//
// A model installs through InstallOn and CreateHandle, which record each installation. An
// Install runs its steps through InstallAll: when a step fails, every installation the
// steps made is taken down again, newest first, so a refused install leaves nothing
// behind. A model's destructor calls its own Uninstall (while its protocol records still
// exist); whatever is left after that (a device path handle a model keeps across
// installs) goes when the base does.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "uefi/base.h"
#include "uefi/device-path.h"
#include "uefi/status.h"

namespace vesk::host {

class Platform;

class DeviceModel {
 public:
  DeviceModel(const DeviceModel &) = delete;
  DeviceModel &operator=(const DeviceModel &) = delete;

 protected:
  explicit DeviceModel(Platform &platform) : platform_(platform) {}
  ~DeviceModel();

  // Runs `steps`; when they return an error, takes down what they installed and returns it.
  EFI_STATUS InstallAll(const std::function<EFI_STATUS()> &steps);
  // A new handle carrying a platform-owned copy of `path` (end node included); recorded.
  EFI_STATUS CreateHandle(const std::vector<uint8_t> &path, EFI_HANDLE *handle);
  // Platform::InstallProtocol, recorded when it succeeds.
  EFI_STATUS InstallOn(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface);
  // Takes down one recorded installation: the protocol, or every protocol of the handle
  // this model installed (its device path last) when `protocol` is null. Calls into
  // drivers as any uninstall does (a driver holding the protocol is stopped first).
  // EFI_NOT_FOUND when nothing recorded matches.
  EFI_STATUS Remove(EFI_HANDLE handle, const EFI_GUID *protocol);
  // Every recorded installation, newest first. One the platform refuses to take down is
  // reported as a platform fault: it would point at a model that is going.
  void RemoveAll();
  bool Recorded(EFI_HANDLE handle, const EFI_GUID &protocol) const;

  Platform &platform_;

 private:
  struct Installation {
    EFI_HANDLE handle;
    const EFI_GUID *protocol;
    void *interface;
  };
  EFI_STATUS Take(size_t index);
  std::vector<Installation> installations_;
};

// Device path pieces of the hardware the models stand for. Paths are built as bytes; the
// pieces carry no end node, AppendEnd adds it.
void AppendNode(std::vector<uint8_t> &path, const void *node, size_t size);
void AppendEnd(std::vector<uint8_t> &path);
// PciRoot(0x0)/Pci(device,0x0).
std::vector<uint8_t> PciDevicePath(uint8_t device);

}  // namespace vesk::host
