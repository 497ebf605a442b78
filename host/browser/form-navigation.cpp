/*
 * Picks the cursor's statement by falling back through weaker choices, each tested with Selectable
 * against the current values.
 */
#include "host/browser/form-navigation.h"

#include <algorithm>

#include "host/browser/form-conditions.h"

namespace vesk::host::browser {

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
  // An index past the end is clamped: current 7 on a form of 5 statements gives 5, so the forward
  // scan is empty and the backward one tries 4 down to 0.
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
