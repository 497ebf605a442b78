// Publishing the pointer an earlier boot phase handed over in a GUID extension HOB.
//
// The HOB list is outside input: a HOB shorter than its generic header ends the walk (a
// zero length would never move on), and when the list starts with a PHIT HOB, its
// end-of-list address bounds the walk, so a list that lacks its end HOB is not read past.
#include "platform-setup/platform-setup.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "uefi/pi-hob.h"

namespace {

// Just past the end-of-list HOB the PHIT names, or null when the list does not start
// with a usable PHIT.
const UINT8 *HobListLimit(const UINT8 *List) {
  if (LoadLe16(List + __builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobType)) != EFI_HOB_TYPE_HANDOFF ||
      LoadLe16(List + __builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobLength)) < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return nullptr;
  }
  const UINT64 EndHob = LoadLe64(List + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList));
  if (EndHob <= (UINT64)(UINTN)List) return nullptr;
  return reinterpret_cast<const UINT8 *>((UINTN)EndHob + sizeof(EFI_HOB_GENERIC_HEADER));
}

// Name GUID, then the pointer at the start of the data.
constexpr UINTN HANDOFF_HOB_MINIMUM = sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT64);

}  // namespace

VOID PublishHandoffTable() {
  const auto *Hob = static_cast<const UINT8 *>(LookupHobList());
  if (Hob == nullptr) return;
  const UINT8 *Limit = HobListLimit(Hob);
  for (;;) {
    if (Limit != nullptr && (UINTN)(Limit - Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) return;
    const UINT16 Type = LoadLe16(Hob + __builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    const UINT16 Length = LoadLe16(Hob + __builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) return;
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) return;
    if (Limit != nullptr && (UINTN)(Limit - Hob) < Length) return;
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE)) {
      EFI_GUID Name;
      MemoryCopy(&Name, Hob + __builtin_offsetof(EFI_HOB_GUID_TYPE, Name), sizeof Name);
      if (GuidEquals(&Name, &HANDOFF_TABLE_GUID)) {
        // Only the first hand-off HOB counts; one too short to hold its pointer gives
        // nothing rather than bytes of whatever follows it.
        if (Length >= HANDOFF_HOB_MINIMUM) {
          const UINT64 Table = LoadLe64(Hob + sizeof(EFI_HOB_GUID_TYPE));
          PlatformBinding.BootServices->InstallConfigurationTable(&HANDOFF_TABLE_GUID,
                                                                  reinterpret_cast<VOID *>((UINTN)Table));
        }
        return;
      }
    }
    Hob += Length;
  }
}
