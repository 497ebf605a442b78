// The protocol and the loop that joins the browser's stages: the view draws the form
// state, the console shows it and gives a key, the input stage turns the key into a
// command, the engine carries it out.
#include "host/browser/form-browser.h"

#include "host/core/core.h"
#include "host/core/member-trace.h"

#include <type_traits>

#include "host/browser-hii/form-browser-trace.h"
#include "host/browser/form-engine.h"
#include "host/browser/form-input.h"
#include "host/browser/form-state.h"
#include "host/browser/form-view.h"
#include "host/core/platform.h"
#include "host/helpers/protocol-record.h"

namespace vesk::host {

struct FormBrowser::State {
  using Binding = ProtocolRecord<EFI_FORM_BROWSER2_PROTOCOL, State>;

  explicit State(Platform &p) : platform(p), engine(p, forms) {}

  EFI_STATUS SendForm(EFI_HII_HANDLE *handles, UINTN count, const EFI_GUID *formSetGuid, EFI_FORM_ID formId,
                      EFI_BROWSER_ACTION_REQUEST *request);
  void Run();
  void Show();
  void AskForReset();

  Platform &platform;
  Binding binding{};
  EFI_HANDLE handle = nullptr;
  Console *console = nullptr;
  Screen screen;
  bool running = false;
  bool inputEnded = false;
  browser::FormState forms;
  browser::FormEngine engine;
};

namespace {

// The protocol record is the first member of the standard-layout Binding, so its address is also
// that of the Binding, which holds the pointer to the State. This works only for the record inside
// a FormBrowser; a copy of the record elsewhere has no owner behind it.
FormBrowser::State &StateOf(const EFI_FORM_BROWSER2_PROTOCOL *protocol) {
  auto *binding = reinterpret_cast<FormBrowser::State::Binding *>(const_cast<EFI_FORM_BROWSER2_PROTOCOL *>(protocol));
  return *binding->owner;
}

// The trace tables every form browser shares.
using browser_hii::kBrowserCallback;
using browser_hii::kSendForm;

EFI_STATUS EFIAPI SendFormEntry(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle, UINTN HandleCount,
                                const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  return internal::TraceMember<kSendForm>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("SendForm", internal::kAtMostNotify);
        if (This == nullptr) return EFI_INVALID_PARAMETER;
        return StateOf(This).SendForm(Handle, HandleCount, FormSetGuid, FormId, ActionRequest);
      },
      This, Handle, HandleCount, FormSetGuid, FormId, ScreenDimensions, ActionRequest);
}

EFI_STATUS EFIAPI BrowserCallbackEntry(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                       EFI_STRING ResultsData, BOOLEAN RetrieveData, const EFI_GUID *VariableGuid,
                                       const CHAR16 *VariableName) {
  return internal::TraceMember<kBrowserCallback>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("BrowserCallback", internal::kAtMostNotify);
        if (This == nullptr) return EFI_INVALID_PARAMETER;
        return StateOf(This).engine.BrowserCallback(ResultsDataSize, ResultsData, RetrieveData != FALSE, VariableGuid,
                                                    VariableName);
      },
      This, ResultsDataSize, ResultsData, RetrieveData, VariableGuid, VariableName);
}

}  // namespace

// ---- FormBrowser -----------------------------------------------------------------------

FormBrowser::FormBrowser(Platform &platform) : state_(std::make_unique<State>(platform)) {
  static_assert(std::is_standard_layout_v<State::Binding>, "the protocol record must start the binding");
  state_->binding.protocol.SendForm = SendFormEntry;
  state_->binding.protocol.BrowserCallback = BrowserCallbackEntry;
  // The State lives on the heap, so this address stays right for as long as the browser owns it.
  // StateOf depends on it for each call that comes in through the protocol.
  state_->binding.owner = state_.get();
}

