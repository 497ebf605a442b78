// The form browser's engine: the only stage that calls drivers. It fills the form state
// from the HII database (form sets parsed, strings in the display language, values read
// through configuration routing by the device path of the form set's handle), carries
// out the input stage's commands and what the drivers answer:
//
//   - callbacks: FORM_OPEN once to each callback question of a form the user enters,
//     before its values are read, then RETRIEVE; CHANGING and CHANGED around every
//     change; FORM_CLOSE to the questions it opened when the user leaves the form.
//     A form that a callback changes under the user stays entered: it is read again
//     (its edit buffers, history and selected question kept), FORM_OPEN goes only to
//     questions the change brought, and RETRIEVE to every callback question again.
//   - action requests (submit, discard, apply, exit, reset, reconnect) as drivers ask;
//   - submit through RouteConfig (buffer stores) or SetVariable (variable stores),
//     field by field, then SUBMITTED, and read-only values read again;
//   - F9's defaults: the driver's ALTCFG section, the form's own defaults, and the
//     driver's DEFAULT_STANDARD answer;
//   - cross-references into forms and other form sets (by GUID or by device path);
//   - BrowserCallback: the uncommitted storage of the form set on show.
//
// A store the browser cannot read (routing refused it: a form set whose handle has no
// device path has no storage to route) is not held: its questions show no value and
// take none, BrowserCallback does not serve it, and nothing of it is saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/browser/form-input.h"
#include "host/browser/form-state.h"
#include "uefi/form-browser2.h"

namespace vesk::host {

class Platform;

namespace browser {

class FormEngine {
 public:
  FormEngine(Platform &platform, FormState &state);
  FormEngine(const FormEngine &) = delete;
  FormEngine &operator=(const FormEngine &) = delete;

  // A new SendForm: the form sets of `handles` that match `wanted` (their GUID or a
  // class) become the state's candidates; when there is one, it is opened at `formId`
  // (0: its first form shown), else the chooser shows. EFI_NOT_FOUND when none matches.
  EFI_STATUS Begin(const EFI_HII_HANDLE *handles, size_t count, const EFI_GUID &wanted, EFI_FORM_ID formId);
  // Carries a command out. The command must stay as it is until this returns.
  void Execute(const Command &command);
  // True once the user or a driver left the browser, or nothing is left to show.
  bool Finished() const;
  // What SendForm hands back, and whether a saved change waits for a reset.
  EFI_BROWSER_ACTION_REQUEST Result() const { return result_; }
  void SetResult(EFI_BROWSER_ACTION_REQUEST request) { result_ = request; }
  bool ResetRequired() const { return resetRequired_; }
  // Drops what is left of the SendForm (after the form sets were closed).
  void End();

  EFI_STATUS BrowserCallback(UINTN *size, EFI_STRING data, bool retrieve, const EFI_GUID *guid, const CHAR16 *name);

 private:
  enum class Scope : uint8_t { kFormSet, kForm, kQuestion };

  // Form sets and forms.
  bool OpenSession(EFI_HII_HANDLE hii, const EFI_GUID &guid, EFI_FORM_ID formId, EFI_QUESTION_ID questionId);
  bool LoadFormSet(OpenFormSet &s, const std::vector<uint8_t> &list);
  void ReadStrings(OpenFormSet &s);
  void RefreshStrings(OpenFormSet &s);
  void LoadStorages(OpenFormSet &s);
  std::u16string FieldRequest(const OpenFormSet &s, EFI_VARSTORE_ID storeId) const;
  void EnterForm(OpenFormSet &s, EFI_FORM_ID formId, EFI_QUESTION_ID questionId);
  void OpenCurrentForm(OpenFormSet &s);
  void SendFormOpen(OpenFormSet &s);
  void AfterCallback();
  void CloseCurrentForm(OpenFormSet &s);
  void LeaveForm();
  void LeaveFormSet();
  void ExitAll(EFI_BROWSER_ACTION_REQUEST request);
  void ReconnectIfAsked(OpenFormSet &s);
  bool ReadAgainIfChanged(OpenFormSet &s);
  void HonourRequest(EFI_BROWSER_ACTION_REQUEST request);

  // Callbacks.
  EFI_STATUS Callback(OpenFormSet &s, EFI_BROWSER_ACTION action, const IfrStatement &q, EFI_IFR_TYPE_VALUE *value,
                      EFI_BROWSER_ACTION_REQUEST *request);
  void Retrieve(OpenFormSet &s);
  EFI_IFR_TYPE_VALUE CurrentValue(const OpenFormSet &s, const IfrStatement &q) const;
  std::u16string LiveText(const OpenFormSet &s, EFI_STRING_ID id) const;

  // User changes.
  bool ChangeNumeric(const IfrStatement &q, uint64_t value);
  bool ChangeString(const IfrStatement &q, const std::u16string &text);
  void SelectAction(const IfrStatement &q);
  void FollowRef(const IfrStatement &q);
  EFI_HII_HANDLE FindRefTarget(const OpenFormSet &s, const IfrStatement &q, const EFI_HII_REF &target,
                               EFI_GUID *foundGuid) const;

  // Submit, discard, defaults (form-engine-submit.cpp).
  bool Submit(OpenFormSet &s, Scope scope, EFI_QUESTION_ID questionId);
  void Discard(OpenFormSet &s, Scope scope, EFI_QUESTION_ID questionId);
  void RefreshReadOnly(OpenFormSet &s);
  void LoadDefaults(OpenFormSet &s);
  std::optional<uint64_t> StaticDefault(const OpenFormSet &s, const IfrStatement &q) const;

  Platform &platform_;
  FormState &state_;
  bool exitAll_ = false;
  bool formOpening_ = false;  // FORM_OPEN callbacks are being sent: BrowserCallback is refused
  bool resetRequired_ = false;
  EFI_BROWSER_ACTION_REQUEST result_ = EFI_BROWSER_ACTION_REQUEST_NONE;

  // Working data kept across driver calls. A driver may reset the platform from inside
  // a callback, which leaves every frame between the boot loop and the driver, so what
  // a frame needs across a driver call lives here. Stacks, since a callback may bring
  // another round of callbacks.
  std::deque<std::vector<IfrStatement>> questionRounds_;  // callback questions of a round
  struct SubmitRound {
    std::map<EFI_VARSTORE_ID, std::vector<std::pair<size_t, size_t>>> fields;  // offset, width
    std::map<EFI_VARSTORE_ID, uint8_t> questionFlags;                          // of the questions saved per store
    std::vector<IfrStatement> submitted;
    std::u16string configuration;
  };
  std::deque<SubmitRound> submitRounds_;
  std::deque<std::u16string> requests_;  // configuration requests on their way to a driver
  // RefreshReadOnly's: the byte ranges of read-only questions per storage.
  std::map<EFI_VARSTORE_ID, std::vector<std::pair<size_t, size_t>>> readOnlyFields_;
};

}  // namespace browser

}  // namespace vesk::host
