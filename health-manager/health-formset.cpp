// Finding the driver-health form set in another driver's package list.
#include "health-manager/health-manager.h"
#include "support/memory.h"
#include "uefi/hii-package.h"
#include "uefi/ifr.h"

namespace {

constexpr UINTN FORM_SET_GUID_OFFSET = 2;
constexpr UINTN FORM_SET_FLAGS_OFFSET = 22;
constexpr UINTN FORM_SET_CLASSES_OFFSET = 23;

// Looks through the opcodes of one forms package (Size bytes, header included). The list
// comes from another driver: a zero or overrunning opcode length ends the walk.
BOOLEAN FindInFormsPackage(const UINT8 *Package, UINTN Size, EFI_GUID *FormSetGuid) {
  UINTN Offset = sizeof(EFI_HII_PACKAGE_HEADER);
  while (Offset + 2 <= Size) {
    const UINT8 *OpCode = Package + Offset;
    const UINTN Length = OpCode[1] & EFI_IFR_LENGTH_MASK;
    if (Length < 2 || Length > Size - Offset) break;
    if (OpCode[0] == EFI_IFR_FORM_SET_OP && Length > FORM_SET_FLAGS_OFFSET) {
      const UINTN Classes = OpCode[FORM_SET_FLAGS_OFFSET] & EFI_IFR_FORM_SET_CLASS_GUID_COUNT_MASK;
      for (UINTN I = 0; I < Classes; I++) {
        const UINTN At = FORM_SET_CLASSES_OFFSET + I * sizeof(EFI_GUID);
        if (At + sizeof(EFI_GUID) > Length) break;
        EFI_GUID Class;
        MemoryCopy(&Class, OpCode + At, sizeof Class);
        if (GuidEquals(&Class, &EFI_HII_DRIVER_HEALTH_FORMSET_GUID)) {
          MemoryCopy(FormSetGuid, OpCode + FORM_SET_GUID_OFFSET, sizeof *FormSetGuid);
          return TRUE;
        }
      }
    }
    Offset += Length;
  }
  return FALSE;
}

}  // namespace

EFI_STATUS FindHealthFormSet(EFI_HII_HANDLE HiiHandle, EFI_GUID *FormSetGuid) {
  // A null handle would export every package list, and another driver's form set be found.
  if (HiiHandle == nullptr) return EFI_NOT_FOUND;
  EFI_HII_DATABASE_PROTOCOL *Database = HealthHiiDatabase;
  UINTN Size = 0;
  EFI_STATUS Status = Database->ExportPackageLists(Database, HiiHandle, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_NOT_FOUND;
  auto *List = static_cast<UINT8 *>(PoolAllocate(Size));
  if (List == nullptr) return EFI_NOT_FOUND;
  UINTN Exported = Size;
  Status = Database->ExportPackageLists(Database, HiiHandle, &Exported,
                                        reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List));

  BOOLEAN Found = FALSE;
  if (!EFI_ERROR(Status) && Size >= sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    // Never past what was exported, whatever the list's own length claims.
    UINTN Limit = LoadLe32(List + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
    if (Limit > Size) Limit = Size;
    UINTN Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    while (!Found && Offset + sizeof(EFI_HII_PACKAGE_HEADER) <= Limit) {
      const UINT8 *Package = List + Offset;
      const UINTN Length = LoadLe32(Package) & EFI_HII_PACKAGE_LENGTH_MAX;  // the header's 24-bit length
      if (Length < sizeof(EFI_HII_PACKAGE_HEADER) || Length > Limit - Offset) break;
      if (Package[3] == EFI_HII_PACKAGE_FORMS) Found = FindInFormsPackage(Package, Length, FormSetGuid);
      Offset += Length;
    }
  }
  PoolFree(List);
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}
