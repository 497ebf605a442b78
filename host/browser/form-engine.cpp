// The engine: form sets and forms opened and left, callbacks, user changes, references
// and the browser's uncommitted storage.
#include "host/browser/form-engine.h"

#include <algorithm>
#include <cstring>

#include "host/browser-hii/form-browser-hii.h"
#include "host/core/member-trace.h"
#include "host/core/platform.h"
#include "host/helpers/names.h"
#include "support/memory.h"
#include "uefi/boot-services.h"

namespace vesk::host::browser {

namespace hii = browser_hii;

namespace {

std::u16string Widen(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string StatusText(EFI_STATUS status) { return Widen(StatusName(status)); }

bool HasCallback(const IfrStatement &q) { return q.isQuestion && (q.questionFlags & EFI_IFR_FLAG_CALLBACK) != 0; }

bool Opened(const Visit &visit, EFI_QUESTION_ID id) {
  return std::find(visit.opened.begin(), visit.opened.end(), id) != visit.opened.end();
}

bool ZeroGuid(const EFI_GUID &g) {
  static const EFI_GUID zero{};
  return GuidEquals(g, zero);
}

// A response may carry alternative configurations after the current one; only the
// current one fills the edit buffer.
std::u16string CurrentConfiguration(const std::u16string &response) {
  size_t next = response.find(u"&GUID=");
  return next == std::u16string::npos ? response : response.substr(0, next);
}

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
    std::u16string section = response.substr(at + 1, end == std::u16string::npos ? std::u16string::npos : end - at - 1);
    size_t alt = section.find(u"&ALTCFG=");
    if (alt == std::u16string::npos || HexValue(section.substr(alt + 8, 4)) != EFI_HII_DEFAULT_CLASS_STANDARD) continue;
    return section.erase(alt, 12);
  }
  return {};
}

// Marks the bytes an OFFSET/WIDTH/VALUE section gives values for.
void MarkCovered(const std::u16string &section, std::vector<bool> *known) {
  uint64_t offset = ~uint64_t{0}, width = 0;
  size_t at = 0;
  while (at < section.size()) {
    size_t next = section.find(u'&', at);
    std::u16string element = section.substr(at, next == std::u16string::npos ? std::u16string::npos : next - at);
    if (element.rfind(u"OFFSET=", 0) == 0) offset = HexValue(element.substr(7));
    if (element.rfind(u"WIDTH=", 0) == 0) width = HexValue(element.substr(6));
    if (element.rfind(u"VALUE=", 0) == 0 && offset < known->size() && width <= known->size() - offset) {
      std::fill_n(known->begin() + static_cast<std::ptrdiff_t>(offset), width, true);
    }
    if (next == std::u16string::npos) break;
    at = next + 1;
  }
}

uint8_t ValueType(const IfrStatement &q) {
  switch (q.kind) {
    case IfrStatementKind::kCheckBox:
      return EFI_IFR_TYPE_BOOLEAN;
    case IfrStatementKind::kNumeric:
    case IfrStatementKind::kOneOf:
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

}  // namespace

FormEngine::FormEngine(Platform &platform, FormState &state) : platform_(platform), state_(state) {}

// ---- SendForm --------------------------------------------------------------------------

EFI_STATUS FormEngine::Begin(const EFI_HII_HANDLE *handles, size_t count, const EFI_GUID &wanted, EFI_FORM_ID formId) {
  state_.candidates.clear();
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> list = hii::ExportList(handles[i]);
    std::string language = hii::BestLanguage(hii::Languages(handles[i]), hii::PlatformLanguage());
    for (const auto &package : hii::FormsPackages(list)) {
      IfrParseResult parsed = ParseFormPackage(package.data(), package.size());
      for (const IfrFormSet &fs : parsed.formSets) {
        if (fs.Matches(wanted)) {
          state_.candidates.push_back({handles[i], fs.guid, hii::String(handles[i], fs.title, language)});
        }
      }
    }
  }
  if (state_.candidates.empty()) return EFI_NOT_FOUND;
  exitAll_ = false;
  resetRequired_ = false;
  result_ = EFI_BROWSER_ACTION_REQUEST_NONE;
  state_.status.clear();
  state_.mode = Mode::kBrowse;
  state_.chooserSelected = 0;
  if (state_.candidates.size() == 1) {
    // A failure leaves its message to show.
    OpenSession(state_.candidates[0].hii, state_.candidates[0].guid, formId, 0);
  } else {
    // Several form sets: the user picks one, and comes back here after leaving it.
    state_.mode = Mode::kChooser;
  }
  if (OpenFormSet *s = state_.Top()) RefreshStrings(*s);
  return EFI_SUCCESS;
}

bool FormEngine::Finished() const {
  return exitAll_ || (state_.sessions.empty() && state_.mode != Mode::kChooser && state_.mode != Mode::kMessage);
}

void FormEngine::End() {
  state_.sessions.clear();
  state_.candidates.clear();
  state_.mode = Mode::kBrowse;
}

void FormEngine::Execute(const Command &command) {
  OpenFormSet *s = state_.Top();
  switch (command.kind) {
    case Command::kChange:
      ChangeNumeric(command.question, command.value);
      break;
    case Command::kChangeText:
      ChangeString(command.question, command.text);
      break;
    case Command::kAction:
      SelectAction(command.question);
      break;
    case Command::kFollow:
      FollowRef(command.question);
      break;
    case Command::kSave:
      if (s != nullptr) {
        const bool any = s->buffers.Modified();
        if (Submit(*s, Scope::kFormSet, 0)) state_.status = any ? u"Changes saved." : u"No changes to save.";
      }
      break;
    case Command::kDefaults:
      if (s != nullptr) LoadDefaults(*s);
      break;
    case Command::kBack:
      LeaveForm();
      break;
    case Command::kSaveAndLeave:
      if (s != nullptr && Submit(*s, Scope::kFormSet, 0)) LeaveForm();
      break;
    case Command::kDiscardAndLeave:
      if (s != nullptr) {
        Discard(*s, Scope::kFormSet, 0);
        LeaveForm();
      }
      break;
    case Command::kOpen:
      if (command.candidate < state_.candidates.size()) {
        const Candidate &c = state_.candidates[command.candidate];
        if (!OpenSession(c.hii, c.guid, 0, 0) && state_.mode != Mode::kMessage) state_.mode = Mode::kChooser;
      }
      break;
    case Command::kExit:
      exitAll_ = true;
      break;
    case Command::kEndInput:
      ExitAll(EFI_BROWSER_ACTION_REQUEST_NONE);
      break;
    case Command::kReset:
      ExitAll(EFI_BROWSER_ACTION_REQUEST_RESET);
      break;
    case Command::kNone:
      break;
  }
  // Texts a driver changed without changing its forms show on the next screen.
  if (OpenFormSet *top = state_.Top()) RefreshStrings(*top);
}

// ---- Form sets -------------------------------------------------------------------------

bool FormEngine::LoadFormSet(OpenFormSet &s, const std::vector<uint8_t> &list) {
  std::vector<std::vector<uint8_t>> packages = hii::FormsPackages(list);
  for (const auto &package : packages) {
    IfrParseResult parsed = ParseFormPackage(package.data(), package.size());
    for (IfrFormSet &fs : parsed.formSets) {
      if (!GuidEquals(fs.guid, s.formSetGuid)) continue;
      if (!parsed.errors.empty()) state_.status = u"Form data damaged: " + Widen(parsed.errors.front());
      s.formSet = std::move(fs);
      s.formsPackages = std::move(packages);
      s.exported = list;
      ReadStrings(s);
      return true;
    }
    if (!parsed.errors.empty()) state_.status = u"Form data damaged: " + Widen(parsed.errors.front());
  }
  return false;
}

// Every text the form set names, in its display language.
void FormEngine::ReadStrings(OpenFormSet &s) {
  s.strings.clear();
  auto add = [&s](EFI_STRING_ID id) {
    if (id != 0 && s.strings.count(id) == 0) s.strings.emplace(id, hii::String(s.hii, id, s.language));
  };
  add(s.formSet.title);
  add(s.formSet.help);
  for (const IfrForm &form : s.formSet.forms) {
    add(form.title);
    for (const IfrStatement &q : form.statements) {
      add(q.prompt);
      add(q.help);
      add(q.textTwo);
      for (const IfrOption &o : q.options) add(o.text);
    }
  }
}

void FormEngine::RefreshStrings(OpenFormSet &s) {
  std::vector<uint8_t> list = hii::ExportList(s.hii);
  if (list == s.exported) return;
  s.exported = std::move(list);
  ReadStrings(s);
}

std::u16string FormEngine::LiveText(const OpenFormSet &s, EFI_STRING_ID id) const {
  return hii::String(s.hii, id, s.language);
}

bool FormEngine::OpenSession(EFI_HII_HANDLE hiiHandle, const EFI_GUID &guid, EFI_FORM_ID formId,
                             EFI_QUESTION_ID questionId) {
  auto s = std::make_unique<OpenFormSet>();
  s->hii = hiiHandle;
  s->formSetGuid = guid;
  s->language = hii::BestLanguage(hii::Languages(hiiHandle), hii::PlatformLanguage());
  if (!LoadFormSet(*s, hii::ExportList(hiiHandle))) {
    state_.ShowMessage(u"The form set is not available.", true);
    return false;
  }
  s->driverHandle = hii::DriverHandle(hiiHandle);
  s->access = hii::ConfigAccess(hiiHandle);
  s->devicePath = hii::DevicePath(s->driverHandle);
  if (formId == 0) {
    // The first form that is shown.
    for (const IfrForm &f : s->formSet.forms) {
      bool suppressed = false;
      for (const IfrCondition &c : f.conditions) {
        suppressed = suppressed || EvaluateCondition(c, [](EFI_QUESTION_ID) { return std::nullopt; });
      }
      if (!f.disabled && !suppressed) {
        formId = f.id;
        break;
      }
    }
  }
  const IfrForm *form = s->formSet.FindForm(formId);
  if (form == nullptr || form->disabled) {
    state_.ShowMessage(u"The form set has no form to show.", true);
    return false;
  }
  state_.sessions.push_back(std::move(s));
  EnterForm(*state_.sessions.back(), formId, questionId);
  return true;
}

// "&OFFSET=..&WIDTH=.." for each distinct field of the store that a question of the form
// set uses, in offset order.
std::u16string FormEngine::FieldRequest(const OpenFormSet &s, EFI_VARSTORE_ID storeId) const {
  std::vector<std::pair<size_t, size_t>> fields;
  for (const IfrForm &form : s.formSet.forms) {
    for (const IfrStatement &q : form.statements) {
      if (!q.isQuestion || q.varStoreId != storeId) continue;
      size_t width = QuestionStorageWidth(q);
      if (width != 0) fields.emplace_back(q.varOffset, width);
    }
  }
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  std::u16string request;
  for (const auto &[offset, width] : fields) {
    request += u"&OFFSET=" + hii::HexText(offset) + u"&WIDTH=" + hii::HexText(width);
  }
  return request;
}

void FormEngine::LoadStorages(OpenFormSet &s) {
  for (const IfrVarStore &store : s.formSet.varStores) {
    if (s.buffers.stores.count(store.id) != 0) continue;
    std::optional<std::u16string> response;
    if (store.kind == IfrVarStore::kBuffer && store.size > 0) {
      // As a firmware browser does: through configuration routing, which finds the driver
      // by the request's PATH, asking for the fields the form set's questions use.
      std::u16string &request = requests_.emplace_back(FieldRequest(s, store.id));
      EFI_STATUS st = EFI_SUCCESS;
      if (!request.empty()) {
        request.insert(0, hii::ConfigHdr(store.guid, store.name, s.devicePath));
        response = hii::ExtractConfig(request, &st);
      }
      const bool unreadable = !request.empty() && !response;
      requests_.pop_back();
      if (unreadable) {
        // The store is not held: its questions show no value and take none, rather than
        // show and save bytes nobody read.
        state_.status = u"Storage " + Widen(store.name) + u" unavailable: " + StatusText(st);
        continue;
      }
    }
    std::vector<uint8_t> current(store.kind == IfrVarStore::kNameValue ? 0 : store.size, 0);
    if (store.kind == IfrVarStore::kEfiVariable && store.size > 0) {
      std::vector<uint8_t> data;
      if (platform_.FetchVariable(Widen(store.name), store.guid, &data)) {
        std::copy_n(data.begin(), std::min(data.size(), current.size()), current.begin());
      }
    }
    Storage storage;
    storage.store = store;
    storage.current = std::move(current);
    if (response) {
      EFI_STATUS conv = hii::ConfigToBlock(CurrentConfiguration(*response), &storage.current);
      if (conv != EFI_SUCCESS) state_.status = u"Storage " + Widen(store.name) + u" unreadable: " + StatusText(conv);
      // Defaults the driver offers for F9, kept as given.
      std::u16string defaults = StandardDefaultSection(*response);
      std::vector<uint8_t> block(store.size, 0);
      if (!defaults.empty() && hii::ConfigToBlock(defaults, &block) == EFI_SUCCESS) {
        storage.standardDefault = std::move(block);
        storage.standardKnown.assign(store.size, false);
        MarkCovered(defaults.substr(std::min(defaults.size(), defaults.find(u"&OFFSET=") + 1)), &storage.standardKnown);
      }
    }
    storage.original = storage.current;
    s.buffers.stores.emplace(store.id, std::move(storage));
  }
  s.loaded = true;
}

// ---- Forms -----------------------------------------------------------------------------

void FormEngine::EnterForm(OpenFormSet &s, EFI_FORM_ID formId, EFI_QUESTION_ID questionId) {
  s.history.push_back({formId, kNoSelection, 0, {}});
  OpenCurrentForm(s);
  s.FixSelection(questionId);
}

// FORM_OPEN to the callback questions of the form on show that have not had it since
// the form was entered, suppressed ones included: drivers use hidden questions to learn
// that a form opened. A form open that changes the form brings its new questions one
// more round; what a second change brings is taken as it stands.
void FormEngine::SendFormOpen(OpenFormSet &s) {
  for (int round = 0; round < 2; ++round) {
    const IfrForm *form = s.CurrentForm();
    if (form == nullptr) return;
    std::vector<IfrStatement> &questions = questionRounds_.emplace_back();
    for (const IfrStatement &q : form->statements) {
      if (HasCallback(q) && !Opened(s.history.back(), q.questionId)) questions.push_back(q);
    }
    const bool wasOpening = formOpening_;
    formOpening_ = true;  // the values are not read yet: BrowserCallback is refused
    for (const IfrStatement &q : questions) {
      if (s.history.empty()) break;
      s.history.back().opened.push_back(q.questionId);
      EFI_IFR_TYPE_VALUE v = CurrentValue(s, q);
      EFI_BROWSER_ACTION_REQUEST ignored;
      Callback(s, EFI_BROWSER_ACTION_FORM_OPEN, q, &v, &ignored);
    }
    formOpening_ = wasOpening;
    const bool sent = !questions.empty();
    questionRounds_.pop_back();
    if (!sent || !ReadAgainIfChanged(s)) return;
  }
}

// A form becomes the one on show: FORM_OPEN, values read (once per form set), RETRIEVE.
void FormEngine::OpenCurrentForm(OpenFormSet &s) {
  if (s.history.empty()) return;
  s.history.back().opened.clear();
  SendFormOpen(s);
  if (!s.loaded) LoadStorages(s);
  Retrieve(s);
}

// After a callback on the form on show: when it changed the form's package list, the
// form is read again and its opening steps run again for what the change brought (FORM_OPEN
// to its new questions, RETRIEVE to all). The form is not left, so nothing is closed, and
// a question that had FORM_OPEN does not get it twice.
void FormEngine::AfterCallback() {
  OpenFormSet *s = state_.Top();
  if (s == nullptr || exitAll_) return;
  if (!ReadAgainIfChanged(*s) || s->history.empty() || state_.Top() != s) return;
  SendFormOpen(*s);
  Retrieve(*s);
  s->FixSelection(0);
}

// FORM_CLOSE to the questions of the form on show that had FORM_OPEN.
void FormEngine::CloseCurrentForm(OpenFormSet &s) {
  const IfrForm *form = s.CurrentForm();
  if (form != nullptr) {
    std::vector<IfrStatement> &questions = questionRounds_.emplace_back();
    for (const IfrStatement &q : form->statements) {
      if (HasCallback(q) && Opened(s.history.back(), q.questionId)) questions.push_back(q);
    }
    s.history.back().opened.clear();
    for (const IfrStatement &q : questions) {
      EFI_IFR_TYPE_VALUE v = CurrentValue(s, q);
      EFI_BROWSER_ACTION_REQUEST ignored;
      Callback(s, EFI_BROWSER_ACTION_FORM_CLOSE, q, &v, &ignored);
    }
    questionRounds_.pop_back();
  }
  ReadAgainIfChanged(s);
}

void FormEngine::LeaveForm() {
  OpenFormSet *s = state_.Top();
  if (s == nullptr) return;
  CloseCurrentForm(*s);
  s = state_.Top();
  if (s == nullptr) return;
  if (s->history.size() <= 1) {
    LeaveFormSet();
    return;
  }
  s->history.pop_back();
  OpenCurrentForm(*s);
  s->FixSelection(0);
}

// A reconnect asked for by a callback or by a saved reconnect-required question, done as
// the user leaves the form set (or the browser).
void FormEngine::ReconnectIfAsked(OpenFormSet &s) {
  if (!s.reconnect || s.driverHandle == nullptr) return;
  s.reconnect = false;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  bs->DisconnectController(s.driverHandle, nullptr, nullptr);
  bs->ConnectController(s.driverHandle, nullptr, nullptr, TRUE);
}

void FormEngine::LeaveFormSet() {
  OpenFormSet *s = state_.Top();
  if (s == nullptr) return;
  ReconnectIfAsked(*s);
  state_.sessions.pop_back();
  if (OpenFormSet *below = state_.Top()) {
    OpenCurrentForm(*below);
    below->FixSelection(0);
  } else if (state_.candidates.size() > 1) {
    if (state_.mode != Mode::kMessage) state_.mode = Mode::kChooser;  // a pending message returns there too
  } else {
    exitAll_ = true;
  }
}

void FormEngine::ExitAll(EFI_BROWSER_ACTION_REQUEST request) {
  result_ = request;
  while (OpenFormSet *s = state_.Top()) {
    CloseCurrentForm(*s);
    if (state_.sessions.empty()) break;
    ReconnectIfAsked(*state_.sessions.back());
    state_.sessions.pop_back();
  }
  exitAll_ = true;
}

// The form set read again when its forms changed: the edit buffers stay store by store
// where a store kept its place and size, the history as far as its forms still exist,
// each form's selection on the question it was on. True when the forms changed.
bool FormEngine::ReadAgainIfChanged(OpenFormSet &s) {
  bool missing = false;
  {
    std::vector<uint8_t> list = hii::ExportList(s.hii);
    if (hii::FormsPackages(list) == s.formsPackages) {
      if (list != s.exported) {
        s.exported = std::move(list);
        ReadStrings(s);
      }
      return false;
    }
    std::vector<Visit> history = std::move(s.history);
    std::vector<EFI_QUESTION_ID> selectedIds;
    for (const Visit &v : history) {
      const IfrForm *f = s.formSet.FindForm(v.formId);
      selectedIds.push_back(f != nullptr && v.selected < f->statements.size() ? f->statements[v.selected].questionId
                                                                              : 0);
    }
    s.history.clear();
    if (!LoadFormSet(s, list)) {
      // The form set is gone from its package list: nothing left to show of it.
      state_.ShowMessage(u"The form set was removed.", true);
      return true;
    }
    std::map<EFI_VARSTORE_ID, Storage> kept;
    for (const IfrVarStore &store : s.formSet.varStores) {
      auto it = s.buffers.stores.find(store.id);
      if (it != s.buffers.stores.end() && it->second.store.size == store.size && it->second.store.kind == store.kind) {
        it->second.store = store;
        kept.emplace(store.id, std::move(it->second));
      }
    }
    missing = kept.size() != s.formSet.varStores.size();
    s.buffers.stores = std::move(kept);
    for (size_t i = 0; i < history.size(); ++i) {
      if (s.formSet.FindForm(history[i].formId) == nullptr) break;
      s.history.push_back({history[i].formId, kNoSelection, history[i].top, std::move(history[i].opened)});
      s.FixSelection(selectedIds[i]);
    }
  }
  // Stores the new forms brought (or that could not be read before) are read now.
  if (missing && s.loaded) {
    LoadStorages(s);
    s.FixSelection(0);
  }
  return true;
}

void FormEngine::HonourRequest(EFI_BROWSER_ACTION_REQUEST request) {
  OpenFormSet *s = state_.Top();
  if (s == nullptr) return;
  switch (request) {
    case EFI_BROWSER_ACTION_REQUEST_RESET:
      ExitAll(EFI_BROWSER_ACTION_REQUEST_RESET);
      break;
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT: {
      bool ok = true;
      for (auto &session : state_.sessions) ok = Submit(*session, Scope::kFormSet, 0) && ok;
      if (ok) ExitAll(EFI_BROWSER_ACTION_REQUEST_SUBMIT);
      break;
    }
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      for (auto &session : state_.sessions) Discard(*session, Scope::kFormSet, 0);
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
      s->reconnect = true;
      break;
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      if (const IfrStatement *q = s->Selected()) {
        const EFI_QUESTION_ID id = q->questionId;
        Submit(*s, Scope::kQuestion, id);
      }
      break;
    default:
      break;
  }
}

// ---- Callbacks -------------------------------------------------------------------------

EFI_IFR_TYPE_VALUE FormEngine::CurrentValue(const OpenFormSet &s, const IfrStatement &q) const {
  EFI_IFR_TYPE_VALUE v;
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
      if (s.buffers.Holds(q)) {
        const Storage &st = s.buffers.stores.at(q.varStoreId);
        std::memcpy(&v, st.current.data() + q.varOffset, std::min(QuestionStorageWidth(q), sizeof v));
      } else if (auto n = s.buffers.Numeric(q)) {
        v.u64 = *n;
      }
      break;
  }
  return v;
}

