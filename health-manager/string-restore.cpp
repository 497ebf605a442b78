// Dropping the run-time strings: the string packages go back as they were registered.
#include "health-manager/health-manager.h"
#include "health-manager/health-packages.h"
#include "support/memory.h"
#include "uefi/hii-package.h"

namespace {

// The string packages without their block's length prefix.
constexpr const UINT8 *REGISTERED_STRINGS = health_packages::HealthStringsBlock.Data + 4;
constexpr UINTN REGISTERED_STRINGS_SIZE = health_packages::HealthStringsBlock.Size - 4;
constexpr UINTN RESTORE_LIST_SIZE =
    sizeof(EFI_HII_PACKAGE_LIST_HEADER) + REGISTERED_STRINGS_SIZE + sizeof(EFI_HII_PACKAGE_HEADER);

}  // namespace

VOID RestoreStringPackages() {
  auto *List = static_cast<UINT8 *>(PoolAllocate(RESTORE_LIST_SIZE));
  if (List == nullptr) return;
  auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
  Header->PackageListGuid = HEALTH_MANAGER_GUID;
  Header->PackageLength = (UINT32)RESTORE_LIST_SIZE;
  MemoryCopy(List + sizeof *Header, REGISTERED_STRINGS, REGISTERED_STRINGS_SIZE);
  auto *EndPackage = reinterpret_cast<EFI_HII_PACKAGE_HEADER *>(List + sizeof *Header + REGISTERED_STRINGS_SIZE);
  EndPackage->Length[0] = sizeof(EFI_HII_PACKAGE_HEADER);
  EndPackage->Length[1] = 0;
  EndPackage->Length[2] = 0;
  EndPackage->Type = EFI_HII_PACKAGE_END;
  // Replaces the list's string packages (and only those) by the ones passed.
  HealthHiiDatabase->UpdatePackageList(HealthHiiDatabase, HealthHiiHandle, Header);
  PoolFree(List);
}
