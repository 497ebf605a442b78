/*
 * Answers how a form's statements stand for the user right now and where the cursor may rest.
 * ConditionHolds evaluates suppress and gray-out conditions against the edit buffers; Visible and
 * Grayed wrap it, Selectable builds on both, and ChooseSelection searches with Selectable. Nothing
 * is cached, so an edited value counts at the next query, and the stored selection has to be put
 * right with FixSelection after such a change.
 */
#include "host/browser/form-state.h"

#include <algorithm>

namespace vesk::host::browser {

const IfrForm *OpenFormSet::CurrentForm() const {
  return history.empty() ? nullptr : formSet.FindForm(history.back().formId);
}

const IfrStatement *OpenFormSet::Selected() const {
  const IfrForm *form = CurrentForm();
  // The range test also turns away kNoSelection, which as the largest size_t is never below a
  // statement count.
  if (form == nullptr || history.back().selected >= form->statements.size()) return nullptr;
  return &form->statements[history.back().selected];
}

std::u16string OpenFormSet::Text(EFI_STRING_ID id) const {
  auto it = strings.find(id);
  return it == strings.end() ? std::u16string() : it->second;
}

void OpenFormSet::FixSelection(EFI_QUESTION_ID preferred) {
  if (history.empty()) return;
  const IfrForm *form = CurrentForm();
  Visit &visit = history.back();
  visit.selected = form == nullptr ? kNoSelection : ChooseSelection(formSet, buffers, *form, visit.selected, preferred);
}

void FormState::ShowMessage(const std::u16string &text, bool error) {
  message = text;
  messageIsError = error;
  mode = Mode::kMessage;
}

// ---- Conditions ------------------------------------------------------------------------

bool ConditionHolds(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q, IfrConditionKind kind) {
  // The first question with the id wins, whichever form it stands on; an unknown id gives nullopt
  // and leaves the outcome to EvaluateCondition.
  auto lookup = [&](EFI_QUESTION_ID id) -> std::optional<uint64_t> {
    for (const IfrForm &f : set.forms) {
      for (const IfrStatement &other : f.statements) {
        if (other.isQuestion && other.questionId == id) return values.Numeric(other);
      }
    }
    return std::nullopt;
  };
  for (const IfrCondition &c : q.conditions) {
    if (c.kind == kind && EvaluateCondition(c, lookup)) return true;
  }
  return false;
}

bool Visible(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q) {
  return !ConditionHolds(set, values, q, IfrConditionKind::kSuppress);
}

bool Grayed(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q) {
  return ConditionHolds(set, values, q, IfrConditionKind::kGrayOut);
}

bool ValueUnavailable(const EditBuffers &values, const IfrStatement &q) {
  return q.isQuestion && q.varStoreId != 0 && QuestionStorageWidth(q) != 0 && !values.Holds(q);
}

bool Selectable(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q) {
  if (!q.isQuestion || !Visible(set, values, q) || Grayed(set, values, q)) return false;
  if ((q.questionFlags & EFI_IFR_FLAG_READ_ONLY) != 0 || ValueUnavailable(values, q)) return false;
  // Passwords, dates and times fall to the default: they show a value, but the cursor passes them
  // by.
  switch (q.kind) {
    case IfrStatementKind::kAction:
    case IfrStatementKind::kRef:
    case IfrStatementKind::kCheckBox:
    case IfrStatementKind::kNumeric:
    case IfrStatementKind::kOneOf:
    case IfrStatementKind::kString:
      return true;
    default:
      return false;
  }
}

std::vector<const IfrOption *> VisibleOptions(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q) {
  std::vector<const IfrOption *> out;
  // Visible reads nothing of a statement but its conditions, so a blank one carrying the option's
  // conditions is enough. The pointers returned lead into q.options and die with it.
  IfrStatement probe;
  for (const IfrOption &o : q.options) {
    probe.conditions = o.conditions;
    if (Visible(set, values, probe)) out.push_back(&o);
  }
  return out;
}

// ---- Selection -------------------------------------------------------------------------

size_t ChooseSelection(const IfrFormSet &set, const EditBuffers &values, const IfrForm &form, size_t current,
                       EFI_QUESTION_ID preferred) {
  const auto &statements = form.statements;
  auto selectable = [&](size_t i) { return Selectable(set, values, statements[i]); };
  if (preferred != 0) {
    for (size_t i = 0; i < statements.size(); ++i) {
      if (statements[i].questionId == preferred && selectable(i)) return i;
    }
  }
  if (current < statements.size() && selectable(current)) return current;
  // With no selection the search starts at 0; an index past a shortened form is clamped to its
  // end. If statements 1, 2 and 7 are selectable and current is 4, the first loop returns 7;
  // without 7, the second counts down from 3 and returns 2.
  const size_t from = current == kNoSelection ? 0 : std::min(current, statements.size());
  for (size_t i = from; i < statements.size(); ++i) {
    if (selectable(i)) return i;
  }
  for (size_t i = from; i-- > 0;) {
    if (selectable(i)) return i;
  }
  return kNoSelection;
}

}  // namespace vesk::host::browser
