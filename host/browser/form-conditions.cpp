/*
 * Answers visibility, graying and selectability by handing a statement's conditions to
 * EvaluateCondition together with a lookup into the edit buffers. Nothing is cached, so a changed
 * buffer value shows in the next call.
 */
#include "host/browser/form-conditions.h"

namespace vesk::host::browser {

bool ConditionHolds(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q, IfrConditionKind kind) {
  // The first question with this id, in form order, supplies the value; an id found nowhere gives
  // nullopt and leaves the outcome to EvaluateCondition.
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

bool Selectable(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q) {
  if (!q.isQuestion || !Visible(set, values, q) || Grayed(set, values, q)) return false;
  if ((q.questionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) return false;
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
  IfrStatement probe;
  for (const IfrOption &o : q.options) {
    // Visible reads nothing but the conditions, so a reused blank statement can carry each
    // option's own. The returned pointers lead into q.options and last only while that vector is
    // unchanged.
    probe.conditions = o.conditions;
    if (Visible(set, values, probe)) out.push_back(&o);
  }
  return out;
}

}  // namespace vesk::host::browser
