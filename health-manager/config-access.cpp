// The manager's EFI_HII_CONFIG_ACCESS_PROTOCOL: it keeps no settings, and its callbacks
// are where the lists are built and the user's actions are carried out.
#include "health-manager/health-manager.h"
#include "support/platform-binding.h"

EFI_HII_CONFIG_ACCESS_PROTOCOL HealthConfigAccess = {ExtractConfig, RouteConfig, Callback};

namespace {

// Carries out what the record's status asks for. Reconnect and reboot may end in a warm
// reset, which does not come back.
VOID ActOnRecord(const HealthRecord *Record) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  switch (Record->HealthStatus) {
    case EfiDriverHealthStatusReconnectRequired:
      if (!EFI_ERROR(BootServices->DisconnectController(Record->ControllerHandle, nullptr, nullptr))) {
        BootServices->ConnectController(Record->ControllerHandle, nullptr, nullptr, TRUE);
        break;
      }
      // A controller that some driver will not let go of only comes back through a reset.
      PlatformBinding.RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      break;
    case EfiDriverHealthStatusRebootRequired:
      PlatformBinding.RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      break;
    case EfiDriverHealthStatusRepairRequired:
      // Whatever the outcome, the next list shows what the driver then reports.
      Record->HealthProtocol->Repair(Record->HealthProtocol, Record->ControllerHandle, Record->ChildHandle,
                                     RepairProgress);
      break;
    default:
      break;
  }
}

}  // namespace

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, EFI_STRING *Progress,
                                EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                              EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Configuration);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (QuestionId == FULL_LIST_QUESTION_ID || QuestionId == CONFIG_LIST_QUESTION_ID) {
    // The hidden questions: the only notice that a form set opened or closed.
    if (Action == EFI_BROWSER_ACTION_FORM_OPEN) {
      RefreshHealthForm(QuestionId == CONFIG_LIST_QUESTION_ID);
    } else if (Action == EFI_BROWSER_ACTION_FORM_CLOSE) {
      RestoreStringPackages();
    }
    return EFI_SUCCESS;
  }

  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  // An identifier that names no record of the current table (a stale form, or a question
  // that is not ours) is passed over.
  if (QuestionId < FIRST_ENTRY_QUESTION_ID || (UINTN)(QuestionId - FIRST_ENTRY_QUESTION_ID) >= HealthCount) {
    return EFI_SUCCESS;
  }
  // The table is rebuilt by the refresh below; act on a copy of the record. A driver
  // unloaded since the list was built left a record pointing into freed memory: act only
  // while its handle still carries that very protocol, else just show the list anew.
  const HealthRecord Record = HealthTable[QuestionId - FIRST_ENTRY_QUESTION_ID];
  VOID *Published = nullptr;
  if (!EFI_ERROR(PlatformBinding.BootServices->HandleProtocol(Record.DriverHandle, &EFI_DRIVER_HEALTH_PROTOCOL_GUID,
                                                              &Published)) &&
      Published == Record.HealthProtocol) {
    ActOnRecord(&Record);
  }
  RefreshHealthForm(FALSE);
  return EFI_SUCCESS;
}
