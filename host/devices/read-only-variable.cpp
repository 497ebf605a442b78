/*
 * Publishes a protocol through which a driver marks variables read-only, and keeps a list of the
 * accepted calls. The constructor registers the record's address in a process-wide set, Install
 * puts that record on a new handle, and MarkReadOnly finds its service again through the address
 * it is called with.
 */
#include "host/devices/read-only-variable.h"

#include <set>

namespace vesk::host {
namespace {

// Live services: a pointer a driver hands back is looked up, never trusted.
std::set<const READ_ONLY_VARIABLE_PROTOCOL *> &LiveServices() {
  static std::set<const READ_ONLY_VARIABLE_PROTOCOL *> live;
  return live;
}

}  // namespace

ReadOnlyVariableService::ReadOnlyVariableService(Platform &platform) : platform_(platform) {
  record_.protocol.MarkReadOnly = MarkReadOnly;
  record_.owner = this;
  LiveServices().insert(&record_.protocol);
}

ReadOnlyVariableService::~ReadOnlyVariableService() {
  if (handle_ != nullptr) Uninstall();
  LiveServices().erase(&record_.protocol);
}

EFI_STATUS ReadOnlyVariableService::Install() {
  if (handle_ != nullptr) return EFI_ALREADY_STARTED;
  CurrentPlatformGuard guard(platform_);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = platform_.InstallProtocol(&handle, READ_ONLY_VARIABLE_PROTOCOL_GUID, &record_.protocol);
  // handle_ doubles as the installed flag, so a failed install leaves it null and Install can be
  // called again.
  if (status == EFI_SUCCESS) handle_ = handle;
  return status;
}

EFI_STATUS ReadOnlyVariableService::Uninstall() {
  if (handle_ == nullptr) return EFI_NOT_FOUND;
  CurrentPlatformGuard guard(platform_);
  EFI_STATUS status = platform_.UninstallProtocol(handle_, READ_ONLY_VARIABLE_PROTOCOL_GUID, &record_.protocol);
  if (status == EFI_SUCCESS) handle_ = nullptr;
  return status;
}

EFI_STATUS EFIAPI ReadOnlyVariableService::MarkReadOnly(READ_ONLY_VARIABLE_PROTOCOL *This, const CHAR16 *VariableName,
                                                        const EFI_GUID *VendorGuid) {
  // The lookup compares addresses only, so an unknown This is refused before OwnerOf works on it.
  if (This == nullptr || LiveServices().count(This) == 0) return EFI_INVALID_PARAMETER;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string name;
  for (size_t i = 0;; ++i) {
    // Checked before the read: 1024 characters with the terminator at index 1024 pass, and index
    // 1025 is never read.
    if (i > kMaxNameLength) return EFI_INVALID_PARAMETER;
    if (VariableName[i] == 0) break;
    name.push_back(VariableName[i]);
  }
  if (name.empty()) return EFI_INVALID_PARAMETER;
  auto *service = Record::OwnerOf(This);
  service->platform_.MarkVariableReadOnly(name, *VendorGuid);
  // A repeated name is listed again, because the list records calls rather than distinct
  // variables.
  service->marks_.push_back(Mark{name, *VendorGuid});
  return EFI_SUCCESS;
}

}  // namespace vesk::host
