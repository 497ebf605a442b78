// Telling the integrator when the firmware's HII database refuses a driver's forms.
//
// A driver that cannot register its package list usually reports only that it could not
// start; the watch sits in front of the database's NewPackageList for the length of one
// start and reports what the database answered. The protocol record is the firmware's
// own, shared by every caller, so the member is put back as soon as the start returns.
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"

namespace {

EFI_HII_DATABASE_PROTOCOL *Watched;
EFI_HII_DATABASE_NEW_PACK FirmwareNewPackageList;
const CHAR8 *Watcher;

EFI_STATUS EFIAPI WatchedNewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                        const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                        EFI_HII_HANDLE *Handle) {
  EFI_STATUS Status = FirmwareNewPackageList(This, PackageList, DriverHandle, Handle);
  if (EFI_ERROR(Status)) Say("%a hii refused: %r", Watcher, Status);
  return Status;
}

}  // namespace

VOID WatchHiiRefusals(const CHAR8 *What) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(PlatformBinding.BootServices->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &Interface)) ||
      Interface == nullptr) {
    return;
  }
  Watched = static_cast<EFI_HII_DATABASE_PROTOCOL *>(Interface);
  FirmwareNewPackageList = Watched->NewPackageList;
  Watcher = What;
  Watched->NewPackageList = WatchedNewPackageList;
}

VOID EndHiiWatch() {
  if (Watched == nullptr) return;
  Watched->NewPackageList = FirmwareNewPackageList;
  Watched = nullptr;
}
