// The dynamic list of the two form sets: one entry per record, rewritten between the
// form's two labels each time the table is rebuilt.
#include "health-manager/health-manager.h"
#include "support/hii-strings.h"
#include "support/memory.h"
#include "support/opcode-buffer.h"

namespace {

// The cross-reference into a driver's own configuration forms.
VOID AppendConfigurationEntry(OpCodeBuffer *Buffer, const HealthRecord *Record, EFI_STRING_ID Title,
                              EFI_STRING_ID Detail) {
  // With the device path of the handle that registered the driver's forms the browser
  // finds exactly that package list (a 35-byte reference); without it, by GUID alone
  // (33 bytes).
  EFI_STRING_ID DevicePath = 0;
  EFI_HANDLE DriverHandle = nullptr;
  if (!EFI_ERROR(HealthHiiDatabase->GetPackageListHandle(HealthHiiDatabase, Record->FormHiiHandle, &DriverHandle))) {
    EFI_STRING Text = DevicePathText(DriverHandle);
    if (Text != nullptr) DevicePath = PutString(HealthHiiHandle, 0, Text);
    PoolFree(Text);
  }
  // A driver whose forms carry no form set of the driver-health class still gets its
  // entry. It then names the class GUID itself: no form set is registered under it, so
  // the browser reports the target as unavailable instead of opening some other form set.
  EFI_GUID FormSetGuid = EFI_HII_DRIVER_HEALTH_FORMSET_GUID;
  FindHealthFormSet(Record->FormHiiHandle, &FormSetGuid);
  AppendGotoOpCode(Buffer, Title, Detail, &FormSetGuid, DevicePath);
}

}  // namespace

VOID RefreshHealthForm(BOOLEAN ConfigOnly) {
  RefreshHealthTable();

  OpCodeBuffer *Start = OpCodeBufferCreate();
  OpCodeBuffer *End = OpCodeBufferCreate();
  if (Start == nullptr || End == nullptr || AppendLabelOpCode(Start, LIST_START_LABEL) == nullptr ||
      AppendLabelOpCode(End, LIST_END_LABEL) == nullptr) {
    OpCodeBufferFree(Start);
    OpCodeBufferFree(End);
    return;
  }

  for (UINTN Index = 0; Index < HealthCount; Index++) {
    const HealthRecord *Record = &HealthTable[Index];
    const BOOLEAN ConfigurationRequired = Record->HealthStatus == EfiDriverHealthStatusConfigurationRequired;
    if (ConfigOnly && !ConfigurationRequired) continue;
    const EFI_STRING_ID Title = BuildEntryTitle(Record);
    const EFI_STRING_ID Detail = BuildEntryDetail(Record);
    switch (Record->HealthStatus) {
      case EfiDriverHealthStatusConfigurationRequired:
        AppendConfigurationEntry(Start, Record, Title, Detail);
        break;
      case EfiDriverHealthStatusRepairRequired:
      case EfiDriverHealthStatusReconnectRequired:
      case EfiDriverHealthStatusRebootRequired:
        // The question identifier leads the callback back to this record.
        AppendActionOpCode(Start, (EFI_QUESTION_ID)(Index + FIRST_ENTRY_QUESTION_ID), Title, Detail,
                           EFI_IFR_FLAG_CALLBACK, 0);
        break;
      default:
        AppendTextOpCode(Start, Title, 0, Detail);
        break;
    }
  }

  UpdateFormBetweenLabels(HealthHiiHandle, ConfigOnly ? &CONFIG_LIST_FORMSET_GUID : &FULL_LIST_FORMSET_GUID,
                          HEALTH_FORM_ID, Start, End);
  OpCodeBufferFree(Start);
  OpCodeBufferFree(End);
}

EFI_STATUS EFIAPI RepairProgress(UINTN Value, UINTN Limit) { return EFI_SUCCESS; }
