// The view on its own: hand-built form states drawn into screens. Each statement in its
// columns with its value, the selection mark, unknown values, blanks as the driver's
// text has them, scrolling to the selection, and the popups of the modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/browser/form-view.h"

namespace {

using namespace vesk::host;
using namespace vesk::host::browser;

IfrStatement Statement(IfrStatementKind kind, EFI_STRING_ID prompt, EFI_QUESTION_ID id = 0, EFI_VARSTORE_ID store = 0,
                       uint16_t offset = 0, uint8_t flags = 0) {
  IfrStatement q;
  q.kind = kind;
  q.prompt = prompt;
  q.help = prompt;
  q.isQuestion = id != 0;
  q.questionId = id;
  q.varStoreId = store;
  q.varOffset = offset;
  q.flags = flags;
  q.maximum = 100;
  return q;
}

// One form set with one form of `statements` and an 8-byte store 1 holding `bytes`;
// string n reads texts[n - 1]. The first selectable statement is selected.
std::unique_ptr<OpenFormSet> FormSetOf(std::vector<IfrStatement> statements, const std::vector<std::u16string> &texts,
                                       std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0)) {
  auto s = std::make_unique<OpenFormSet>();
  IfrForm form;
  form.id = 1;
  form.title = 100;
  form.statements = std::move(statements);
  s->formSet.forms.push_back(std::move(form));
  for (size_t i = 0; i < texts.size(); ++i) s->strings[static_cast<EFI_STRING_ID>(i + 1)] = texts[i];
  s->strings[100] = u"Main";
  Storage &st = s->buffers.stores[1];
  st.store.id = 1;
  st.store.size = static_cast<uint16_t>(bytes.size());
  st.current = bytes;
  st.original = bytes;
  s->history.push_back({1, kNoSelection, 0, {}});
  s->FixSelection(0);
  return s;
}

std::vector<std::string> Lines(const Screen &screen) {
  std::vector<std::string> out;
  for (int r = 0; r < screen.Rows(); ++r) out.push_back(screen.Line(r));
  return out;
}

// Columns [from, from + width) of a line, without trailing blanks.
std::string Cells(const std::string &line, size_t from, size_t width) {
  std::string cells = line.size() > from ? line.substr(from, width) : std::string();
  cells.erase(cells.find_last_not_of(' ') + 1);
  return cells;
}

TEST(FormView, EachStatementShowsItsPromptAndValueInTheirColumns) {
  std::vector<IfrStatement> statements = {
      Statement(IfrStatementKind::kSubtitle, 1),
      Statement(IfrStatementKind::kNumeric, 2, 0x10, 1, 0, EFI_IFR_NUMERIC_SIZE_2),
      Statement(IfrStatementKind::kCheckBox, 3, 0x11, 1, 2),
      Statement(IfrStatementKind::kOneOf, 4, 0x12, 1, 3, EFI_IFR_NUMERIC_SIZE_1),
      Statement(IfrStatementKind::kText, 7),
      Statement(IfrStatementKind::kNumeric, 8, 0x13, 2, 0, EFI_IFR_NUMERIC_SIZE_1),  // store 2 is not held
      Statement(IfrStatementKind::kCheckBox, 9, 0x14, 2, 1),
      Statement(IfrStatementKind::kAction, 10, 0x15),
  };
  statements[3].options = {{5, 0, EFI_IFR_TYPE_NUM_SIZE_8, 0, {}}, {6, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1, {}}};
  statements[4].textTwo = 11;
  FormState state;
  state.sessions.push_back(FormSetOf(statements,
                                     {u"General", u"Count", u"Enabled", u"Level", u"Low", u"High",
                                      u"  VLAN ID:   0, Priority:0", u"Missing", u"Gone", u"Apply", u"Healthy."},
                                     {5, 0, 1, 1, 0, 0, 0, 0}));
  const Geometry g = GeometryFor(80, 25);
  const std::vector<std::string> lines = Lines(Draw(state, 80, 25));
  EXPECT_EQ(Cells(lines[0], 0, 80), "                                      Main");
  struct Row {
    const char *mark;
    const char *prompt;
    const char *value;
  };
  const Row rows[] = {
      {" ", "General", ""},
      {">", "Count", "[5]"},  // the first selectable statement
      {" ", "Enabled", "[X]"},
      {" ", "Level", "<High>"},
      {" ", "  VLAN ID:   0, Priority:0", "Healthy."},  // the driver's blanks
      {" ", "Missing", "[?]"},
      {" ", "Gone", "[?]"},
      {" ", "Apply", ""},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string &line = lines[g.listTop + i];
    SCOPED_TRACE(line);
    EXPECT_EQ(Cells(line, 0, 1), Cells(rows[i].mark, 0, 1));
    EXPECT_EQ(Cells(line, g.promptColumn, g.promptWidth), rows[i].prompt);
    EXPECT_EQ(Cells(line, g.valueColumn, g.valueWidth), rows[i].value);
  }
  // The selected statement's help beside the list.
  EXPECT_EQ(Cells(lines[g.listTop], g.helpColumn, g.helpWidth), "Count");
}