namespace {
// How the trace shows the browser's calls into a form set's configuration access.
constexpr internal::MemberTrace kAccessCallback =
    internal::Member("HiiConfigAccess.Callback", internal::TraceResult::kStatus,
                     {{"This", internal::TraceKind::kPointer},
                      {"Action", internal::TraceKind::kCount},
                      {"QuestionId", internal::TraceKind::kCount},
                      {"Type", internal::TraceKind::kHex},
                      {"Value", internal::TraceKind::kPointer},
                      {"ActionRequest", internal::TraceKind::kCountOut}});
}  // namespace

EFI_STATUS FormEngine::Callback(OpenFormSet &s, EFI_BROWSER_ACTION action, const IfrStatement &q,
                                EFI_IFR_TYPE_VALUE *value, EFI_BROWSER_ACTION_REQUEST *request) {
  *request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (s.access == nullptr || s.access->Callback == nullptr) return EFI_UNSUPPORTED;
  EFI_TPL level = platform_.CurrentTpl();
  EFI_STATUS status = internal::TraceCallInto<kAccessCallback>(s.access->Callback, s.access, action, q.questionId,
                                                               ValueType(q), value, request);
  platform_.CheckReturnLevel(level, "a form callback");
  return status;
}

void FormEngine::Retrieve(OpenFormSet &s) {
  const IfrForm *form = s.CurrentForm();
  if (form == nullptr) return;
  std::vector<IfrStatement> &questions = questionRounds_.emplace_back();
  for (const IfrStatement &q : form->statements) {
    if (HasCallback(q)) questions.push_back(q);
  }
  for (const IfrStatement &q : questions) {
    EFI_IFR_TYPE_VALUE v = CurrentValue(s, q);
    EFI_BROWSER_ACTION_REQUEST ignored;
    if (Callback(s, EFI_BROWSER_ACTION_RETRIEVE, q, &v, &ignored) != EFI_SUCCESS) continue;
    switch (q.kind) {
      case IfrStatementKind::kCheckBox:
        s.buffers.StoreNumeric(q, v.b != 0 ? 1 : 0, true);
        break;
      case IfrStatementKind::kNumeric:
      case IfrStatementKind::kOneOf:
        s.buffers.StoreNumeric(q, v.u64, true);
        break;
      case IfrStatementKind::kString:
      case IfrStatementKind::kPassword:
        if (v.string != 0 && s.buffers.Holds(q)) s.buffers.StoreString(q, LiveText(s, v.string), true);
        break;
      default:
        break;
    }
  }
  questionRounds_.pop_back();
  ReadAgainIfChanged(s);
}

