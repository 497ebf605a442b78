// Form browser engine: the protocol, form-set sessions, edit buffers, callbacks,
// action requests, submit and discard.
#include "host/browser/form-browser.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "host/browser/form-browser-hii.h"
#include "host/browser/form-browser-internal.h"
#include "host/browser/form-conditions.h"
#include "host/browser/form-navigation.h"
#include "host/core/names.h"
#include "host/core/platform.h"
#include "support/memory.h"
#include "uefi/boot-services.h"
#include "uefi/runtime-services.h"

namespace vesk::host {

using browser::kNone;
using browser::Mode;
using browser::Session;
using browser::Storage;
using browser::Visit;
namespace hii = browser_hii;

namespace {

// The protocol record is the first member of the standard-layout Binding, so its address is also
// that of the Binding, which holds the pointer to the State. This works only for the record inside
// a FormBrowser; a copy of the record elsewhere has no owner behind it.
FormBrowser::State &StateOf(const EFI_FORM_BROWSER2_PROTOCOL *protocol) {
  auto *binding = reinterpret_cast<FormBrowser::State::Binding *>(const_cast<EFI_FORM_BROWSER2_PROTOCOL *>(protocol));
  return *binding->owner;
}

// The firmware calling convention allows no member function here, so this finds the State from the
// protocol pointer and passes the call on. The screen dimensions are not passed on: the layout
// follows the size of the console.
EFI_STATUS EFIAPI SendFormEntry(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle, UINTN HandleCount,
                                const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return StateOf(This).SendForm(Handle, HandleCount, FormSetGuid, FormId, ActionRequest);
}

EFI_STATUS EFIAPI BrowserCallbackEntry(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                       EFI_STRING ResultsData, BOOLEAN RetrieveData, const EFI_GUID *VariableGuid,
                                       const CHAR16 *VariableName) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return StateOf(This).BrowserCallback(ResultsDataSize, ResultsData, RetrieveData != FALSE, VariableGuid, VariableName);
}

std::u16string Widen(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string StatusText(EFI_STATUS status) { return Widen(StatusName(status)); }

bool HasCallback(const IfrStatement &q) { return q.isQuestion && (q.questionFlags & EFI_IFR_FLAG_CALLBACK) != 0; }

// Questions whose value lives in a byte range of a storage.
bool UsesStorage(const Session &s, const IfrStatement &q) { return s.buffers.Holds(q); }

// A zero GUID in a cross-reference means that no particular form set is named.
bool ZeroGuid(const EFI_GUID &g) {
  static const EFI_GUID zero{};
  return GuidEquals(g, zero);
}

// A response may carry alternative configurations after the current one; only the
// current one fills the edit buffer.
std::u16string CurrentConfiguration(const std::u16string &response) {
  // The first configuration starts with "GUID=" without an ampersand, so the search can only hit
  // the start of a following one. Everything before that point belongs to the current
  // configuration.
  size_t next = response.find(u"&GUID=");
  return next == std::u16string::npos ? response : response.substr(0, next);
}

// Text with a character that is not a hex digit gives all ones. As an offset or width that value
// fails the range test in MarkCovered, and as an ALTCFG number it does not match the standard
// class. Empty text gives 0.
uint64_t HexValue(const std::u16string &text) {
  uint64_t v = 0;
  for (char16_t c : text) {
    int d = c >= u'0' && c <= u'9'   ? c - u'0'
            : c >= u'a' && c <= u'f' ? c - u'a' + 10
            : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                     : -1;
    if (d < 0) return ~uint64_t{0};
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// The ALTCFG=0000 (standard defaults) section of an ExtractConfig answer, without its
// ALTCFG element, so that it reads as an ordinary configuration; empty when there is none.
std::u16string StandardDefaultSection(const std::u16string &response) {
  for (size_t at = response.find(u"&GUID="); at != std::u16string::npos; at = response.find(u"&GUID=", at + 1)) {
    size_t end = response.find(u"&GUID=", at + 1);
    // Takes one configuration from its GUID up to the next, without the leading ampersand, so that
    // it looks like a configuration standing alone.
    std::u16string section = response.substr(at + 1, end == std::u16string::npos ? std::u16string::npos : end - at - 1);
    size_t alt = section.find(u"&ALTCFG=");
    if (alt == std::u16string::npos || HexValue(section.substr(alt + 8, 4)) != EFI_HII_DEFAULT_CLASS_STANDARD) continue;
    // Removes "&ALTCFG=" and its four digits, 8 + 4 = 12 characters, which leaves the header
    // followed directly by the fields.
    return section.erase(alt, 12);
  }
  return {};
}

// Marks the bytes an OFFSET/WIDTH/VALUE section gives values for.
void MarkCovered(const std::u16string &section, std::vector<bool> *known) {
  // Until an OFFSET has been read the offset is all ones and no VALUE can mark anything. OFFSET=4,
  // WIDTH=2 and a VALUE mark bytes 4 and 5.
  uint64_t offset = ~uint64_t{0}, width = 0;
  size_t at = 0;
  while (at < section.size()) {
    size_t next = section.find(u'&', at);
    std::u16string element = section.substr(at, next == std::u16string::npos ? std::u16string::npos : next - at);
    if (element.rfind(u"OFFSET=", 0) == 0) offset = HexValue(element.substr(7));
    if (element.rfind(u"WIDTH=", 0) == 0) width = HexValue(element.substr(6));
    // The width is compared with what is left after the offset, because offset + width could wrap
    // round. A field that reaches past the end of the storage is skipped as a whole.
    if (element.rfind(u"VALUE=", 0) == 0 && offset < known->size() && width <= known->size() - offset) {
      std::fill_n(known->begin() + static_cast<std::ptrdiff_t>(offset), width, true);
    }
    if (next == std::u16string::npos) break;
    at = next + 1;
  }
}

}  // namespace

// ---- FormBrowser ---------------------------------------------------------------------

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

// ---- SendForm ------------------------------------------------------------------------

EFI_STATUS FormBrowser::State::SendForm(EFI_HII_HANDLE *handles, UINTN count, const EFI_GUID *formSetGuid,
                                        EFI_FORM_ID formId, EFI_BROWSER_ACTION_REQUEST *request) {
  if (handles == nullptr || count == 0) return EFI_INVALID_PARAMETER;
  // One State serves the whole browser, so a driver that calls SendForm from inside one of its
  // form callbacks is turned down; a second run would overwrite the sessions and the mode of the
  // first.
  if (running) return EFI_ACCESS_DENIED;
  if (console == nullptr) return EFI_NOT_READY;
  const EFI_GUID &wanted = formSetGuid != nullptr ? *formSetGuid : EFI_HII_PLATFORM_SETUP_FORMSET_GUID;

  candidates.clear();
  for (UINTN i = 0; i < count; ++i) {
    std::vector<uint8_t> list = hii::ExportList(handles[i]);
    std::string language = hii::BestLanguage(hii::Languages(handles[i]), hii::PlatformLanguage());
    for (const auto &package : hii::FormsPackages(list)) {
      IfrParseResult parsed = ParseFormPackage(package.data(), package.size());
      for (const IfrFormSet &fs : parsed.formSets) {
        if (fs.Matches(wanted)) {
          // The form set's own GUID is stored, not the wanted one, because LoadFormSet later looks
          // for an exact match on it. The same form set published on several handles gives one
          // candidate for each.
          candidates.push_back({handles[i], fs.guid, hii::String(handles[i], fs.title, language)});
        }
      }
    }
  }
  if (candidates.empty()) return EFI_NOT_FOUND;

  running = true;
  // Clears what an earlier call left behind. This must come before OpenSession, whose callbacks
  // may already set any of these.
  exitAll = false;
  resetRequired = false;
  result = EFI_BROWSER_ACTION_REQUEST_NONE;
  status.clear();
  mode = Mode::kBrowse;
  // The form id asked for counts only when there is a single candidate. A form set picked in the
  // chooser opens at its first form that is shown.
  if (candidates.size() == 1) {
    OpenSession(candidates[0].hii, candidates[0].guid, formId, 0);  // a failure leaves its message to show
  } else {
    // Several form sets: the user picks one, and comes back here after leaving it.
    mode = Mode::kChooser;
    chooserSelected = 0;
  }
  Run();
  // Asked after the key loop, when all sessions have been left or closed. There is no point in
  // asking when a reset has already been requested, or when the input has ended.
  if (resetRequired && result != EFI_BROWSER_ACTION_REQUEST_RESET && !inputEnded) AskForReset();
  sessions.clear();
  candidates.clear();
  mode = Mode::kBrowse;
  running = false;
  if (request != nullptr) *request = result;
  return EFI_SUCCESS;
}

// Saved changes that take effect only after a reset: the user is asked as the browser
// exits; a reset asked for is handed to SendForm's caller as its action request.
void FormBrowser::State::AskForReset() {
  // Draws and reads keys by itself, because the key loop has already ended. Keys without a meaning
  // here are ignored until the user decides. A reset key counts as consent, and the end of the
  // input as "later".
  screen.Clear();
  DrawPopup({u"Some of the saved changes take effect only after a reset.", u"", u"Enter = reset now   Esc = later"},
            kNone, false);
  console->Show(screen);
  for (;;) {
    Key key = console->ReadKey();
    if (key.code == Key::kEnter || key.code == Key::kReset) {
      result = EFI_BROWSER_ACTION_REQUEST_RESET;
      return;
    }
    if (key.code == Key::kEnd) inputEnded = true;
    if (key.code == Key::kEscape || key.code == Key::kEnd) return;
  }
}

// Reads the form set afresh from the HII database. On failure the session keeps the form set it
// had, since it is assigned only when the GUID matches. A parse error does not stop the loading:
// the user gets a status line, and whatever was parsed is used.
bool FormBrowser::State::LoadFormSet(Session &s) {
  std::vector<uint8_t> list = hii::ExportList(s.hii);
  std::vector<std::vector<uint8_t>> packages = hii::FormsPackages(list);
  for (const auto &package : packages) {
    IfrParseResult parsed = ParseFormPackage(package.data(), package.size());
    for (IfrFormSet &fs : parsed.formSets) {
      if (!GuidEquals(fs.guid, s.formSetGuid)) continue;
      if (!parsed.errors.empty()) status = u"Form data damaged: " + Widen(parsed.errors.front());
      s.formSet = std::move(fs);
      // The raw packages are kept as a snapshot. RefreshIfChanged compares them with the database
      // to find out whether the driver has changed its forms.
      s.formsPackages = std::move(packages);
      return true;
    }
    if (!parsed.errors.empty()) status = u"Form data damaged: " + Widen(parsed.errors.front());
  }
  return false;
}

bool FormBrowser::State::OpenSession(EFI_HII_HANDLE hiiHandle, const EFI_GUID &guid, EFI_FORM_ID formId,
                                     EFI_QUESTION_ID questionId) {
  auto s = std::make_unique<Session>();
  s->hii = hiiHandle;
  s->formSetGuid = guid;
  if (!LoadFormSet(*s)) {
    ShowMessage(u"The form set is not available.", true);
    return false;
  }
  s->language = hii::BestLanguage(hii::Languages(hiiHandle), hii::PlatformLanguage());
  s->driverHandle = hii::DriverHandle(hiiHandle);
  s->access = hii::ConfigAccess(hiiHandle);
  s->devicePath = hii::DevicePath(s->driverHandle);
  if (formId == 0) {
    // The first form that is shown.
    for (const IfrForm &f : s->formSet.forms) {
      bool suppressed = false;
      for (const IfrCondition &c : f.conditions) {
        // No storage has been read yet, so each question a condition asks for is reported as
        // having no value.
        suppressed = suppressed || EvaluateCondition(c, [](EFI_QUESTION_ID) { return std::nullopt; });
      }
      if (!f.disabled && !suppressed) {
        formId = f.id;
        break;
      }
    }
  }
  // This check also covers a form id that came from the caller or from a cross-reference. No
  // session has been pushed yet, so a failure leaves the sessions as they were.
  if (s->formSet.FindForm(formId) == nullptr || s->formSet.FindForm(formId)->disabled) {
    ShowMessage(u"The form set has no form to show.", true);
    return false;
  }
  // The session must be on the stack before its form is entered, because the callbacks sent on the
  // way work on Top(). The stack owns sessions by pointer, so references to other sessions stay
  // valid when it grows.
  sessions.push_back(std::move(s));
  EnterForm(*sessions.back(), formId, questionId);
  return true;
}

const IfrForm *FormBrowser::State::CurrentForm(const Session &s) const {
  if (s.history.empty()) return nullptr;
  return s.formSet.FindForm(s.history.back().formId);
}

// "&OFFSET=..&WIDTH=.." for each distinct field of the store that a question of the form
// set uses, in offset order.
std::u16string FormBrowser::State::FieldRequest(const Session &s, EFI_VARSTORE_ID storeId) const {
  std::vector<std::pair<size_t, size_t>> fields;
  for (const IfrForm &form : s.formSet.forms) {
    for (const IfrStatement &q : form.statements) {
      if (!q.isQuestion || q.varStoreId != storeId) continue;
      size_t width = QuestionStorageWidth(q);
      // Questions without a width have nothing stored and are left out.
      if (width != 0) fields.emplace_back(q.varOffset, width);
    }
  }
  std::sort(fields.begin(), fields.end());
  // Two questions on the same field are asked for once: the pairs (4,2), (0,1), (4,2) become
  // (0,1), (4,2). Fields that overlap but differ in offset or width all stay in the request.
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  std::u16string request;
  for (const auto &[offset, width] : fields)
    request += u"&OFFSET=" + hii::HexText(offset) + u"&WIDTH=" + hii::HexText(width);
  return request;
}

void FormBrowser::State::LoadStorages(Session &s) {
  for (const IfrVarStore &store : s.formSet.varStores) {
    // Stores that are already loaded are left alone, pending edits included. RefreshIfChanged
    // counts on this when it calls here to fill in only the stores that are missing.
    if (s.buffers.stores.count(store.id) != 0) continue;
    Storage storage;
    storage.store = store;
    // The block starts as zeros, so bytes that the driver or the variable does not supply read as
    // 0. A name/value store has no byte block at all.
    storage.current.assign(store.kind == IfrVarStore::kNameValue ? 0 : store.size, 0);
    if (store.kind == IfrVarStore::kBuffer && store.size > 0) {
      // As a firmware browser does: through configuration routing, which finds the driver
      // by the request's PATH, asking for the fields the form set's questions use.
      std::u16string fields = FieldRequest(s, store.id);
      if (!fields.empty()) {
        std::u16string request = hii::ConfigHdr(store.guid, store.name, s.devicePath) + fields;
        EFI_STATUS st = EFI_SUCCESS;
        std::optional<std::u16string> response = hii::ExtractConfig(request, &st);
        if (response) {
          EFI_STATUS conv = hii::ConfigToBlock(CurrentConfiguration(*response), &storage.current);
          if (conv != EFI_SUCCESS) status = u"Storage " + Widen(store.name) + u" unreadable: " + StatusText(conv);
          // Defaults the driver offers for F9, kept as given.
          std::u16string defaults = StandardDefaultSection(*response);
          std::vector<uint8_t> block(store.size, 0);
          if (!defaults.empty() && hii::ConfigToBlock(defaults, &block) == EFI_SUCCESS) {
            storage.standardDefault = std::move(block);
            // A zero in the default block could be a real default or just a byte nobody mentioned.
            // This map tells the two apart, byte by byte, and StaticDefault reads it before it
            // trusts the block.
            storage.standardKnown.assign(store.size, false);
            // Skips the header, so that scanning begins at the first OFFSET element. If there is
            // none, npos + 1 is 0 and the whole text is scanned, which marks nothing.
            MarkCovered(defaults.substr(std::min(defaults.size(), defaults.find(u"&OFFSET=") + 1)),
                        &storage.standardKnown);
          }
        } else {
          status = u"Storage " + Widen(store.name) + u" unavailable: " + StatusText(st);
        }
      }
    } else if (store.kind == IfrVarStore::kEfiVariable && store.size > 0) {
      std::vector<uint8_t> data;
      if (platform.FetchVariable(Widen(store.name), store.guid, &data)) {
        // A variable shorter than the store fills only its beginning, and a longer one is cut to
        // the store's size. A variable that does not exist leaves the zeros.
        std::copy_n(data.begin(), std::min(data.size(), storage.current.size()), storage.current.begin());
      }
    }
    // Taken after all reading is done, so a freshly loaded store has no modified fields. From here
    // on, the difference between current and original is what Submit saves and Discard undoes.
    storage.original = storage.current;
    s.buffers.stores.emplace(store.id, std::move(storage));
  }
  // Set even when a store could not be read. It makes OpenCurrentForm load only once per session
  // and opens BrowserCallback for the driver.
  s.loaded = true;
}

// ---- Callbacks ---------------------------------------------------------------------

uint8_t FormBrowser::State::ValueType(const IfrStatement &q) const {
  switch (q.kind) {
    case IfrStatementKind::kCheckBox:
      return EFI_IFR_TYPE_BOOLEAN;
    case IfrStatementKind::kNumeric:
    case IfrStatementKind::kOneOf:
      // The size bits count up in the same order as the type constants: size 2, a four-byte
      // number, gives EFI_IFR_TYPE_NUM_SIZE_32.
      return static_cast<uint8_t>(EFI_IFR_TYPE_NUM_SIZE_8 + (q.flags & EFI_IFR_NUMERIC_SIZE));
    case IfrStatementKind::kString:
    case IfrStatementKind::kPassword:
      return EFI_IFR_TYPE_STRING;
    case IfrStatementKind::kAction:
      return EFI_IFR_TYPE_ACTION;
    case IfrStatementKind::kRef:
      return EFI_IFR_TYPE_REF;
    case IfrStatementKind::kDate:
      return EFI_IFR_TYPE_DATE;
    case IfrStatementKind::kTime:
      return EFI_IFR_TYPE_TIME;
    case IfrStatementKind::kOrderedList:
      return EFI_IFR_TYPE_BUFFER;
    default:
      return EFI_IFR_TYPE_UNDEFINED;
  }
}

EFI_IFR_TYPE_VALUE FormBrowser::State::CurrentValue(const Session &s, const IfrStatement &q) const {
  EFI_IFR_TYPE_VALUE v;
  // The whole union is cleared first, so that a field narrower than the union has zeros above it.
  // A one-byte value can then be read through any of the wider number members.
  std::memset(&v, 0, sizeof v);
  switch (q.kind) {
    case IfrStatementKind::kAction:
      v.string = q.questionConfig;
      break;
    case IfrStatementKind::kRef:
      v.ref.QuestionId = q.refQuestionId;
      v.ref.FormId = q.refFormId;
      v.ref.FormSetGuid = q.refFormSet;
      v.ref.DevicePath = q.refDevicePath;
      break;
    case IfrStatementKind::kString:
    case IfrStatementKind::kPassword:
      break;  // no string of the browser's own is made for the value
    default:
      if (UsesStorage(s, q)) {
        const Storage &st = s.buffers.stores.at(q.varStoreId);
        // Copies the field to the start of the union, where little-endian order makes it the low
        // bytes of the number. The copy is limited to the size of the union, so a longer field is
        // passed only in part.
        std::memcpy(&v, st.current.data() + q.varOffset, std::min(QuestionStorageWidth(q), sizeof v));
      } else if (auto n = NumericValue(s, q)) {
        v.u64 = *n;
      }
      break;
  }
  return v;
}

EFI_STATUS FormBrowser::State::Callback(Session &s, EFI_BROWSER_ACTION action, const IfrStatement &q,
                                        EFI_IFR_TYPE_VALUE *value, EFI_BROWSER_ACTION_REQUEST *request) {
  *request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // A driver without a callback is reported as EFI_UNSUPPORTED. The change methods treat that as
  // no objection, so the browser goes on with its own value.
  if (s.access == nullptr || s.access->Callback == nullptr) return EFI_UNSUPPORTED;
  // The task priority level is noted so that a callback which returns at another level is noticed.
  // The local status here hides the State's status line of the same name.
  EFI_TPL level = platform.CurrentTpl();
  EFI_STATUS status = s.access->Callback(s.access, action, q.questionId, ValueType(q), value, request);
  platform.CheckReturnLevel(level, "a form callback");
  return status;
}

// FORM_OPEN or FORM_CLOSE for every callback question of the current form, suppressed
// ones included: drivers use hidden questions to learn that a form opened.
void FormBrowser::State::SendFormCallbacks(Session &s, EFI_BROWSER_ACTION action) {
  const IfrForm *form = CurrentForm(s);
  if (form == nullptr) return;
  // The questions are copied first, because a callback can change the form and so replace the
  // statements being walked over. Each round has its own list on a stack in the State, since
  // rounds can nest; the reference must stay valid while a nested round adds and removes its list.
  std::vector<IfrStatement> &questions = questionRounds.emplace_back();
  for (const IfrStatement &q : form->statements) {
    if (HasCallback(q)) questions.push_back(q);
  }
  for (const IfrStatement &q : questions) {
    EFI_IFR_TYPE_VALUE v = CurrentValue(s, q);
    // Requests made while a form opens or closes are dropped; only callbacks for something the
    // user did have theirs honoured.
    EFI_BROWSER_ACTION_REQUEST ignored;
    Callback(s, action, q, &v, &ignored);
  }
  questionRounds.pop_back();
}

void FormBrowser::State::Retrieve(Session &s) {
  const IfrForm *form = CurrentForm(s);
  if (form == nullptr) return;
  std::vector<IfrStatement> &questions = questionRounds.emplace_back();
  for (const IfrStatement &q : form->statements) {
    if (HasCallback(q)) questions.push_back(q);
  }
  for (const IfrStatement &q : questions) {
    EFI_IFR_TYPE_VALUE v = CurrentValue(s, q);
    EFI_BROWSER_ACTION_REQUEST ignored;
    // Any failure, including a driver that does not support the action, leaves the value read from
    // the storage in place.
    if (Callback(s, EFI_BROWSER_ACTION_RETRIEVE, q, &v, &ignored) != EFI_SUCCESS) continue;
    switch (q.kind) {
      case IfrStatementKind::kCheckBox:
        // The final true writes the original value as well as the current one, so what the driver
        // supplies here does not count as a change by the user.
        StoreNumeric(s, q, v.b != 0 ? 1 : 0, true);
        break;
      case IfrStatementKind::kNumeric:
      case IfrStatementKind::kOneOf:
        StoreNumeric(s, q, v.u64, true);
        break;
      case IfrStatementKind::kString:
      case IfrStatementKind::kPassword:
        // String id 0 means that the driver named no string. Otherwise the text is looked up at
        // once, and it is the text that goes into the storage, not the id.
        if (v.string != 0 && UsesStorage(s, q)) {
          std::u16string text = Text(s, v.string);
          s.buffers.StoreString(q, text, true);
        }
        break;
      default:
        break;
    }
  }
  questionRounds.pop_back();
  RefreshIfChanged(s);
}

// A form becomes the selected one: FORM_OPEN, values read (once per form set), RETRIEVE.
// A form open that updates its own form is taken as it stands: it is not sent again.
void FormBrowser::State::OpenCurrentForm(Session &s) {
  formOpening = true;  // the values are not read yet: BrowserCallback is refused
  SendFormCallbacks(s, EFI_BROWSER_ACTION_FORM_OPEN);
  formOpening = false;
  // FORM_OPEN may have changed the forms, so they are taken over before storages are read for
  // them. If the form set was removed, the history is now empty and Retrieve finds no form to work
  // on.
  RefreshIfChanged(s);
  if (!s.loaded) LoadStorages(s);
  Retrieve(s);
}

// After a callback on the form being shown: when the callback changed its package list,
// the browser takes the new form and runs its opening steps again, as firmware does.
void FormBrowser::State::AfterCallback() {
  Session *s = Top();
  if (s == nullptr || exitAll) return;
  // Nothing more is done when the forms are unchanged, when the form set was removed and its
  // message is up, or when another session has come on top in the meantime.
  if (!RefreshIfChanged(*s) || s->history.empty() || Top() != s) return;
  OpenCurrentForm(*s);
  FixSelection(*s, 0);
}

void FormBrowser::State::CloseCurrentForm(Session &s) {
  SendFormCallbacks(s, EFI_BROWSER_ACTION_FORM_CLOSE);
  RefreshIfChanged(s);
}

void FormBrowser::State::EnterForm(Session &s, EFI_FORM_ID formId, EFI_QUESTION_ID questionId) {
  // The history entry comes first, because CurrentForm, and through it each opening step, reads
  // the last entry.
  s.history.push_back({formId});
  OpenCurrentForm(s);
  FixSelection(s, questionId);
}

void FormBrowser::State::LeaveForm() {
  Session *s = Top();
  if (s == nullptr) return;
  CloseCurrentForm(*s);
  // The closing callbacks run driver code, so the top session is fetched again instead of being
  // taken for granted.
  s = Top();
  if (s == nullptr) return;
  // The history can be empty here, not just down to one entry, when the form set was removed while
  // its form closed. Both cases leave the form set.
  if (s->history.size() <= 1) {
    LeaveFormSet();
    return;
  }
  s->history.pop_back();
  // The form underneath goes through its full opening again, so its driver gets FORM_OPEN and
  // RETRIEVE when the user comes back to it.
  OpenCurrentForm(*s);
  FixSelection(*s, 0);
}

// A reconnect asked for by a callback or by a saved reconnect-required question, done as
// the user leaves the form set (or the browser).
void FormBrowser::State::ReconnectIfAsked(Session &s) {
  if (!s.reconnect || s.driverHandle == nullptr) return;
  // Cleared before the calls, so one request leads to one reconnect. Null driver and child
  // arguments stand for all of them, and TRUE connects the child controllers as well.
  s.reconnect = false;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  bs->DisconnectController(s.driverHandle, nullptr, nullptr);
  bs->ConnectController(s.driverHandle, nullptr, nullptr, TRUE);
}

void FormBrowser::State::LeaveFormSet() {
  Session *s = Top();
  if (s == nullptr) return;
  // Must come before the session is popped, since the session holds the flag and the driver
  // handle.
  ReconnectIfAsked(*s);
  sessions.pop_back();
  if (Session *below = Top()) {
    // A session below is there because a cross-reference led from it to another form set.
    // FollowRef closed its form at that time, so the form is opened again now.
    OpenCurrentForm(*below);
    FixSelection(*below, 0);
  } else if (candidates.size() > 1) {
    if (mode != Mode::kMessage) mode = Mode::kChooser;  // a pending message returns there too
  } else {
    exitAll = true;
  }
}

// Closes the sessions from the top down, with FORM_CLOSE and any pending reconnect for each.
// Unsaved edits go with them, so a caller that wants them saved must call Submit first. Every
// Session pointer is dead afterwards, which is why the change methods test exitAll and Top()
// before they use theirs again.
void FormBrowser::State::ExitAll(EFI_BROWSER_ACTION_REQUEST request) {
  result = request;
  while (Session *s = Top()) {
    CloseCurrentForm(*s);
    if (sessions.empty()) break;
    ReconnectIfAsked(*sessions.back());
    sessions.pop_back();
  }
  exitAll = true;
}

bool FormBrowser::State::RefreshIfChanged(Session &s) {
  std::vector<uint8_t> list = hii::ExportList(s.hii);
  std::vector<std::vector<uint8_t>> packages = hii::FormsPackages(list);
  if (packages == s.formsPackages) return false;
  // The question ids must be collected while the old form set is still in place. Statement indexes
  // mean nothing in the new one, so the selection is found again by id; 0 stands for nothing
  // selected.
  std::vector<Visit> history = s.history;
  std::vector<EFI_QUESTION_ID> selectedIds;
  for (const Visit &v : history) {
    const IfrForm *f = s.formSet.FindForm(v.formId);
    selectedIds.push_back(f != nullptr && v.selected < f->statements.size() ? f->statements[v.selected].questionId : 0);
  }
  if (!LoadFormSet(s)) {
    // The form set is gone from its package list: nothing left to show of it.
    s.history.clear();
    ShowMessage(u"The form set was removed.", true);
    return true;
  }
  // Uncommitted data stays, store by store, where the store kept its place and size.
  std::map<EFI_VARSTORE_ID, Storage> kept;
  for (const IfrVarStore &store : s.formSet.varStores) {
    // A store is carried over with its pending edits only if its id, size and kind are all the
    // same. If one of them differs, the byte offsets could mean something else, so the old
    // contents are dropped and the store is read anew.
    auto it = s.buffers.stores.find(store.id);
    if (it != s.buffers.stores.end() && it->second.store.size == store.size && it->second.store.kind == store.kind) {
      it->second.store = store;
      kept.emplace(store.id, std::move(it->second));
    }
  }
  bool missing = kept.size() != s.formSet.varStores.size();
  s.buffers.stores = std::move(kept);
  // Before the first load nothing is read here; OpenCurrentForm does it after FORM_OPEN.
  if (missing && s.loaded) LoadStorages(s);
  // The history stays as far as its forms still exist.
  s.history.clear();
  for (size_t i = 0; i < history.size(); ++i) {
    // The path is cut at the first form that no longer exists: with forms 1, 2, 3 in the history
    // and 2 gone, only 1 remains. FixSelection works on the last entry, so it is called after each
    // push.
    if (s.formSet.FindForm(history[i].formId) == nullptr) break;
    s.history.push_back({history[i].formId, kNone, history[i].top});
    FixSelection(s, selectedIds[i]);
  }
  return true;
}

// Carries out what a driver asked for in answer to a callback. Several requests close forms or
// whole sessions, so callers must check that their session is still on top before they touch it
// again.
void FormBrowser::State::HonourRequest(EFI_BROWSER_ACTION_REQUEST request) {
  Session *s = Top();
  if (s == nullptr) return;
  switch (request) {
    case EFI_BROWSER_ACTION_REQUEST_RESET:
      ExitAll(EFI_BROWSER_ACTION_REQUEST_RESET);
      break;
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT: {
      bool ok = true;
      // Submit stands on the left of the && so that it runs for each session even after one has
      // failed. The browser exits only when all of them were saved.
      for (auto &session : sessions) ok = Submit(*session, Scope::kFormSet, 0) && ok;
      if (ok) ExitAll(EFI_BROWSER_ACTION_REQUEST_SUBMIT);
      break;
    }
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      for (auto &session : sessions) Discard(*session, Scope::kFormSet, 0);
      ExitAll(EFI_BROWSER_ACTION_REQUEST_EXIT);
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      if (Submit(*s, Scope::kForm, 0)) LeaveForm();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      Discard(*s, Scope::kForm, 0);
      LeaveForm();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
      Submit(*s, Scope::kForm, 0);
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      Discard(*s, Scope::kForm, 0);
      break;
    case EFI_BROWSER_ACTION_REQUEST_RECONNECT:
      // Only noted here. ReconnectIfAsked does the work once the user leaves, since reconnecting
      // now could remove the form being shown.
      s->reconnect = true;
      break;
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      if (const IfrStatement *q = Selected(*s)) Submit(*s, Scope::kQuestion, q->questionId);
      break;
    default:
      break;
  }
}

// ---- Defaults ----------------------------------------------------------------------

// A question's standard default from what the browser knows itself, highest first: the
// driver's ALTCFG section, a nested default, a one-of option marked default, a check
// box's default flag. nullopt when there is none.
std::optional<uint64_t> FormBrowser::State::StaticDefault(const Session &s, const IfrStatement &q) const {
  if (UsesStorage(s, q)) {
    const Storage &st = s.buffers.stores.at(q.varStoreId);
    const size_t width = QuestionStorageWidth(q);
    // The driver's default counts only if it covers each byte of the field. With two bytes of a
    // four-byte number given, the question falls through to the defaults in the form. The size
    // test also handles a store for which no defaults were offered.
    if (st.standardKnown.size() >= q.varOffset + width &&
        std::all_of(st.standardKnown.begin() + q.varOffset, st.standardKnown.begin() + q.varOffset + width,
                    [](bool known) { return known; })) {
      uint64_t v = 0;
      // Puts the bytes together with the lowest first: 0x34 followed by 0x12 gives 0x1234.
      for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(st.standardDefault[q.varOffset + i]) << (8 * i);
      return v;
    }
  }
  for (const auto &[id, value] : q.defaults) {
    if (id == EFI_HII_DEFAULT_CLASS_STANDARD) return value;
  }
  if (q.kind == IfrStatementKind::kOneOf) {
    for (const IfrOption &o : q.options) {
      if ((o.flags & EFI_IFR_OPTION_DEFAULT) != 0) return o.value;
    }
  }
  // A check box always has a default, because an unset flag means unchecked. Only the other kinds
  // can end up with none.
  if (q.kind == IfrStatementKind::kCheckBox) return (q.flags & EFI_IFR_CHECKBOX_DEFAULT) != 0 ? 1 : 0;
  return std::nullopt;
}

// F9: the standard defaults into the edit buffers of the form on show. A callback
// question's driver has the last word (DEFAULT_STANDARD, handed the default found so
// far); a question without any default keeps its value. Nothing is saved until F10.
void FormBrowser::State::LoadDefaults(Session &s) {
  const IfrForm *form = CurrentForm(s);
  if (form == nullptr) return;
  std::vector<IfrStatement> &questions = questionRounds.emplace_back();
  for (const IfrStatement &q : form->statements) {
    // Read-only questions keep their value, and so do strings, dates and other kinds not listed
    // here. Visibility is not checked, so hidden questions on the form get their defaults too.
    if (!q.isQuestion || (q.questionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) continue;
    if (q.kind == IfrStatementKind::kCheckBox || q.kind == IfrStatementKind::kNumeric ||
        q.kind == IfrStatementKind::kOneOf) {
      questions.push_back(q);
    }
  }
  size_t loaded = 0;
  for (const IfrStatement &q : questions) {
    std::optional<uint64_t> value = StaticDefault(s, q);
    if (HasCallback(q)) {
      EFI_IFR_TYPE_VALUE v;
      std::memset(&v, 0, sizeof v);
      if (value && q.kind == IfrStatementKind::kCheckBox) v.b = *value != 0 ? TRUE : FALSE;
      if (value && q.kind != IfrStatementKind::kCheckBox) v.u64 = *value;
      EFI_BROWSER_ACTION_REQUEST ignored;
      // On success the driver's value is used even where no default was found before. On any
      // failure the default found so far stands.
      if (Callback(s, EFI_BROWSER_ACTION_DEFAULT_STANDARD, q, &v, &ignored) == EFI_SUCCESS) {
        value = q.kind == IfrStatementKind::kCheckBox ? (v.b != 0 ? 1 : 0) : v.u64;
      }
    }
    if (!value) continue;
    // Stored as a pending change, with the original left alone, so that F10 saves it and
    // discarding brings the old value back.
    StoreNumeric(s, q, *value, false);
    ++loaded;
  }
  questionRounds.pop_back();
  status = loaded != 0 ? u"Defaults loaded; F10 saves them." : u"This form has no defaults.";
  AfterCallback();
}

// ---- Values ------------------------------------------------------------------------

std::optional<uint64_t> FormBrowser::State::NumericValue(const Session &s, const IfrStatement &q) const {
  return s.buffers.Numeric(q);
}

std::u16string FormBrowser::State::StringValue(const Session &s, const IfrStatement &q) const {
  return s.buffers.String(q);
}

void FormBrowser::State::StoreNumeric(Session &s, const IfrStatement &q, uint64_t value, bool alsoOriginal) {
  s.buffers.StoreNumeric(q, value, alsoOriginal);
}

void FormBrowser::State::StoreString(Session &s, const IfrStatement &q, const std::u16string &text) {
  s.buffers.StoreString(q, text, false);
}

// ---- User changes --------------------------------------------------------------------

// CHANGING, the new value into the edit buffer, CHANGED. False when the driver kept
// the old value.
bool FormBrowser::State::ChangeNumeric(const IfrStatement &q, uint64_t value) {
  Session *s = Top();
  if (s == nullptr) return false;
  EFI_IFR_TYPE_VALUE v = CurrentValue(*s, q);
  std::memset(&v, 0, sizeof v);
  if (q.kind == IfrStatementKind::kCheckBox) {
    v.b = value != 0 ? TRUE : FALSE;
  } else {
    v.u64 = value;
  }
  if (HasCallback(q)) {
    EFI_BROWSER_ACTION_REQUEST request;
    EFI_STATUS st = Callback(*s, EFI_BROWSER_ACTION_CHANGING, q, &v, &request);
    // A refusal leaves the buffer untouched. The driver may still have asked for an action or
    // changed its forms while refusing, so both are handled before returning.
    if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) {
      ShowMessage(u"The change was refused: " + StatusText(st), true);
      HonourRequest(request);
      AfterCallback();
      return false;
    }
    // The callback had write access to the value, so it is built again from what the user entered
    // when the driver does not handle the action.
    if (st == EFI_UNSUPPORTED) {
      std::memset(&v, 0, sizeof v);
      if (q.kind == IfrStatementKind::kCheckBox) {
        v.b = value != 0 ? TRUE : FALSE;
      } else {
        v.u64 = value;
      }
    }
    HonourRequest(request);
    // The request may have closed this session, in which case its buffers are gone and nothing may
    // be stored. AfterCallback is left out for the same reason.
    if (exitAll || Top() != s) return true;
  }
  // Stores the value as the driver left it, so a CHANGING callback can adjust what the user
  // entered.
  StoreNumeric(*s, q, q.kind == IfrStatementKind::kCheckBox ? (v.b != 0 ? 1 : 0) : v.u64, false);
  if (HasCallback(q)) {
    EFI_BROWSER_ACTION_REQUEST request;
    // Read back from the buffer, so the driver is told what is actually held. The result of
    // CHANGED is ignored: the change has already been made and is not taken back.
    EFI_IFR_TYPE_VALUE after = CurrentValue(*s, q);
    Callback(*s, EFI_BROWSER_ACTION_CHANGED, q, &after, &request);
    HonourRequest(request);
  }
  AfterCallback();
  return true;
}

bool FormBrowser::State::ChangeString(const IfrStatement &q, const std::u16string &text) {
  Session *s = Top();
  if (s == nullptr) return false;
  if (HasCallback(q)) {
    EFI_IFR_TYPE_VALUE v;
    // The value is passed with string id 0, as in CurrentValue. The driver can refuse the change,
    // but the text stored below is always the one the user typed.
    std::memset(&v, 0, sizeof v);
    EFI_BROWSER_ACTION_REQUEST request;
    EFI_STATUS st = Callback(*s, EFI_BROWSER_ACTION_CHANGING, q, &v, &request);
    if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) {
      ShowMessage(u"The change was refused: " + StatusText(st), true);
      HonourRequest(request);
      return false;
    }
    HonourRequest(request);
    if (exitAll || Top() != s) return true;
  }
  StoreString(*s, q, text);
  if (HasCallback(q)) {
    EFI_IFR_TYPE_VALUE v;
    std::memset(&v, 0, sizeof v);
    EFI_BROWSER_ACTION_REQUEST request;
    Callback(*s, EFI_BROWSER_ACTION_CHANGED, q, &v, &request);
    HonourRequest(request);
  }
  AfterCallback();
  return true;
}

void FormBrowser::State::SelectAction(const IfrStatement &q) {
  Session *s = Top();
  if (s == nullptr) return;
  if (HasCallback(q)) {
    EFI_IFR_TYPE_VALUE v = CurrentValue(*s, q);
    EFI_BROWSER_ACTION_REQUEST request;
    EFI_STATUS st = Callback(*s, EFI_BROWSER_ACTION_CHANGING, q, &v, &request);
    if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) {
      ShowMessage(u"The action was refused: " + StatusText(st), true);
      HonourRequest(request);
      AfterCallback();
      return;
    }
    HonourRequest(request);
    if (exitAll || Top() != s) return;
  }
  // The configuration string is routed between CHANGING and CHANGED, so a driver can still refuse
  // before anything is applied. It goes straight to the drivers and does not pass through the edit
  // buffers. If routing fails, the user sees a message and CHANGED is sent all the same.
  if (q.questionConfig != 0) {
    std::u16string config = Text(*s, q.questionConfig);
    if (!config.empty()) {
      EFI_STATUS st = hii::RouteConfig(config);
      if (st != EFI_SUCCESS) ShowMessage(u"The action's configuration was refused: " + StatusText(st), true);
    }
  }
  if (HasCallback(q)) {
    EFI_IFR_TYPE_VALUE v = CurrentValue(*s, q);
    EFI_BROWSER_ACTION_REQUEST request;
    Callback(*s, EFI_BROWSER_ACTION_CHANGED, q, &v, &request);
    HonourRequest(request);
  }
  AfterCallback();
}

// The package list holding the form set a cross-reference leads to, or null. Its own
// function, so that none of its working data lives on while the target form opens.
EFI_HII_HANDLE FormBrowser::State::FindRefTarget(const Session &s, const IfrStatement &q, const EFI_HII_REF &target,
                                                 EFI_GUID *foundGuid) const {
  EFI_HII_HANDLE found = nullptr;
  // A device path is matched as firmware matches it: the text becomes a binary path, and
  // binary paths are compared, so any text form of the same path (shortcuts or generic
  // nodes) finds it. A text that names no path finds nothing.
  std::optional<std::vector<uint8_t>> path;
  if (q.refVariant >= 4 && target.DevicePath != 0) {
    path = hii::DevicePathFromText(Text(s, target.DevicePath));
    if (!path) return nullptr;
  }
  std::vector<EFI_HII_HANDLE> lists = hii::PackageLists();
  // The current package list first, so that a form set that several devices publish is
  // taken from the device the user came from.
  std::stable_partition(lists.begin(), lists.end(), [&](EFI_HII_HANDLE h) { return h == s.hii; });
  // The first match ends the search at all three levels. The path is tested before any package is
  // parsed, and a reference with a zero GUID takes the first form set found on a matching list.
  for (EFI_HII_HANDLE h : lists) {
    if (path && hii::DevicePath(hii::DriverHandle(h)) != *path) continue;
    for (const auto &package : hii::FormsPackages(hii::ExportList(h))) {
      IfrParseResult parsed = ParseFormPackage(package.data(), package.size());
      for (const IfrFormSet &fs : parsed.formSets) {
        if (ZeroGuid(target.FormSetGuid) || GuidEquals(fs.guid, target.FormSetGuid)) {
          found = h;
          *foundGuid = fs.guid;
          break;
        }
      }
      if (found != nullptr) break;
    }
    if (found != nullptr) break;
  }
  return found;
}

void FormBrowser::State::FollowRef(const IfrStatement &q) {
  Session *s = Top();
  if (s == nullptr) return;
  EFI_IFR_TYPE_VALUE v = CurrentValue(*s, q);
  // This variant keeps its target in a storage, so the link in the buffer replaces the one written
  // in the form. The copy takes a full EFI_HII_REF from the field.
  if (q.refVariant == 5 && UsesStorage(*s, q)) {
    std::memcpy(&v.ref, s->buffers.stores.at(q.varStoreId).current.data() + q.varOffset, sizeof v.ref);
  }
  if (HasCallback(q)) {
    EFI_BROWSER_ACTION_REQUEST request;
    EFI_STATUS st = Callback(*s, EFI_BROWSER_ACTION_CHANGING, q, &v, &request);
    // A refused link is not followed, and no message is shown for it.
    if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) {
      HonourRequest(request);
      AfterCallback();
      return;
    }
    if (st == EFI_UNSUPPORTED) {
      v = CurrentValue(*s, q);  // the driver left the link alone
    }
    HonourRequest(request);
    if (exitAll || Top() != s) return;
    // The callback may have built the target form just now, so the new forms must be taken over
    // before the target is looked up.
    RefreshIfChanged(*s);
  }
  EFI_HII_REF target = v.ref;
  // A reference that names the form set it stands in is treated as a jump within the session. A
  // device path always leads to the search over package lists, even if it names the present
  // device.
  bool otherSet =
      (q.refVariant >= 3 && !ZeroGuid(target.FormSetGuid) && !GuidEquals(target.FormSetGuid, s->formSetGuid)) ||
      (q.refVariant >= 4 && target.DevicePath != 0);
  if (!otherSet) {
    // Form id 0 means the form on show. In that case only the selection moves to the question
    // named, and no close or open callbacks are sent.
    EFI_FORM_ID formId = target.FormId != 0 ? target.FormId : s->history.back().formId;
    const IfrForm *form = s->formSet.FindForm(formId);
    if (form == nullptr || form->disabled) {
      ShowMessage(u"The target form is not available.", true);
      return;
    }
    if (formId == s->history.back().formId) {
      FixSelection(*s, target.QuestionId);
      return;
    }
    CloseCurrentForm(*s);
    if (Top() != s) return;
    EnterForm(*s, formId, target.QuestionId);
    return;
  }
  // Another form set: by the device path of its package list, or by its GUID.
  EFI_GUID foundGuid = target.FormSetGuid;
  // The target is looked up before the present form is closed. A failed search then shows its
  // message over a form that is still open, and no callback has been sent.
  EFI_HII_HANDLE found = FindRefTarget(*s, q, target, &foundGuid);
  if (found == nullptr) {
    ShowMessage(u"The target form set is not available.", true);
    return;
  }
  CloseCurrentForm(*s);
  if (Top() != s) return;
  // FORM_CLOSE has already been sent for this form, so it must be opened again when the target
  // cannot be.
  if (!OpenSession(found, foundGuid, target.FormId, target.QuestionId)) {
    // Back to where the user was.
    OpenCurrentForm(*s);
  }
}