TEST(FormView, TheListScrollsToTheSelectionAndTheSameStateDrawsTheSameScreen) {
  std::vector<IfrStatement> statements;
  std::vector<std::u16string> texts;
  for (uint16_t i = 0; i < 30; ++i) {
    statements.push_back(Statement(IfrStatementKind::kCheckBox, static_cast<EFI_STRING_ID>(i + 1),
                                   static_cast<EFI_QUESTION_ID>(0x100 + i), 0));
    texts.push_back(u"Item " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + (i >= 26 ? u"2" : u""));
  }
  FormState state;
  state.sessions.push_back(FormSetOf(statements, texts));
  const Geometry g = GeometryFor(80, 25);
  EXPECT_EQ(ScrollTop(state, g), 0u);
  state.Top()->history.back().selected = 25;  // "Item Z", below the 20 rows of the list
  const size_t top = ScrollTop(state, g);
  EXPECT_EQ(top, 6u);  // just enough for the selection to be the last row shown
  size_t drawnTop = 0;
  Draw(state, 80, 25, &drawnTop);
  EXPECT_EQ(drawnTop, top);  // drawing from the visit's old position moves it the same way
  state.Top()->history.back().top = top;
  const Screen screen = Draw(state, 80, 25);
  EXPECT_EQ(screen.Text(), Draw(state, 80, 25).Text());
  const std::vector<std::string> lines = Lines(screen);
  EXPECT_EQ(Cells(lines[g.listTop], g.promptColumn, g.promptWidth), "Item G");
  EXPECT_EQ(Cells(lines[g.listBottom], 0, g.promptColumn + g.promptWidth), "> Item Z");
  EXPECT_EQ(lines[g.listTop][g.helpBar - 1], '^');
  EXPECT_EQ(lines[g.listBottom][g.helpBar - 1], 'v');
  // A larger screen gives the list its rows: nothing to scroll.
  state.Top()->history.back().top = 0;
  EXPECT_EQ(ScrollTop(state, GeometryFor(100, 40)), 0u);
}

TEST(FormView, EachModeDrawsItsPopupOrField) {
  std::vector<IfrStatement> statements = {Statement(IfrStatementKind::kOneOf, 1, 0x12, 1, 0, EFI_IFR_NUMERIC_SIZE_1),
                                          Statement(IfrStatementKind::kNumeric, 4, 0x13, 1, 1, EFI_IFR_NUMERIC_SIZE_1)};
  // Two options read the same: their values tell them apart.
  statements[0].options = {{2, 0, EFI_IFR_TYPE_NUM_SIZE_8, 0, {}},
                           {3, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1, {}},
                           {3, 0, EFI_IFR_TYPE_NUM_SIZE_8, 2, {}}};
  FormState state;
  state.sessions.push_back(FormSetOf(statements, {u"Level", u"Low", u"High", u"Count"}, {1, 0, 0, 0, 0, 0, 0, 0}));
  auto shows = [&](const std::string &text) { return Draw(state, 80, 25).Text().find(text) != std::string::npos; };

  EXPECT_TRUE(shows("<High (1)>"));
  state.mode = Mode::kOptions;
  state.optionSelected = 2;
  EXPECT_TRUE(shows("| Low ")) << Draw(state, 80, 25).Text();
  EXPECT_TRUE(shows("|>High (2)"));
  EXPECT_TRUE(shows("Up/Down=Choose"));

  state.mode = Mode::kEdit;
  state.Top()->history.back().selected = 1;
  state.editText = u"42";
  EXPECT_TRUE(shows("[42_]"));
  EXPECT_TRUE(shows("Type the value"));

  state.ShowMessage(u"Please enter a value from 0 to 100. " + std::u16string(60, u'x'), true);
  EXPECT_TRUE(shows("| Please enter a value from 0 to 100."));
  EXPECT_TRUE(shows("Press any key to continue."));

  state.mode = Mode::kConfirmLeave;
  EXPECT_TRUE(shows("Changes have not been saved."));
}

TEST(FormView, WithoutAnOpenFormSetTheChooserShowsTheCandidates) {
  FormState state;
  state.mode = Mode::kChooser;
  state.candidates = {{nullptr, {}, u"First Set"}, {nullptr, {}, u""}};
  state.chooserSelected = 1;
  const std::vector<std::string> lines = Lines(Draw(state, 80, 25));
  EXPECT_NE(lines[0].find("Setup"), std::string::npos);
  EXPECT_EQ(Cells(lines[3], 0, 40), "  First Set");
  EXPECT_EQ(Cells(lines[4], 0, 40), "> (untitled)");
  EXPECT_EQ(Cells(lines[24], 0, 80), " Up/Down=Move  Enter=Open  Esc=Exit");
}

}  // namespace