// ---- User changes ----------------------------------------------------------------------

// CHANGING, the new value into the edit buffer, CHANGED. False when the driver kept
// the old value.
bool FormEngine::ChangeNumeric(const IfrStatement &q, uint64_t value) {
  OpenFormSet *s = state_.Top();
  if (s == nullptr || ValueUnavailable(s->buffers, q)) return false;
  auto asValue = [&q](uint64_t n) {
    EFI_IFR_TYPE_VALUE v;
    std::memset(&v, 0, sizeof v);
    if (q.kind == IfrStatementKind::kCheckBox) {
      v.b = n != 0 ? TRUE : FALSE;
    } else {
      v.u64 = n;
    }
    return v;
  };
  EFI_IFR_TYPE_VALUE v = asValue(value);
  if (HasCallback(q)) {
    EFI_BROWSER_ACTION_REQUEST request;
    EFI_STATUS st = Callback(*s, EFI_BROWSER_ACTION_CHANGING, q, &v, &request);
    if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) {
      state_.ShowMessage(u"The change was refused: " + StatusText(st), true);
      HonourRequest(request);
      AfterCallback();
      return false;
    }
    if (st == EFI_UNSUPPORTED) v = asValue(value);
    HonourRequest(request);
    if (exitAll_ || state_.Top() != s) return true;
  }
  s->buffers.StoreNumeric(q, q.kind == IfrStatementKind::kCheckBox ? (v.b != 0 ? 1 : 0) : v.u64, false);
  if (HasCallback(q)) {
    EFI_BROWSER_ACTION_REQUEST request;
    EFI_IFR_TYPE_VALUE after = CurrentValue(*s, q);
    Callback(*s, EFI_BROWSER_ACTION_CHANGED, q, &after, &request);
    HonourRequest(request);
  }
  AfterCallback();
  return true;
}