// ---- Submit and discard ------------------------------------------------------------

bool FormBrowser::State::Modified(const Session &s) const { return s.buffers.Modified(); }

bool FormBrowser::State::Submit(Session &s, Scope scope, EFI_QUESTION_ID questionId) {
  const IfrForm *current = CurrentForm(s);
  // The working data of a save lives in the State, on a stack, because the driver code called
  // below can start another save before this one has finished.
  SubmitRound &round = submitRounds.emplace_back();
  for (const IfrForm &form : s.formSet.forms) {
    if (scope != Scope::kFormSet && &form != current) continue;
    for (const IfrStatement &q : form.statements) {
      // Only fields that differ from the original are collected. With none, no driver is called
      // and the save counts as successful.
      if (!s.buffers.FieldModified(q) || (scope == Scope::kQuestion && q.questionId != questionId)) continue;
      const size_t width = QuestionStorageWidth(q);
      auto &list = round.fields[q.varStoreId];
      const std::pair<size_t, size_t> field{q.varOffset, width};
      // Two questions can share one field, which must be sent only once. Their flags are still
      // combined per store, so one changed question that requires a reset is enough to ask for it.
      if (std::find(list.begin(), list.end(), field) == list.end()) list.push_back(field);
      round.questionFlags[q.varStoreId] |= q.questionFlags;
      if (HasCallback(q)) round.submitted.push_back(q);
    }
  }
  bool ok = true;
  // Each store is saved on its own. When one fails, the others are still tried, and those already
  // saved are not rolled back.
  for (auto &[id, list] : round.fields) {
    Storage &st = s.buffers.stores.at(id);
    EFI_STATUS result = EFI_SUCCESS;
    if (st.store.kind == IfrVarStore::kBuffer) {
      bool built = false;
      {
        std::u16string request = hii::ConfigHdr(st.store.guid, st.store.name, s.devicePath);
        for (const auto &[offset, width] : list) {
          request += u"&OFFSET=" + hii::HexText(offset) + u"&WIDTH=" + hii::HexText(width);
        }
        std::optional<std::u16string> config = hii::BlockToConfig(request, st.current, &result);
        if (config) {
          round.configuration = std::move(*config);
          built = true;
        }
      }
      // Through configuration routing, which hands it to the driver serving its PATH.
      if (built) result = hii::RouteConfig(round.configuration);
    } else {
      // A variable is written as a whole, so the changed fields are laid over the last saved
      // contents. Writing the current block instead would also save pending edits from forms
      // outside the scope.
      std::vector<uint8_t> merged = st.original;
      for (const auto &[offset, width] : list) std::copy_n(st.current.begin() + offset, width, merged.begin() + offset);
      std::u16string name = Widen(st.store.name);
      result = platform.RuntimeServices()->SetVariable(reinterpret_cast<CHAR16 *>(name.data()),
                                                       const_cast<EFI_GUID *>(&st.store.guid), st.store.attributes,
                                                       merged.size(), merged.data());
    }
    if (result != EFI_SUCCESS) {
      ShowMessage(u"Saving " + Widen(st.store.name) + u" failed: " + StatusText(result) +
                      u". The changes are kept; they were not saved.",
                  true);
      ok = false;
      continue;
    }
    // Done only after a successful save and only for the fields sent, so a failed store stays
    // modified and can be saved again.
    for (const auto &[offset, width] : list) {
      std::copy_n(st.current.begin() + offset, width, st.original.begin() + offset);
    }
    // What the saved questions ask for once they are changed: a reset when the browser
    // exits, a reconnect of the form set's device when the user leaves the form set.
    const uint8_t flags = round.questionFlags[id];
    if ((flags & EFI_IFR_FLAG_RESET_REQUIRED) != 0) resetRequired = true;
    if ((flags & EFI_IFR_FLAG_RECONNECT_REQUIRED) != 0) s.reconnect = true;
  }
  // SUBMITTED goes out only when all stores were saved. Read-only values are read again after
  // that, so that they also show what the drivers did in answer to it.
  if (ok) {
    for (const IfrStatement &q : round.submitted) {
      EFI_IFR_TYPE_VALUE v = CurrentValue(s, q);
      EFI_BROWSER_ACTION_REQUEST ignored;
      Callback(s, EFI_BROWSER_ACTION_SUBMITTED, q, &v, &ignored);
    }
    if (!round.fields.empty()) RefreshReadOnly(s);
  }
  submitRounds.pop_back();
  return ok;
}

