// The engine: saving and discarding changes, the values read again after a save, and
// the defaults of F9.
#include <algorithm>
#include <cstring>

#include "host/browser-hii/form-browser-hii.h"
#include "host/browser/form-engine.h"
#include "host/core/platform.h"
#include "host/helpers/names.h"
#include "uefi/runtime-services.h"

namespace vesk::host::browser {

namespace hii = browser_hii;

namespace {

std::u16string Widen(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

bool HasCallback(const IfrStatement &q) { return q.isQuestion && (q.questionFlags & EFI_IFR_FLAG_CALLBACK) != 0; }

bool ReadOnly(const IfrStatement &q) { return q.isQuestion && (q.questionFlags & EFI_IFR_FLAG_READ_ONLY) != 0; }

// The current configuration of a response, without the alternatives after it.
std::u16string CurrentOnly(const std::u16string &response) {
  size_t next = response.find(u"&GUID=");
  return next == std::u16string::npos ? response : response.substr(0, next);
}

}  // namespace

bool FormEngine::Submit(OpenFormSet &s, Scope scope, EFI_QUESTION_ID questionId) {
  const IfrForm *current = s.CurrentForm();
  SubmitRound &round = submitRounds_.emplace_back();
  for (const IfrForm &form : s.formSet.forms) {
    if (scope != Scope::kFormSet && &form != current) continue;
    for (const IfrStatement &q : form.statements) {
      if (!s.buffers.FieldModified(q) || (scope == Scope::kQuestion && q.questionId != questionId)) continue;
      const size_t width = QuestionStorageWidth(q);
      auto &list = round.fields[q.varStoreId];
      const std::pair<size_t, size_t> field{q.varOffset, width};
      if (std::find(list.begin(), list.end(), field) == list.end()) list.push_back(field);
      round.questionFlags[q.varStoreId] |= q.questionFlags;
      if (HasCallback(q)) round.submitted.push_back(q);
    }
  }
  bool ok = true;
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
      std::vector<uint8_t> merged = st.original;
      for (const auto &[offset, width] : list) std::copy_n(st.current.begin() + offset, width, merged.begin() + offset);
      std::u16string name = Widen(st.store.name);
      result = platform_.RuntimeServices()->SetVariable(reinterpret_cast<CHAR16 *>(name.data()),
                                                        const_cast<EFI_GUID *>(&st.store.guid), st.store.attributes,
                                                        merged.size(), merged.data());
    }
    if (result != EFI_SUCCESS) {
      state_.ShowMessage(u"Saving " + Widen(st.store.name) + u" failed: " + Widen(StatusName(result)) +
                             u". The changes are kept; they were not saved.",
                         true);
      ok = false;
      continue;
    }
    for (const auto &[offset, width] : list) {
      std::copy_n(st.current.begin() + offset, width, st.original.begin() + offset);
    }
    // What the saved questions ask for once they are changed: a reset when the browser
    // exits, a reconnect of the form set's device when the user leaves the form set.
    const uint8_t flags = round.questionFlags[id];
    if ((flags & EFI_IFR_FLAG_RESET_REQUIRED) != 0) resetRequired_ = true;
    if ((flags & EFI_IFR_FLAG_RECONNECT_REQUIRED) != 0) s.reconnect = true;
  }
  if (ok) {
    for (const IfrStatement &q : round.submitted) {
      EFI_IFR_TYPE_VALUE v = CurrentValue(s, q);
      EFI_BROWSER_ACTION_REQUEST ignored;
      Callback(s, EFI_BROWSER_ACTION_SUBMITTED, q, &v, &ignored);
    }
    if (!round.fields.empty()) RefreshReadOnly(s);
  }
  submitRounds_.pop_back();
  return ok;
}

void FormEngine::Discard(OpenFormSet &s, Scope scope, EFI_QUESTION_ID questionId) {
  if (scope == Scope::kFormSet) {
    s.buffers.DiscardAll();
    return;
  }
  const IfrForm *form = s.CurrentForm();
  if (form == nullptr) return;
  for (const IfrStatement &q : form->statements) {
    if (scope == Scope::kQuestion && q.questionId != questionId) continue;
    s.buffers.DiscardField(q);
  }
}

