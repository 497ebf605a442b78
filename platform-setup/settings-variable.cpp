// The stored preference ("PlatformConfig") and the form storage built from it.
#include "platform-setup/platform-setup.h"
#include "support/memory.h"
#include "support/platform-binding.h"

namespace {

constexpr CHAR16 UNSET_TEXT[] = u"Unset";

}  // namespace

EFI_STATUS ReadSettingsVariable(PlatformConfigRecord *Record, BOOLEAN *ResolutionPresent) {
  EFI_RUNTIME_SERVICES *Runtime = PlatformBinding.RuntimeServices;
  UINTN DataSize = 0;
  EFI_STATUS Status = Runtime->GetVariable(SETTINGS_VARIABLE_NAME, &SETTINGS_FORMSET_GUID, nullptr, &DataSize, nullptr);
  UINT8 *Data = nullptr;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Data = static_cast<UINT8 *>(PoolAllocate(DataSize));
    if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = Runtime->GetVariable(SETTINGS_VARIABLE_NAME, &SETTINGS_FORMSET_GUID, nullptr, &DataSize, Data);
    if (EFI_ERROR(Status)) {
      PoolFree(Data);
      return Status;
    }
  } else if (EFI_ERROR(Status)) {
    return Status;
  } else {
    // A size probe that succeeds read nothing: there is no data to look at.
    DataSize = 0;
  }

  // The length is the only compatibility rule: 8 bytes or more carry a resolution (extra
  // bytes belong to a later layout), fewer carry none, and the missing bytes read as 0.
  *ResolutionPresent = FALSE;
  if (DataSize >= sizeof(PlatformConfigRecord)) {
    MemoryCopy(Record, Data, sizeof(PlatformConfigRecord));
    *ResolutionPresent = TRUE;
  } else {
    MemoryZero(Record, sizeof(PlatformConfigRecord));
    if (DataSize != 0) MemoryCopy(Record, Data, DataSize);
  }
  PoolFree(Data);
  return EFI_SUCCESS;
}

EFI_STATUS BuildFormState(MainFormState *State) {
  MemoryZero(State, sizeof(MainFormState));
  PlatformConfigRecord Record;
  BOOLEAN ResolutionPresent = FALSE;
  EFI_STATUS Status = ReadSettingsVariable(&Record, &ResolutionPresent);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;

  if (!EFI_ERROR(Status) && ResolutionPresent) {
    ResolutionText(State->PreferenceText, Record.PreferredWidth, Record.PreferredHeight);
    for (UINT64 Index = 0; Index < ResolutionList.Count; ++Index) {
      const ResolutionEntry &Entry = ResolutionList.Entries[Index];
      if (Entry.Width == Record.PreferredWidth && Entry.Height == Record.PreferredHeight) {
        State->SelectedMode = (UINT32)Index;
        break;
      }
    }
  } else {
    WideStringCopy(State->PreferenceText, PREFERENCE_TEXT_CHARACTERS, UNSET_TEXT);
  }
  return EFI_SUCCESS;
}
