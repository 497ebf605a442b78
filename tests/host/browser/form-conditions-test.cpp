// Suppress-if and gray-out-if over a form set's current values, on their own.
#include <gtest/gtest.h>

#include "host/browser/form-state.h"

namespace {

using namespace vesk::host;
using browser::EditBuffers;

// Builds a form set with a single local one-of question, writes that question's value straight
// into the edit buffers, and asks the browser's predicates how another statement would behave
// under it. The statement under test is not part of the form: Action returns it by value with its
// conditions attached, and the predicates take it beside the set and the buffers. Where a test
// varies the outcome, SetMode runs before the checks, because the conditions read the value it
// leaves behind.
IfrCondition EqualsValue(IfrConditionKind kind, EFI_QUESTION_ID id, uint64_t value) {
  IfrCondition c;
  c.kind = kind;
  IfrExpressionOp op;
  op.opcode = EFI_IFR_EQ_ID_VAL_OP;
  op.questionId = id;
  op.value = value;
  c.expression.push_back(op);
  return c;
}

struct Fixture {
  IfrFormSet set;
  EditBuffers values;
  Fixture() {
    IfrForm form;
    form.id = 1;
    IfrStatement mode;  // a local one-of the conditions look at
    mode.kind = IfrStatementKind::kOneOf;
    mode.isQuestion = true;
    mode.questionId = 1;
    mode.flags = EFI_IFR_NUMERIC_SIZE_1;
    form.statements.push_back(mode);
    set.forms.push_back(form);
  }
  IfrStatement Action(std::vector<IfrCondition> conditions, uint8_t questionFlags = 0) {
    IfrStatement q;
    q.kind = IfrStatementKind::kAction;
    q.isQuestion = true;
    q.questionId = 9;
    q.questionFlags = questionFlags;
    q.conditions = std::move(conditions);
    return q;
  }
  // Key 1 is the questionId given to the one-of above and the id the conditions name; under
  // another key they would not see the value.
  void SetMode(uint64_t v) { values.local[1] = v; }
};

TEST(FormConditions, SuppressAndGrayOutFollowTheValuesTheyName) {
  Fixture f;
  IfrStatement hiddenWhenTwo = f.Action({EqualsValue(IfrConditionKind::kSuppress, 1, 2)});
  IfrStatement grayWhenThree = f.Action({EqualsValue(IfrConditionKind::kGrayOut, 1, 3)});
  struct Case {
    uint64_t mode;
    bool hiddenVisible, hiddenSelectable, grayGrayed, graySelectable;
  } cases[] = {{0, true, true, false, true}, {2, false, false, false, true}, {3, true, true, true, false}};
  // Mode 2 meets only the suppress condition, so the first statement is neither visible nor
  // selectable. Mode 3 meets only the gray-out one, which takes away selection. Mode 0 meets
  // neither.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    f.SetMode(c.mode);
    EXPECT_EQ(browser::Visible(f.set, f.values, hiddenWhenTwo), c.hiddenVisible);
    EXPECT_EQ(browser::Selectable(f.set, f.values, hiddenWhenTwo), c.hiddenSelectable);
    EXPECT_EQ(browser::Grayed(f.set, f.values, grayWhenThree), c.grayGrayed);
    EXPECT_EQ(browser::Selectable(f.set, f.values, grayWhenThree), c.graySelectable);
    EXPECT_TRUE(browser::Visible(f.set, f.values, grayWhenThree));  // grayed items still show
  }
}

TEST(FormConditions, UnknownQuestionsAndReadOnlyQuestions) {
  Fixture f;
  // A condition on a question the form set does not have cannot be evaluated: FALSE.
  IfrStatement unknown = f.Action({EqualsValue(IfrConditionKind::kSuppress, 77, 0)});
  EXPECT_TRUE(browser::Visible(f.set, f.values, unknown));
  IfrStatement readOnly = f.Action({}, EFI_IFR_FLAG_READ_ONLY);
  EXPECT_TRUE(browser::Visible(f.set, f.values, readOnly));
  EXPECT_FALSE(browser::Selectable(f.set, f.values, readOnly));
  IfrStatement text = f.Action({});
  text.kind = IfrStatementKind::kText;
  text.isQuestion = false;
  EXPECT_FALSE(browser::Selectable(f.set, f.values, text));
}

TEST(FormConditions, OptionsCarryTheirOwnConditions) {
  Fixture f;
  IfrStatement q = f.Action({});
  q.kind = IfrStatementKind::kOneOf;
  q.options.resize(3);
  // Only the middle option is conditional, so mode 0 leaves three and mode 1 leaves two.
  q.options[1].conditions = {EqualsValue(IfrConditionKind::kSuppress, 1, 1)};
  f.SetMode(0);
  EXPECT_EQ(browser::VisibleOptions(f.set, f.values, q).size(), 3u);
  f.SetMode(1);
  auto shown = browser::VisibleOptions(f.set, f.values, q);
  ASSERT_EQ(shown.size(), 2u);
  // The results are pointers into q.options, so q must outlive them; comparing addresses shows
  // which option went and that the order is kept.
  EXPECT_EQ(shown[0], &q.options[0]);
  EXPECT_EQ(shown[1], &q.options[2]);
}

}  // namespace