bool FormEngine::ChangeString(const IfrStatement &q, const std::u16string &text) {
  OpenFormSet *s = state_.Top();
  if (s == nullptr || ValueUnavailable(s->buffers, q)) return false;
  if (HasCallback(q)) {
    EFI_IFR_TYPE_VALUE v;
    std::memset(&v, 0, sizeof v);
    EFI_BROWSER_ACTION_REQUEST request;
    EFI_STATUS st = Callback(*s, EFI_BROWSER_ACTION_CHANGING, q, &v, &request);
    if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) {
      state_.ShowMessage(u"The change was refused: " + StatusText(st), true);
      HonourRequest(request);
      return false;
    }
    HonourRequest(request);
    if (exitAll_ || state_.Top() != s) return true;
  }
  s->buffers.StoreString(q, text, false);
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

void FormEngine::SelectAction(const IfrStatement &q) {
  OpenFormSet *s = state_.Top();
  if (s == nullptr) return;
  if (HasCallback(q)) {
    EFI_IFR_TYPE_VALUE v = CurrentValue(*s, q);
    EFI_BROWSER_ACTION_REQUEST request;
    EFI_STATUS st = Callback(*s, EFI_BROWSER_ACTION_CHANGING, q, &v, &request);
    if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) {
      state_.ShowMessage(u"The action was refused: " + StatusText(st), true);
      HonourRequest(request);
      AfterCallback();
      return;
    }
    HonourRequest(request);
    if (exitAll_ || state_.Top() != s) return;
  }
  if (q.questionConfig != 0) {
    std::u16string &config = requests_.emplace_back(LiveText(*s, q.questionConfig));
    EFI_STATUS st = config.empty() ? EFI_SUCCESS : hii::RouteConfig(config);
    requests_.pop_back();
    if (st != EFI_SUCCESS) state_.ShowMessage(u"The action's configuration was refused: " + StatusText(st), true);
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
EFI_HII_HANDLE FormEngine::FindRefTarget(const OpenFormSet &s, const IfrStatement &q, const EFI_HII_REF &target,
                                         EFI_GUID *foundGuid) const {
  EFI_HII_HANDLE found = nullptr;
  // A device path is matched as firmware matches it: the text becomes a binary path, and
  // binary paths are compared, so any text form of the same path (shortcuts or generic
  // nodes) finds it. A text that names no path finds nothing.
  std::optional<std::vector<uint8_t>> path;
  if (q.refVariant >= 4 && target.DevicePath != 0) {
    path = hii::DevicePathFromText(LiveText(s, target.DevicePath));
    if (!path) return nullptr;
  }
  std::vector<EFI_HII_HANDLE> lists = hii::PackageLists();
  // The current package list first, so that a form set that several devices publish is
  // taken from the device the user came from.
  std::stable_partition(lists.begin(), lists.end(), [&](EFI_HII_HANDLE h) { return h == s.hii; });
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

void FormEngine::FollowRef(const IfrStatement &q) {
  OpenFormSet *s = state_.Top();
  if (s == nullptr) return;
  EFI_IFR_TYPE_VALUE v = CurrentValue(*s, q);
  if (q.refVariant == 5 && s->buffers.Holds(q)) {
    std::memcpy(&v.ref, s->buffers.stores.at(q.varStoreId).current.data() + q.varOffset, sizeof v.ref);
  }
  if (HasCallback(q)) {
    EFI_BROWSER_ACTION_REQUEST request;
    EFI_STATUS st = Callback(*s, EFI_BROWSER_ACTION_CHANGING, q, &v, &request);
    if (st != EFI_SUCCESS && st != EFI_UNSUPPORTED) {
      HonourRequest(request);
      AfterCallback();
      return;
    }
    if (st == EFI_UNSUPPORTED) v = CurrentValue(*s, q);  // the driver left the link alone
    HonourRequest(request);
    if (exitAll_ || state_.Top() != s) return;
    ReadAgainIfChanged(*s);
    if (s->history.empty()) return;
  }
  EFI_HII_REF target = v.ref;
  const bool otherSet =
      (q.refVariant >= 3 && !ZeroGuid(target.FormSetGuid) && !GuidEquals(target.FormSetGuid, s->formSetGuid)) ||
      (q.refVariant >= 4 && target.DevicePath != 0);
  if (!otherSet) {
    const EFI_FORM_ID formId = target.FormId != 0 ? target.FormId : s->history.back().formId;
    const IfrForm *form = s->formSet.FindForm(formId);
    if (form == nullptr || form->disabled) {
      state_.ShowMessage(u"The target form is not available.", true);
      return;
    }
    if (formId == s->history.back().formId) {
      s->FixSelection(target.QuestionId);
      return;
    }
    CloseCurrentForm(*s);
    if (state_.Top() != s) return;
    EnterForm(*s, formId, target.QuestionId);
    return;
  }
  // Another form set: by the device path of its package list, or by its GUID.
  EFI_GUID foundGuid = target.FormSetGuid;
  EFI_HII_HANDLE found = FindRefTarget(*s, q, target, &foundGuid);
  if (found == nullptr) {
    state_.ShowMessage(u"The target form set is not available.", true);
    return;
  }
  CloseCurrentForm(*s);
  if (state_.Top() != s) return;
  if (!OpenSession(found, foundGuid, target.FormId, target.QuestionId)) {
    OpenCurrentForm(*s);  // back to where the user was
  }
}

// ---- BrowserCallback -------------------------------------------------------------------

EFI_STATUS FormEngine::BrowserCallback(UINTN *size, EFI_STRING data, bool retrieve, const EFI_GUID *guid,
                                       const CHAR16 *name) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  OpenFormSet *s = state_.Top();
  if (s == nullptr || !s->loaded || formOpening_) return EFI_UNSUPPORTED;
  Storage *target = nullptr;
  for (auto &[id, st] : s->buffers.stores) {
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
    UINTN needed = (body.size() + 1) * sizeof(CHAR16);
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
  EFI_STATUS st = hii::ConfigToBlock(header + u"&" + text, &block);
  if (st != EFI_SUCCESS) return st;
  target->current = std::move(block);
  return EFI_SUCCESS;
}

}  // namespace vesk::host::browser
