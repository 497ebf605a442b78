// Telling the integrator when the firmware's HII database refuses a driver's forms.
//
// A driver that cannot register its package list usually reports only that it could not
// start; the watch sits in front of the database's NewPackageList for the length of one
// start and reports what the database answered. The protocol record is the firmware's
// own, shared by every caller, so the member is put back as soon as the start returns.
//
// Held back, the watch hands the database a copy of each list without its forms
// packages, so that a driver can go past its registration on a firmware that takes no
// forms and what it does with its strings can be seen. The driver is not told.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/hii-package.h"

namespace {

EFI_HII_DATABASE_PROTOCOL *Watched;
EFI_HII_DATABASE_NEW_PACK FirmwareNewPackageList;
const CHAR8 *Watcher;
BOOLEAN HoldingFormsBack;
VOID (*OnRefusal)(EFI_STATUS Status);

// A copy of List without its forms packages, or null when the list cannot be walked to
// its end package or the copy cannot be had. The caller frees it.
EFI_HII_PACKAGE_LIST_HEADER *WithoutForms(const EFI_HII_PACKAGE_LIST_HEADER *List) {
  const UINT32 Length = List->PackageLength;
  if (Length < sizeof *List) return nullptr;
  auto *Copy = static_cast<UINT8 *>(PoolAllocate(Length));
  if (Copy == nullptr) return nullptr;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(List);
  MemoryCopy(Copy, Bytes, sizeof *List);
  UINT32 Kept = sizeof *List;
  for (UINT32 At = sizeof *List; Length - At >= sizeof(EFI_HII_PACKAGE_HEADER);) {
    EFI_HII_PACKAGE_HEADER Header;
    MemoryCopy(&Header, Bytes + At, sizeof Header);
    const UINT32 Size = HiiPackageLength(Header);
    if (Size < sizeof Header || Size > Length - At) break;
    if (Header.Type != EFI_HII_PACKAGE_FORMS) {
      MemoryCopy(Copy + Kept, Bytes + At, Size);
      Kept += Size;
    }
    if (Header.Type == EFI_HII_PACKAGE_END) {
      auto *Result = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Copy);
      Result->PackageLength = Kept;
      return Result;
    }
    At += Size;
  }
  PoolFree(Copy);
  return nullptr;
}

EFI_STATUS EFIAPI WatchedNewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                        const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                        EFI_HII_HANDLE *Handle) {
  EFI_HII_PACKAGE_LIST_HEADER *Kept = nullptr;
  if (HoldingFormsBack && PackageList != nullptr) {
    Kept = WithoutForms(PackageList);
    if (Kept == nullptr) {
      Say("%a forms held back: the list cannot be walked", Watcher);
      return EFI_INVALID_PARAMETER;
    }
    Say("%a forms held back: %d of %d bytes go to the database", Watcher, (UINTN)Kept->PackageLength,
        (UINTN)PackageList->PackageLength);
  }
  EFI_STATUS Status = FirmwareNewPackageList(This, Kept != nullptr ? Kept : PackageList, DriverHandle, Handle);
  PoolFree(Kept);
  if (EFI_ERROR(Status)) {
    Say("%a hii refused: %r", Watcher, Status);
    if (OnRefusal != nullptr) OnRefusal(Status);
  }
  return Status;
}

VOID Watch(const CHAR8 *What, BOOLEAN HoldFormsBack, VOID (*Refused)(EFI_STATUS)) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(PlatformBinding.BootServices->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &Interface)) ||
      Interface == nullptr) {
    return;
  }
  Watched = static_cast<EFI_HII_DATABASE_PROTOCOL *>(Interface);
  FirmwareNewPackageList = Watched->NewPackageList;
  Watcher = What;
  HoldingFormsBack = HoldFormsBack;
  OnRefusal = Refused;
  Watched->NewPackageList = WatchedNewPackageList;
}

}  // namespace

VOID WatchHiiRefusals(const CHAR8 *What, VOID (*Refused)(EFI_STATUS)) { Watch(What, FALSE, Refused); }

VOID WatchHoldingFormsBack(const CHAR8 *What) { Watch(What, TRUE, nullptr); }

VOID EndHiiWatch() {
  if (Watched == nullptr) return;
  Watched->NewPackageList = FirmwareNewPackageList;
  Watched = nullptr;
  OnRefusal = nullptr;
  HoldingFormsBack = FALSE;
}
