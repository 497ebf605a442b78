// The input stage on its own: keys read against hand-built form states. What a key
// does within the state (the selection, a field being typed, a popup, the chooser) and
// the command it hands the engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/browser/form-input.h"

namespace {

using namespace vesk::host;
using namespace vesk::host::browser;

// Feeds lists of keys to ReadKey against form states built by hand, then checks the command handed
// back and what changed in the state itself. TestState supplies a form of seven statements, and
// Press runs its keys in order over one state with one Command. The mode and any typed text live
// in the FormState, so a second Press carries on where the first stopped, as the leave question
// and the error message need. No engine runs here, so commands are inspected but not carried out.
IfrStatement Question(IfrStatementKind kind, EFI_QUESTION_ID id, EFI_VARSTORE_ID store, uint16_t offset,
                      uint8_t flags = EFI_IFR_NUMERIC_SIZE_1) {
  IfrStatement q;
  q.kind = kind;
  q.isQuestion = true;
  q.questionId = id;
  q.varStoreId = store;
  q.varOffset = offset;
  q.flags = flags;
  q.minimum = 0;
  q.maximum = 100;
  return q;
}

// Question ids, kept apart from the statement positions 0 to 6 that the tests use as selections.
enum : EFI_QUESTION_ID { kCount = 0x10, kEnabled = 0x11, kLevel = 0x12, kUnavailable = 0x13, kApply = 0x14 };

// 0 text, 1 numeric Count (0..100, step 10), 2 check box, 3 text, 4 numeric on a store
// the browser does not hold, 5 one-of Low/Mid/High, 6 action. Store 1: 8 bytes, all 0
// but Level = 1 (Mid).
FormState TestState() {
  IfrForm form;
  form.id = 1;
  // Left at its defaults, which the tests rely on to give a statement the selection passes over.
  IfrStatement text;
  form.statements.push_back(text);
  form.statements.push_back(Question(IfrStatementKind::kNumeric, kCount, 1, 0));
  form.statements.back().step = 10;
  form.statements.push_back(Question(IfrStatementKind::kCheckBox, kEnabled, 1, 1));
  form.statements.push_back(text);
  // Only store 1 is added to the buffers below, so this question has no value and cannot be
  // selected: Down goes from position 2 straight to 5.
  form.statements.push_back(Question(IfrStatementKind::kNumeric, kUnavailable, 2, 0));
  form.statements.push_back(Question(IfrStatementKind::kOneOf, kLevel, 1, 2));
  // The fourth member is the option's value, compared with the byte Level has at offset 2.
  form.statements.back().options = {{1, 0, EFI_IFR_TYPE_NUM_SIZE_8, 0, {}},
                                    {2, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1, {}},
                                    {3, 0, EFI_IFR_TYPE_NUM_SIZE_8, 2, {}}};
  form.statements.push_back(Question(IfrStatementKind::kAction, kApply, 0, 0));
  auto s = std::make_unique<OpenFormSet>();
  s->formSet.forms.push_back(std::move(form));
  Storage &st = s->buffers.stores[1];
  st.store.id = 1;
  st.store.size = 8;
  st.current = {0, 0, 1, 0, 0, 0, 0, 0};
  // Equal copies mean there is nothing unsaved, so Esc on a fresh state gives kBack. The test for
  // leaving changes current alone to get the question instead.
  st.original = st.current;
  s->history.push_back({1, kNoSelection, 0, {}});
  // Has to come after the form, the buffers and the history entry are in place, since what can be
  // selected depends on the values held. It moves the entry from kNoSelection to position 1.
  s->FixSelection(0);
  FormState state;
  state.sessions.push_back(std::move(s));
  return state;
}

Key Code(Key::Code code) { return {code, 0, {}}; }
Key Char(char16_t c) { return {Key::kChar, c, {}}; }

size_t Selected(const FormState &state) { return state.Top()->history.back().selected; }

// What a test sees is what the command holds after the last key; changes to state stay for the
// next call.
Command Press(FormState &state, const std::vector<Key> &keys) {
  Command command;
  for (const Key &key : keys) ReadKey(state, key, GeometryFor(80, 25), &command);
  return command;
}

TEST(FormInput, ArrowsMoveOverWhatCanBeSelectedAndStopAtTheEnds) {
  FormState state = TestState();
  EXPECT_EQ(Selected(state), 1u);  // the first question
  struct Case {
    Key::Code key;
    size_t selected;
  };
  // Texts and the question without a value are passed over.
  const Case steps[] = {{Key::kDown, 2}, {Key::kDown, 5}, {Key::kDown, 6},   {Key::kDown, 6},   {Key::kUp, 5},
                        {Key::kHome, 1}, {Key::kUp, 1},   {Key::kEndKey, 6}, {Key::kPageUp, 1}, {Key::kPageDown, 6}};
  // The steps share one state, so each starts where the one before ended and their order matters.
  // The second Down at 6 and the Up at 1 show that the selection does not wrap round.
  for (const Case &c : steps) {
    const Command command = Press(state, {Code(c.key)});
    EXPECT_EQ(command.kind, Command::kNone);
    EXPECT_EQ(Selected(state), c.selected) << int{c.key};
  }
}

TEST(FormInput, KeysOnAQuestionBecomeTheValueItIsToTake) {
  struct Case {
    const char *name;
    size_t selected;
    std::vector<Key> keys;
    Command::Kind kind;
    uint64_t value;
  };
  // Count starts at 0 with step 10, so Right gives 10 and Left cannot go below 0. Level starts at
  // 1, so + gives 2 and Left gives 0. Its popup opens on the current option: Down and Enter give
  // 2, while Enter twice picks the value it already has and yields no command.
  const Case cases[] = {
      {"typed number", 1, {Char(u'4'), Char(u'2'), Code(Key::kEnter)}, Command::kChange, 42},
      {"Enter opens the field", 1, {Code(Key::kEnter), Char(u'7'), Code(Key::kEnter)}, Command::kChange, 7},
      {"backspace", 1, {Char(u'4'), Char(u'2'), Code(Key::kBackspace), Code(Key::kEnter)}, Command::kChange, 4},
      {"a step up", 1, {Code(Key::kRight)}, Command::kChange, 10},
      {"no step below the minimum", 1, {Code(Key::kLeft)}, Command::kNone, 0},
      {"Esc leaves the field", 1, {Char(u'4'), Code(Key::kEscape)}, Command::kNone, 0},
      {"check box", 2, {Code(Key::kSpace)}, Command::kChange, 1},
      {"next option", 5, {Char(u'+')}, Command::kChange, 2},
      {"previous option", 5, {Code(Key::kLeft)}, Command::kChange, 0},
      {"option from the popup", 5, {Code(Key::kEnter), Code(Key::kDown), Code(Key::kEnter)}, Command::kChange, 2},
      {"the option it has", 5, {Code(Key::kEnter), Code(Key::kEnter)}, Command::kNone, 0},
      {"action", 6, {Code(Key::kEnter)}, Command::kAction, 0},
      {"F10", 6, {Code(Key::kF10)}, Command::kSave, 0},
      {"F9", 6, {Code(Key::kF9)}, Command::kDefaults, 0},
      {"Esc", 6, {Code(Key::kEscape)}, Command::kBack, 0},
      {"end of input", 1, {Code(Key::kEnd)}, Command::kEndInput, 0},
      {"reset", 1, {Code(Key::kReset)}, Command::kReset, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so that no selection or mode carries over into the next one.
    FormState state = TestState();
    state.Top()->history.back().selected = c.selected;
    const Command command = Press(state, c.keys);
    EXPECT_EQ(command.kind, c.kind);
    // Only a change has a value and question to compare; for the other kinds the 0 in the table is
    // a filler.
    if (c.kind == Command::kChange) {
      EXPECT_EQ(command.value, c.value);
      EXPECT_EQ(command.question.questionId, state.Top()->formSet.forms[0].statements[c.selected].questionId);
    }
    EXPECT_EQ(state.mode, Mode::kBrowse);
    // Nothing is stored by the input stage: the engine does that.
    EXPECT_FALSE(state.Top()->buffers.Modified());
  }
}

TEST(FormInput, ANumberOutOfRangeIsAMessageAndNoCommand) {
  FormState state = TestState();
  // 101 is one past the maximum that Question sets. The digits are accepted while typing, and the
  // range is checked when Enter ends the field.
  const Command command = Press(state, {Char(u'1'), Char(u'0'), Char(u'1'), Code(Key::kEnter)});
  EXPECT_EQ(command.kind, Command::kNone);
  EXPECT_EQ(state.mode, Mode::kMessage);
  EXPECT_TRUE(state.messageIsError);
  EXPECT_EQ(state.message, u"Please enter a value from 0 to 100.");
  // Any key dismisses it.
  EXPECT_EQ(Press(state, {Char(u'x')}).kind, Command::kNone);
  EXPECT_EQ(state.mode, Mode::kBrowse);
}

TEST(FormInput, LeavingWithUnsavedChangesAsksFirst) {
  struct Case {
    char16_t answer;
    Command::Kind kind;
    Mode mode;
  };
  // One answer is lower case and one upper case, and both are taken. The q answers nothing, so the
  // question stays up.
  const Case cases[] = {{u'y', Command::kSaveAndLeave, Mode::kBrowse},
                        {u'N', Command::kDiscardAndLeave, Mode::kBrowse},
                        {u'q', Command::kNone, Mode::kConfirmLeave}};
  for (const Case &c : cases) {
    FormState state = TestState();
    // Changing current but not original is what makes the buffers count as modified.
    state.Top()->buffers.stores[1].current[0] = 5;
    EXPECT_EQ(Press(state, {Code(Key::kEscape)}).kind, Command::kNone);
    EXPECT_EQ(state.mode, Mode::kConfirmLeave);
    EXPECT_EQ(Press(state, {Char(c.answer)}).kind, c.kind);
    EXPECT_EQ(state.mode, c.mode);
  }
}

TEST(FormInput, TheChooserMovesAndOpensAndAKeyClearsTheStatusButARedrawDoesNot) {
  FormState state;
  state.mode = Mode::kChooser;
  state.candidates.resize(3);
  state.status = u"Changes saved.";
  EXPECT_EQ(Press(state, {Code(Key::kRedraw)}).kind, Command::kNone);
  EXPECT_EQ(state.status, u"Changes saved.");
  // Three Downs over three candidates end on index 2, the last one, without wrapping.
  EXPECT_EQ(Press(state, {Code(Key::kDown), Code(Key::kDown), Code(Key::kDown)}).kind, Command::kNone);
  EXPECT_TRUE(state.status.empty());
  EXPECT_EQ(state.chooserSelected, 2u);
  EXPECT_EQ(Press(state, {Code(Key::kEscape)}).kind, Command::kExit);
  // Esc gave kExit above but left the mode and the selection alone, so Up goes from 2 to 1 and
  // Enter reports candidate 1.
  const Command open = Press(state, {Code(Key::kUp), Code(Key::kEnter)});
  EXPECT_EQ(open.kind, Command::kOpen);
  EXPECT_EQ(open.candidate, 1u);
}

}  // namespace
