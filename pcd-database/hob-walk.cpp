// Finding the PEI hand-off in the HOB list.
//
// The list comes from the earlier boot phase and is not trusted to be well formed: a HOB
// shorter than its generic header ends the walk (a zero length would never move on), and
// when the list starts with a PHIT HOB its end-of-list address bounds the walk.
#include "pcd-database/pcd-driver.h"
#include "support/memory.h"
#include "uefi/pi-hob.h"

namespace {

UINT16 HobType(const UINT8 *Hob) { return LoadLe16(Hob + __builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobType)); }
UINT16 HobLength(const UINT8 *Hob) { return LoadLe16(Hob + __builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobLength)); }

}  // namespace

const UINT8 *NextHob(const UINT8 *Hob) { return Hob + HobLength(Hob); }

const UINT8 *HobListEnd(const UINT8 *HobList) {
  if (HobList == nullptr || HobType(HobList) != EFI_HOB_TYPE_HANDOFF ||
      HobLength(HobList) < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return nullptr;
  }
  UINT64 end = LoadLe64(HobList + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList));
  // The end-of-list HOB itself lies at that address and is read too.
  if (end <= (UINT64)(UINTN)HobList) return nullptr;
  return reinterpret_cast<const UINT8 *>((UINTN)end + sizeof(EFI_HOB_GENERIC_HEADER));
}

const UINT8 *FindGuidHob(const UINT8 *Hob, const UINT8 *EndOfList, const EFI_GUID *Guid) {
  while (Hob != nullptr) {
    if (EndOfList != nullptr && Hob + sizeof(EFI_HOB_GENERIC_HEADER) > EndOfList) return nullptr;
    UINT16 type = HobType(Hob);
    UINT16 length = HobLength(Hob);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    if (length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    if (EndOfList != nullptr && Hob + length > EndOfList) return nullptr;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(EFI_HOB_GUID_TYPE)) {
      // GuidEquals reads the name at any alignment.
      if (GuidEquals(reinterpret_cast<const EFI_GUID *>(Hob + __builtin_offsetof(EFI_HOB_GUID_TYPE, Name)), Guid)) {
        return Hob;
      }
    }
    Hob += length;
  }
  return nullptr;
}
