// Where the cursor rests on a form, on its own: a preferred question, the old place, the
// nearest selectable statement after it, else before it.
#include <gtest/gtest.h>

#include "host/browser/form-state.h"

namespace {

using namespace vesk::host;
using browser::ChooseSelection;
using browser::kNoSelection;

IfrStatement Statement(bool selectable, EFI_QUESTION_ID id) {
  IfrStatement q;
  q.kind = selectable ? IfrStatementKind::kAction : IfrStatementKind::kText;
  q.isQuestion = selectable;
  q.questionId = id;
  return q;
}

TEST(FormNavigation, ChoosesThePreferredTheOldPlaceOrTheNearestSelectable) {
  IfrFormSet set;
  browser::EditBuffers values;
  IfrForm form;
  // 0 text, 1 action 11, 2 text, 3 action 13, 4 text
  for (auto [selectable, id] : {std::pair{false, 0}, {true, 11}, {false, 0}, {true, 13}, {false, 0}}) {
    form.statements.push_back(Statement(selectable, static_cast<EFI_QUESTION_ID>(id)));
  }
  struct Case {
    size_t current;
    EFI_QUESTION_ID preferred;
    size_t chosen;
  } cases[] = {
      {kNoSelection, 0, 1},  // nothing yet: the first selectable
      {1, 13, 3},            // the preferred question
      {1, 99, 1},            // a preferred question the form lacks: the old place
      {3, 0, 3},             // the old place still selectable
      {2, 0, 3},             // a text: the nearest after it
      {4, 0, 3},             // nothing after: the nearest before
      {40, 0, 3},            // an old place past the end (the form shrank)
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(ChooseSelection(set, values, form, c.current, c.preferred), c.chosen);
  }
  IfrForm texts;
  texts.statements = {Statement(false, 0), Statement(false, 0)};
  EXPECT_EQ(ChooseSelection(set, values, texts, 0, 0), kNoSelection);
  EXPECT_EQ(ChooseSelection(set, values, IfrForm{}, kNoSelection, 5), kNoSelection);
}

}  // namespace
