// The driver's EFI_HII_CONFIG_ACCESS_PROTOCOL: the form browser reads "MainFormState"
// (always rebuilt from the variable, so the form shows what is stored, not what is
// pending), commits a chosen mode into "PlatformConfig", and asks to leave the form.
#include "platform-setup/platform-setup.h"
#include "support/config-strings.h"
#include "support/memory.h"
#include "support/platform-binding.h"

EFI_HII_CONFIG_ACCESS_PROTOCOL SettingsConfigAccess = {};

namespace {

constexpr CHAR16 OFFSET_KEY[] = u"OFFSET";

// The request for every byte of the storage, named by our own header; null when the pool
// refuses.
CHAR16 *BuildFullRequest() {
  CHAR16 *Header = BuildConfigHdr(&SETTINGS_FORMSET_GUID, MAIN_FORM_STATE_NAME, SettingsDriverHandle);
  if (Header == nullptr) return nullptr;
  CHAR16 *Request = BuildBlockRequest(Header, sizeof(MainFormState));
  PoolFree(Header);
  return Request;
}

}  // namespace

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, EFI_STRING *Progress,
                                EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  if (Request != nullptr && !IsRequestForStorage(Request, &SETTINGS_FORMSET_GUID, MAIN_FORM_STATE_NAME)) {
    return EFI_NOT_FOUND;
  }

  MainFormState State;
  EFI_STATUS Status = BuildFormState(&State);
  if (EFI_ERROR(Status)) return Status;

  // A request naming only the storage (or no request at all) asks for all of it.
  CHAR16 *Built = nullptr;
  const CHAR16 *Used = Request;
  if (Request == nullptr || WideStringFind(Request, OFFSET_KEY) == nullptr) {
    Built = BuildFullRequest();
    if (Built == nullptr) return EFI_OUT_OF_RESOURCES;
    Used = Built;
  }

  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = PlatformBinding.HiiConfigRouting;
  Status =
      Routing->BlockToConfig(Routing, Used, reinterpret_cast<const UINT8 *>(&State), sizeof State, Results, Progress);

  // Progress must point into the caller's string, never into the one built here.
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (Built != nullptr) {
    *Progress = const_cast<EFI_STRING>(EFI_ERROR(Status) ? Request : Request + WideStringLength(Request));
  }
  PoolFree(Built);
  return Status;
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                              EFI_STRING *Progress) {
  if (Progress == nullptr) return EFI_INVALID_PARAMETER;
  if (Configuration == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STRING Start = const_cast<EFI_STRING>(Configuration);
  *Progress = Start;
  if (!IsRequestForStorage(Configuration, &SETTINGS_FORMSET_GUID, MAIN_FORM_STATE_NAME)) return EFI_NOT_FOUND;

  // The response lands on the state built from the variable: fields it leaves out keep
  // their stored values.
  MainFormState State;
  EFI_STATUS Status = BuildFormState(&State);
  if (EFI_ERROR(Status)) {
    *Progress = Start;
    return Status;
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = PlatformBinding.HiiConfigRouting;
  UINTN BlockSize = sizeof State;
  Status = Routing->ConfigToBlock(Routing, Configuration, reinterpret_cast<UINT8 *>(&State), &BlockSize, Progress);
  if (EFI_ERROR(Status)) return Status;

  // Only the mode travels back; the text is display only. Without a list (no device read
  // yet) no mode can be chosen.
  if (State.SelectedMode >= ResolutionList.Count) {
    *Progress = Start;
    return EFI_INVALID_PARAMETER;
  }
  PlatformConfigRecord Record;
  MemoryZero(&Record, sizeof Record);
  Record.PreferredWidth = ResolutionList.Entries[State.SelectedMode].Width;
  Record.PreferredHeight = ResolutionList.Entries[State.SelectedMode].Height;
  Status = PlatformBinding.RuntimeServices->SetVariable(SETTINGS_VARIABLE_NAME, &SETTINGS_FORMSET_GUID,
                                                        SETTINGS_VARIABLE_ATTRIBUTES, sizeof Record, &Record);
  if (EFI_ERROR(Status)) {
    *Progress = Start;
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  EFI_BROWSER_ACTION_REQUEST Request;
  if (QuestionId == CommitQuestion) {
    // The browser submits the form (RouteConfig writes the variable) and leaves it.
    Request = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
  } else if (QuestionId == DiscardQuestion) {
    Request = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
  } else {
    return EFI_SUCCESS;
  }
  if (ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  *ActionRequest = Request;
  return EFI_SUCCESS;
}
