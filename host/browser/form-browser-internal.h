// Internal state of the form browser, shared by its engine (form-browser.cpp) and its
// drawing (form-browser-view.cpp). Not for use outside these files.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/browser/edit-buffers.h"
#include "host/browser/form-browser.h"
#include "host/core/protocol-record.h"
#include "host/ifr/ifr-parser.h"
#include "uefi/hii-config-access.h"

namespace vesk::host {

namespace browser {

constexpr size_t kNone = static_cast<size_t>(-1);

// Screen geometry: where the parts of a screen go on a grid of `columns` x `rows`. At
// 80x25, the smallest size drawn, the list holds rows 2 to 21 and the prompt, value and
// help columns are 30, 20 and 24 cells wide; a larger grid gives the list its extra
// rows and shares its extra columns among the three (the prompt half, the others a
// quarter each).
struct Geometry {
  int listTop = 2;
  int listBottom = 21;  // last content row
  int promptColumn = 2;
  int promptWidth = 30;
  int valueColumn = 33;
  int valueWidth = 20;
  int helpBar = 54;
  int helpColumn = 56;
  int helpWidth = 24;
  int statusRow = 23;
  int hintRow = 24;

  int ListRows() const { return listBottom - listTop + 1; }
  // Subtitles and actions: the prompt column and the value column together.
  int WidePromptWidth() const { return helpBar - promptColumn - 1; }
};
Geometry GeometryFor(int columns, int rows);

struct Visit {
  EFI_FORM_ID formId = 0;
  size_t selected = kNone;  // statement index in the form
  size_t top = 0;           // first statement drawn
};

// One open form set. Sessions stack up as references lead into other form sets.
struct Session {
  EFI_HII_HANDLE hii = nullptr;
  EFI_GUID formSetGuid{};
  IfrFormSet formSet;
  std::vector<std::vector<uint8_t>> formsPackages;  // as parsed, to notice updates
  std::string language;
  EFI_HANDLE driverHandle = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = nullptr;
  std::vector<uint8_t> devicePath;
  EditBuffers buffers;  // the stores' edit buffers and the values of questions without storage
  bool loaded = false;  // stores read: BrowserCallback may serve them
  std::vector<Visit> history;
  bool reconnect = false;
};

enum class Mode : uint8_t { kBrowse, kEdit, kOptions, kMessage, kConfirmLeave, kChooser };

// A form set SendForm may show.
struct Candidate {
  EFI_HII_HANDLE hii = nullptr;
  EFI_GUID guid{};
  std::u16string title;
};

}  // namespace browser

struct FormBrowser::State {
  using Binding = ProtocolRecord<EFI_FORM_BROWSER2_PROTOCOL, State>;

  explicit State(Platform &p) : platform(p) {}

  Platform &platform;
  Binding binding{};
  EFI_HANDLE handle = nullptr;
  Console *console = nullptr;
  Screen screen;

  // ---- One SendForm --------------------------------------------------------------
  bool running = false;
  bool inputEnded = false;
  bool exitAll = false;
  EFI_BROWSER_ACTION_REQUEST result = EFI_BROWSER_ACTION_REQUEST_NONE;
  std::vector<std::unique_ptr<browser::Session>> sessions;
  std::vector<browser::Candidate> candidates;
  size_t chooserSelected = 0;
  browser::Mode mode = browser::Mode::kBrowse;
  std::u16string editText;    // kEdit
  size_t optionSelected = 0;  // kOptions: index among the visible options
  std::u16string message;     // kMessage: popup text
  bool messageIsError = false;
  std::u16string status;       // one-line notice until the next key
  bool formOpening = false;    // FORM_OPEN callbacks are being sent
  bool resetRequired = false;  // a saved change takes effect only after a reset

  // ---- Working data the browser keeps across driver calls ------------------------------
  // A driver may reset the platform from inside a callback, and the reset jump abandons
  // every frame between the boot loop and the driver without running a destructor. So no
  // frame that calls a driver owns memory: what it needs across the call lives here and
  // goes with the browser. Stacks, since a callback may bring another round of callbacks.
  IfrStatement acting;                                   // the question a key acts on
  std::vector<const IfrOption *> actingOptions;          // its visible options
  std::deque<std::vector<IfrStatement>> questionRounds;  // callback questions of a round
  struct SubmitRound {
    std::map<EFI_VARSTORE_ID, std::vector<std::pair<size_t, size_t>>> fields;  // offset, width
    std::map<EFI_VARSTORE_ID, uint8_t> questionFlags;                          // of the questions saved per store
    std::vector<IfrStatement> submitted;
    std::u16string configuration;
  };
  std::deque<SubmitRound> submitRounds;
  // RefreshReadOnly's: the byte ranges of read-only questions per storage, and the request.
  std::map<EFI_VARSTORE_ID, std::vector<std::pair<size_t, size_t>>> readOnlyFields;
  std::u16string readOnlyRequest;

