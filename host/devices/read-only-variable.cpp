#include "host/devices/read-only-variable.h"

#include "host/core/member-trace.h"

namespace vesk::host {

ReadOnlyVariableService::ReadOnlyVariableService(Platform &platform) : DeviceModel(platform) {
  record_.protocol.MarkReadOnly = MarkReadOnly;
  record_.owner = this;
}

ReadOnlyVariableService::~ReadOnlyVariableService() { Uninstall(); }

EFI_STATUS ReadOnlyVariableService::Install() {
  if (handle_ != nullptr) return EFI_ALREADY_STARTED;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      InstallAll([&] { return InstallOn(&handle, READ_ONLY_VARIABLE_PROTOCOL_GUID, &record_.protocol); });
  if (status == EFI_SUCCESS) handle_ = handle;
  return status;
}

EFI_STATUS ReadOnlyVariableService::Uninstall() {
  if (handle_ == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = Remove(handle_, &READ_ONLY_VARIABLE_PROTOCOL_GUID);
  if (status == EFI_SUCCESS) handle_ = nullptr;
  return status;
}

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
constexpr internal::MemberTrace kMarkReadOnly =
    internal::Member("ReadOnlyVariable.MarkReadOnly", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"VariableName", K::kString}, {"VendorGuid", K::kGuid}});
}  // namespace

EFI_STATUS EFIAPI ReadOnlyVariableService::MarkReadOnly(READ_ONLY_VARIABLE_PROTOCOL *This, const CHAR16 *VariableName,
                                                        const EFI_GUID *VendorGuid) {
  return internal::TraceMember<kMarkReadOnly>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        ReadOnlyVariableService *service = Record::LiveOwnerOf(This);
        if (service == nullptr) return EFI_INVALID_PARAMETER;
        if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
        std::u16string name;
        for (size_t i = 0;; ++i) {
          if (i > kMaxNameLength) return EFI_INVALID_PARAMETER;
          if (VariableName[i] == 0) break;
          name.push_back(VariableName[i]);
        }
        if (name.empty()) return EFI_INVALID_PARAMETER;
        service->platform_.MarkVariableReadOnly(name, *VendorGuid);
        service->marks_.push_back(Mark{name, *VendorGuid});
        return EFI_SUCCESS;
      },
      This, VariableName, VendorGuid);
}

}  // namespace vesk::host