void FormBrowser::State::Discard(Session &s, Scope scope, EFI_QUESTION_ID questionId) {
  // For the whole form set all buffers are reset at once. The narrower scopes go field by field
  // through the form on show.
  if (scope == Scope::kFormSet) {
    s.buffers.DiscardAll();
    return;
  }
  const IfrForm *form = CurrentForm(s);
  if (form == nullptr) return;
  for (const IfrStatement &q : form->statements) {
    if (scope == Scope::kQuestion && q.questionId != questionId) continue;
    s.buffers.DiscardField(q);
  }
}

// ---- BrowserCallback ---------------------------------------------------------------

EFI_STATUS FormBrowser::State::BrowserCallback(UINTN *size, EFI_STRING data, bool retrieve, const EFI_GUID *guid,
                                               const CHAR16 *name) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  Session *s = Top();
  // Refused until the storages are loaded, and again while FORM_OPEN callbacks run, since the
  // values are not settled then.
  if (s == nullptr || !s->loaded || formOpening) return EFI_UNSUPPORTED;
  Storage *target = nullptr;
  for (auto &[id, st] : s->buffers.stores) {
    // The first store that fits is taken. A null GUID or name fits any store, and name/value
    // stores are passed over because they have no byte block.
    if (st.store.kind == IfrVarStore::kNameValue) continue;
    if (guid != nullptr && !GuidEquals(*guid, st.store.guid)) continue;
    if (name != nullptr) {
      std::u16string wanted;
      for (const CHAR16 *p = name; *p != 0 && wanted.size() < 256; ++p) wanted += *p;
      if (wanted != Widen(st.store.name)) continue;
    }
    target = &st;
    break;
  }
  if (target == nullptr) return EFI_NOT_FOUND;
  std::u16string header = hii::ConfigHdr(target->store.guid, target->store.name, s->devicePath);
  if (retrieve) {
    std::u16string body;
    if (!target->current.empty()) {
      EFI_STATUS st = EFI_SUCCESS;
      std::optional<std::u16string> config =
          hii::BlockToConfig(header + u"&OFFSET=0&WIDTH=" + hii::HexText(target->current.size()), target->current, &st);
      if (!config) return st;
      // The storage's text without its routing header.
      size_t amp = config->find(u"&OFFSET=");
      body = amp == std::u16string::npos ? std::u16string() : config->substr(amp + 1);
    }
    // The size is in bytes and includes the terminator: a text of 10 characters needs 22.
    UINTN needed = (body.size() + 1) * sizeof(CHAR16);
    // Checked before the data pointer, so a caller can learn the size needed by passing a size of
    // 0 and no buffer.
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(data, body.c_str(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string text;
  for (const CHAR16 *p = data; *p != 0; ++p) {
    text += *p;
    if (text.size() > (1u << 20)) return EFI_INVALID_PARAMETER;  // no terminator in sight
  }
  // Fields are applied to a copy, so a malformed text changes nothing.
  std::vector<uint8_t> block = target->current;
  // The caller passes only the fields, in the form that retrieving gives them, so the routing
  // header is put in front again.
  EFI_STATUS st = hii::ConfigToBlock(header + u"&" + text, &block);
  if (st != EFI_SUCCESS) return st;
  // Only the current block changes. The driver's values are therefore pending like the user's own
  // edits: a save writes them and a discard undoes them.
  target->current = std::move(block);
  return EFI_SUCCESS;
}

// ---- Visibility and selection ----------------------------------------------------------

bool FormBrowser::State::Visible(const Session &s, const IfrStatement &q) const {
  return browser::Visible(s.formSet, s.buffers, q);
}

bool FormBrowser::State::Grayed(const Session &s, const IfrStatement &q) const {
  return browser::Grayed(s.formSet, s.buffers, q);
}

bool FormBrowser::State::Selectable(const Session &s, const IfrStatement &q) const {
  return browser::Selectable(s.formSet, s.buffers, q);
}

std::vector<const IfrOption *> FormBrowser::State::VisibleOptions(const Session &s, const IfrStatement &q) const {
  return browser::VisibleOptions(s.formSet, s.buffers, q);
}

void FormBrowser::State::FixSelection(Session &s, EFI_QUESTION_ID preferred) {
  if (s.history.empty()) return;
  const IfrForm *form = CurrentForm(s);
  Visit &visit = s.history.back();
  visit.selected =
      form == nullptr ? kNone : browser::ChooseSelection(s.formSet, s.buffers, *form, visit.selected, preferred);
}

const IfrStatement *FormBrowser::State::Selected(Session &s) {
  const IfrForm *form = CurrentForm(s);
  // An index past the last statement, as when nothing is selected, gives null. The pointer leads
  // into the session's form set and is valid only until that is loaded again, so code that goes on
  // to call the driver works on a copy.
  if (form == nullptr || s.history.back().selected >= form->statements.size()) return nullptr;
  return &form->statements[s.history.back().selected];
}

void FormBrowser::State::ShowMessage(const std::u16string &text, bool error) {
  message = text;
  messageIsError = error;
  // Takes over the current mode, and a second message replaces the first. Code that also sets a
  // mode must do so before it calls this.
  mode = Mode::kMessage;
}

std::u16string FormBrowser::State::Text(const Session &s, EFI_STRING_ID id) const {
  return hii::String(s.hii, id, s.language);
}

}  // namespace vesk::host