FormBrowser::~FormBrowser() {
  // Only the address of the platform is compared, so nothing is called on a platform that is no
  // longer the current one.
  if (state_->handle != nullptr && Platform::Current() == &state_->platform) {
    state_->platform.UninstallProtocol(state_->handle, EFI_FORM_BROWSER2_PROTOCOL_GUID, &state_->binding.protocol);
  }
}

EFI_STATUS FormBrowser::Install() {
  if (state_->handle != nullptr) return EFI_ALREADY_STARTED;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      state_->platform.InstallProtocol(&handle, EFI_FORM_BROWSER2_PROTOCOL_GUID, &state_->binding.protocol);
  // The handle is recorded only on success. A failed install can therefore be tried again, and the
  // destructor then has nothing to remove.
  if (status == EFI_SUCCESS) state_->handle = handle;
  return status;
}

EFI_FORM_BROWSER2_PROTOCOL *FormBrowser::Protocol() { return &state_->binding.protocol; }
// SendForm answers EFI_NOT_READY until a console has been set.
void FormBrowser::SetConsole(Console *console) { state_->console = console; }
const Screen &FormBrowser::LastScreen() const { return state_->screen; }
bool FormBrowser::InputEnded() const { return state_->inputEnded; }

// ---- SendForm --------------------------------------------------------------------------

EFI_STATUS FormBrowser::State::SendForm(EFI_HII_HANDLE *handles, UINTN count, const EFI_GUID *formSetGuid,
                                        EFI_FORM_ID formId, EFI_BROWSER_ACTION_REQUEST *request) {
  if (handles == nullptr || count == 0) return EFI_INVALID_PARAMETER;
  if (running) return EFI_ACCESS_DENIED;
  if (console == nullptr) return EFI_NOT_READY;
  const EFI_GUID &wanted = formSetGuid != nullptr ? *formSetGuid : EFI_HII_PLATFORM_SETUP_FORMSET_GUID;
  running = true;
  EFI_STATUS status = engine.Begin(handles, count, wanted, formId);
  if (status == EFI_SUCCESS) {
    Run();
    if (engine.ResetRequired() && engine.Result() != EFI_BROWSER_ACTION_REQUEST_RESET && !inputEnded) AskForReset();
    if (request != nullptr) *request = engine.Result();
  }
  engine.End();
  running = false;
  return status;
}

// Each screen at the console's size now: a terminal may have been resized.
void FormBrowser::State::Show() {
  int columns = 0, rows = 0;
  console->Size(&columns, &rows);  // Draw keeps to 80x25 at least
  size_t top = 0;
  screen = browser::Draw(forms, columns, rows, &top);
  // The list keeps the scroll position it was drawn at, so that it does not jump back.
  if (browser::OpenFormSet *s = forms.Top(); s != nullptr && !s->history.empty()) s->history.back().top = top;
  console->Show(screen);
}

void FormBrowser::State::Run() {
  browser::Command command;
  while (!engine.Finished()) {
    Show();
    const Key key = console->ReadKey();
    browser::ReadKey(forms, key, browser::GeometryFor(screen.Columns(), screen.Rows()), &command);
    if (command.kind == browser::Command::kEndInput) inputEnded = true;
    engine.Execute(command);
  }
}

// Saved changes that take effect only after a reset: the user is asked as the browser
// exits; a reset asked for is handed to SendForm's caller as its action request.
void FormBrowser::State::AskForReset() {
  screen.Clear();
  browser::DrawPopup(
      screen, {u"Some of the saved changes take effect only after a reset.", u"", u"Enter = reset now   Esc = later"},
      browser::kNoSelection, false);
  console->Show(screen);
  for (;;) {
    const Key key = console->ReadKey();
    if (key.code == Key::kEnter || key.code == Key::kReset) {
      engine.SetResult(EFI_BROWSER_ACTION_REQUEST_RESET);
      return;
    }
    if (key.code == Key::kEnd) inputEnded = true;
    if (key.code == Key::kEscape || key.code == Key::kEnd) return;
  }
}

}  // namespace vesk::host