// After a save: the values of read-only questions are read again from their storage. A
// driver often shows what it derives from its settings (the stored choice as text, a
// status) in read-only questions; what it derives from a save only shows once the
// browser asks again.
void FormEngine::RefreshReadOnly(OpenFormSet &s) {
  readOnlyFields_.clear();
  for (const IfrForm &form : s.formSet.forms) {
    for (const IfrStatement &q : form.statements) {
      if (!ReadOnly(q) || !s.buffers.Holds(q)) continue;
      readOnlyFields_[q.varStoreId].emplace_back(q.varOffset, QuestionStorageWidth(q));
    }
  }
  for (auto &[id, ranges] : readOnlyFields_) {
    Storage &st = s.buffers.stores.at(id);
    std::sort(ranges.begin(), ranges.end());
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    std::optional<std::vector<uint8_t>> fresh;
    if (st.store.kind == IfrVarStore::kBuffer) {
      std::u16string &request = requests_.emplace_back(hii::ConfigHdr(st.store.guid, st.store.name, s.devicePath));
      for (const auto &[offset, width] : ranges) {
        request += u"&OFFSET=" + hii::HexText(offset) + u"&WIDTH=" + hii::HexText(width);
      }
      EFI_STATUS ignored = EFI_SUCCESS;
      std::optional<std::u16string> response = hii::ExtractConfig(request, &ignored);
      requests_.pop_back();
      // A driver that cannot answer now leaves the values as they were shown.
      if (response) {
        fresh = st.current;
        if (hii::ConfigToBlock(CurrentOnly(*response), &*fresh) != EFI_SUCCESS) fresh.reset();
      }
    } else if (st.store.kind == IfrVarStore::kEfiVariable) {
      std::vector<uint8_t> data;
      if (platform_.FetchVariable(Widen(st.store.name), st.store.guid, &data)) {
        fresh = st.current;
        std::copy_n(data.begin(), std::min(data.size(), fresh->size()), fresh->begin());
      }
    }
    if (!fresh) continue;
    // Only the read-only fields: any other field keeps what the user has pending.
    for (const auto &[offset, width] : ranges) {
      std::copy_n(fresh->begin() + offset, width, st.current.begin() + offset);
      std::copy_n(fresh->begin() + offset, width, st.original.begin() + offset);
    }
  }
  readOnlyFields_.clear();
}

// A question's standard default from what the browser knows itself, highest first: the
// driver's ALTCFG section, a nested default, a one-of option marked default, a check
// box's default flag. nullopt when there is none.
std::optional<uint64_t> FormEngine::StaticDefault(const OpenFormSet &s, const IfrStatement &q) const {
  if (s.buffers.Holds(q)) {
    const Storage &st = s.buffers.stores.at(q.varStoreId);
    const size_t width = QuestionStorageWidth(q);
    if (st.standardKnown.size() >= q.varOffset + width &&
        std::all_of(st.standardKnown.begin() + q.varOffset, st.standardKnown.begin() + q.varOffset + width,
                    [](bool known) { return known; })) {
      uint64_t v = 0;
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
  if (q.kind == IfrStatementKind::kCheckBox) return (q.flags & EFI_IFR_CHECKBOX_DEFAULT) != 0 ? 1 : 0;
  return std::nullopt;
}

// F9: the standard defaults into the edit buffers of the form on show. A callback
// question's driver has the last word (DEFAULT_STANDARD, handed the default found so
// far); a question without any default, or whose value is unavailable, keeps its value.
// Nothing is saved until F10.
void FormEngine::LoadDefaults(OpenFormSet &s) {
  const IfrForm *form = s.CurrentForm();
  if (form == nullptr) return;
  std::vector<IfrStatement> &questions = questionRounds_.emplace_back();
  for (const IfrStatement &q : form->statements) {
    if (!q.isQuestion || ReadOnly(q) || ValueUnavailable(s.buffers, q)) continue;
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
      if (Callback(s, EFI_BROWSER_ACTION_DEFAULT_STANDARD, q, &v, &ignored) == EFI_SUCCESS) {
        value = q.kind == IfrStatementKind::kCheckBox ? (v.b != 0 ? 1 : 0) : v.u64;
      }
    }
    if (!value) continue;
    s.buffers.StoreNumeric(q, *value, false);
    ++loaded;
  }
  questionRounds_.pop_back();
  state_.status = loaded != 0 ? u"Defaults loaded; F10 saves them." : u"This form has no defaults.";
  AfterCallback();
}

}  // namespace vesk::host::browser
