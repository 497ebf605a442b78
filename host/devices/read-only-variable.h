// The platform's READ_ONLY_VARIABLE_PROTOCOL: a driver names a variable, and every later
// SetVariable of it fails with EFI_WRITE_PROTECTED (Platform::MarkVariableReadOnly).
#pragma once

#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/devices/device-model.h"
#include "host/helpers/protocol-record.h"
#include "uefi/read-only-variable.h"

namespace vesk::host {

class ReadOnlyVariableService : DeviceModel {
 public:
  explicit ReadOnlyVariableService(Platform &platform);
  // Uninstalls the protocol when it is still installed.
  ~ReadOnlyVariableService();

  // Installs the protocol on a new handle; protocol notifications run as for any driver's
  // installation. EFI_ALREADY_STARTED when it is installed already.
  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  bool Installed() const { return handle_ != nullptr; }
  READ_ONLY_VARIABLE_PROTOCOL *Protocol() { return &record_.protocol; }

  // Every MarkReadOnly call accepted so far, in call order.
  struct Mark {
    std::u16string name;
    EFI_GUID guid;
  };
  const std::vector<Mark> &Marks() const { return marks_; }

  // The longest variable name accepted, in characters (the terminator not counted).
  static constexpr size_t kMaxNameLength = 1024;

 private:
  // The record a driver holds: the protocol first, so This leads back to the service.
  using Record = ProtocolRecord<READ_ONLY_VARIABLE_PROTOCOL, ReadOnlyVariableService>;

  // EFI_INVALID_PARAMETER for an unknown This, a null or empty name, a name without a
  // terminator within kMaxNameLength characters, or a null GUID.
  static EFI_STATUS EFIAPI MarkReadOnly(READ_ONLY_VARIABLE_PROTOCOL *This, const CHAR16 *VariableName,
                                        const EFI_GUID *VendorGuid);

  Record record_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<Mark> marks_;
};

}  // namespace vesk::host