  // ---- Engine (form-browser.cpp) ---------------------------------------------------
  EFI_STATUS SendForm(EFI_HII_HANDLE *handles, UINTN count, const EFI_GUID *formSetGuid, EFI_FORM_ID formId,
                      EFI_BROWSER_ACTION_REQUEST *request);
  EFI_STATUS BrowserCallback(UINTN *size, EFI_STRING data, bool retrieve, const EFI_GUID *guid, const CHAR16 *name);

  browser::Session *Top() { return sessions.empty() ? nullptr : sessions.back().get(); }
  const IfrForm *CurrentForm(const browser::Session &s) const;
  bool OpenSession(EFI_HII_HANDLE hii, const EFI_GUID &guid, EFI_FORM_ID formId, EFI_QUESTION_ID questionId);
  bool LoadFormSet(browser::Session &s);
  void LoadStorages(browser::Session &s);
  std::u16string FieldRequest(const browser::Session &s, EFI_VARSTORE_ID storeId) const;
  void EnterForm(browser::Session &s, EFI_FORM_ID formId, EFI_QUESTION_ID questionId);
  void OpenCurrentForm(browser::Session &s);
  void AfterCallback();
  void CloseCurrentForm(browser::Session &s);
  void LeaveForm();
  void LeaveFormSet();
  void ExitAll(EFI_BROWSER_ACTION_REQUEST request);
  void ReconnectIfAsked(browser::Session &s);
  void AskForReset();
  void LoadDefaults(browser::Session &s);
  std::optional<uint64_t> StaticDefault(const browser::Session &s, const IfrStatement &q) const;
  bool RefreshIfChanged(browser::Session &s);
  void HonourRequest(EFI_BROWSER_ACTION_REQUEST request);

  EFI_STATUS Callback(browser::Session &s, EFI_BROWSER_ACTION action, const IfrStatement &q, EFI_IFR_TYPE_VALUE *value,
                      EFI_BROWSER_ACTION_REQUEST *request);
  void SendFormCallbacks(browser::Session &s, EFI_BROWSER_ACTION action);
  void Retrieve(browser::Session &s);

  std::optional<uint64_t> NumericValue(const browser::Session &s, const IfrStatement &q) const;
  std::u16string StringValue(const browser::Session &s, const IfrStatement &q) const;
  void StoreNumeric(browser::Session &s, const IfrStatement &q, uint64_t value, bool alsoOriginal);
  void StoreString(browser::Session &s, const IfrStatement &q, const std::u16string &text);
  uint8_t ValueType(const IfrStatement &q) const;
  EFI_IFR_TYPE_VALUE CurrentValue(const browser::Session &s, const IfrStatement &q) const;

  bool ChangeNumeric(const IfrStatement &q, uint64_t value);
  bool ChangeString(const IfrStatement &q, const std::u16string &text);
  void SelectAction(const IfrStatement &q);
  void FollowRef(const IfrStatement &q);
  EFI_HII_HANDLE FindRefTarget(const browser::Session &s, const IfrStatement &q, const EFI_HII_REF &target,
                               EFI_GUID *foundGuid) const;

  enum class Scope : uint8_t { kFormSet, kForm, kQuestion };
  bool Submit(browser::Session &s, Scope scope, EFI_QUESTION_ID questionId);
  void Discard(browser::Session &s, Scope scope, EFI_QUESTION_ID questionId);
  bool Modified(const browser::Session &s) const;

  bool Visible(const browser::Session &s, const IfrStatement &q) const;
  bool Grayed(const browser::Session &s, const IfrStatement &q) const;
  bool Selectable(const browser::Session &s, const IfrStatement &q) const;
  std::vector<const IfrOption *> VisibleOptions(const browser::Session &s, const IfrStatement &q) const;
  void FixSelection(browser::Session &s, EFI_QUESTION_ID preferred);
  const IfrStatement *Selected(browser::Session &s);

  void ShowMessage(const std::u16string &text, bool error);
  std::u16string Text(const browser::Session &s, EFI_STRING_ID id) const;

  // ---- Keys and drawing (form-browser-view.cpp) --------------------------------------
  void Run();
  void Dispatch(const Key &key);
  void BrowseKey(const Key &key);
  void EditKey(const Key &key);
  void OptionsKey(const Key &key);
  void ConfirmKey(const Key &key);
  void ChooserKey(const Key &key);
  void Draw();
  void DrawForm(browser::Session &s);
  std::u16string ValueText(const browser::Session &s, const IfrStatement &q) const;
  void DrawPopup(const std::vector<std::u16string> &lines, size_t highlight, bool error);
  void MoveSelection(int delta);
  void MovePage(int direction);
  void StepValue(const IfrStatement &q, bool up);
  std::u16string OptionText(const browser::Session &s, const IfrStatement &q, const IfrOption &option) const;
  // After a save: the values of read-only questions are read again from their storage,
  // as the driver may derive them from what was saved.
  void RefreshReadOnly(browser::Session &s);
};

}  // namespace vesk::host
