// Device paths as text, for the entries of drivers and controllers without names and for
// the cross-references into other drivers' forms.
#include "health-manager/health-manager.h"
#include "support/platform-binding.h"

EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToText = nullptr;

EFI_STRING DevicePathText(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handle);
  if (Path == nullptr) return nullptr;
  // The converter may be installed after us: until it is found, every call looks again.
  if (DevicePathToText == nullptr) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(PlatformBinding.BootServices->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr,
                                                               &Interface)) ||
        Interface == nullptr) {
      return nullptr;
    }
    DevicePathToText = static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(Interface);
  }
  return DevicePathToText->ConvertDevicePathToText(Path, FALSE, TRUE);
}
