// Finding the PEI hand-off in the HOB list.
//
// The list comes from the earlier boot phase and is not trusted to be well formed: a HOB
// shorter than its generic header ends the walk (a zero length would never move on), and
// when the list starts with a PHIT HOB its end-of-list address bounds the walk.
#include "pcd-database/pcd-driver.h"
#include "support/memory.h"
#include "uefi/pi-hob.h"

namespace {

UINT16 HobType(const UINT8 *hob) {
  return PcdLoad16(hob + __builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobType));
}
UINT16 HobLength(const UINT8 *hob) {
  return PcdLoad16(hob + __builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
}

}  // namespace

const UINT8 *NextHob(const UINT8 *hob) { return hob + HobLength(hob); }

const UINT8 *HobListEnd(const UINT8 *hobList) {
  if (hobList == nullptr || HobType(hobList) != EFI_HOB_TYPE_HANDOFF ||
      HobLength(hobList) < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return nullptr;
  }
  UINT64 end = PcdLoad64(hobList + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList));
  // The end-of-list HOB itself lies at that address and is read too.
  if (end <= (UINT64)(UINTN)hobList) return nullptr;
  return reinterpret_cast<const UINT8 *>((UINTN)end + sizeof(EFI_HOB_GENERIC_HEADER));
}

const UINT8 *FindGuidHob(const UINT8 *hob, const UINT8 *endOfList, const EFI_GUID *guid) {
  while (hob != nullptr) {
    if (endOfList != nullptr && hob + sizeof(EFI_HOB_GENERIC_HEADER) > endOfList) return nullptr;
    UINT16 type = HobType(hob);
    UINT16 length = HobLength(hob);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    if (length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    if (endOfList != nullptr && hob + length > endOfList) return nullptr;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(EFI_HOB_GUID_TYPE)) {
      // GuidEquals reads the name at any alignment.
      if (GuidEquals(reinterpret_cast<const EFI_GUID *>(hob + __builtin_offsetof(EFI_HOB_GUID_TYPE, Name)), guid)) {
        return hob;
      }
    }
    hob += length;
  }
  return nullptr;
}
