#include "host/devices/device-model.h"

#include <algorithm>

#include "host/core/platform.h"
#include "host/helpers/names.h"
#include "support/memory.h"

namespace vesk::host {

DeviceModel::~DeviceModel() { RemoveAll(); }

EFI_STATUS DeviceModel::InstallAll(const std::function<EFI_STATUS()> &steps) {
  CurrentPlatformGuard guard(platform_);
  const size_t before = installations_.size();
  EFI_STATUS status = steps();
  if (status == EFI_SUCCESS) return status;
  for (size_t i = installations_.size(); i-- > before;) Take(i);
  return status;
}

EFI_STATUS DeviceModel::CreateHandle(const std::vector<uint8_t> &path, EFI_HANDLE *handle) {
  EFI_STATUS status =
      platform_.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), handle);
  if (status != EFI_SUCCESS) return status;
  installations_.push_back(
      {*handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, platform_.GetInterface(*handle, EFI_DEVICE_PATH_PROTOCOL_GUID)});
  return EFI_SUCCESS;
}

EFI_STATUS DeviceModel::InstallOn(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface) {
  EFI_STATUS status = platform_.InstallProtocol(handle, protocol, interface);
  if (status == EFI_SUCCESS) installations_.push_back({*handle, &protocol, interface});
  return status;
}

EFI_STATUS DeviceModel::Take(size_t index) {
  const Installation entry = installations_[index];
  CurrentPlatformGuard guard(platform_);
  EFI_STATUS status = platform_.UninstallProtocol(entry.handle, *entry.protocol, entry.interface);
  // Kept while it is still there, so that a later removal can try again.
  if (status == EFI_SUCCESS || !platform_.IsValidHandle(entry.handle) ||
      platform_.GetInterface(entry.handle, *entry.protocol) != entry.interface) {
    installations_.erase(installations_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return status;
}

EFI_STATUS DeviceModel::Remove(EFI_HANDLE handle, const EFI_GUID *protocol) {
  EFI_STATUS status = EFI_NOT_FOUND;
  // Newest first: a handle's device path, installed before its other protocols, goes last.
  for (size_t i = installations_.size(); i-- > 0;) {
    if (i >= installations_.size()) continue;
    const Installation &entry = installations_[i];
    if (entry.handle != handle || (protocol != nullptr && !GuidEquals(entry.protocol, protocol))) continue;
    EFI_STATUS taken = Take(i);
    if (status == EFI_NOT_FOUND || status == EFI_SUCCESS) status = taken;
    if (protocol != nullptr) break;
  }
  return status;
}

void DeviceModel::RemoveAll() {
  while (!installations_.empty()) {
    const size_t count = installations_.size();
    const Installation entry = installations_.back();
    if (Take(count - 1) == EFI_SUCCESS || installations_.size() < count) continue;
    installations_.pop_back();
    platform_.ReportFault("a device model went with its " + ProtocolName(*entry.protocol) +
                          " still installed: the platform refused to take it down");
  }
}

bool DeviceModel::Recorded(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  return std::any_of(installations_.begin(), installations_.end(), [&](const Installation &entry) {
    return entry.handle == handle && GuidEquals(entry.protocol, &protocol);
  });
}

void AppendNode(std::vector<uint8_t> &path, const void *node, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(node);
  path.insert(path.end(), bytes, bytes + size);
}

void AppendEnd(std::vector<uint8_t> &path) {
  const EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  AppendNode(path, &end, sizeof end);
}

std::vector<uint8_t> PciDevicePath(uint8_t device) {
  ACPI_HID_DEVICE_PATH root{};
  root.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof root, 0}};
  root.HID = PCI_ROOT_HID;
  PCI_DEVICE_PATH pci{};
  pci.Header = {HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof pci, 0}};
  pci.Device = device;
  std::vector<uint8_t> path;
  AppendNode(path, &root, sizeof root);
  AppendNode(path, &pci, sizeof pci);
  return path;
}

}  // namespace vesk::host
