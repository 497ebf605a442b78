// The browser as a user drives it: keys that step values and move by pages, the help
// of F1, screens at the console's size, one-of options that read the same, and
// read-only values read again after a save.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "browser-fixture.h"

namespace {

using namespace vesk::test;
using namespace ifr;

bool Contains(const std::string &screen, const std::string &text) { return screen.find(text) != std::string::npos; }

std::vector<std::string> Lines(const std::string &screen) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    lines.push_back(screen.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The line of the statement whose prompt starts with `prompt` (prompts start in column 2).
std::string LineWith(const std::string &screen, const std::string &prompt) {
  for (const std::string &line : Lines(screen)) {
    if (line.size() > 2 && line.compare(2, prompt.size(), prompt) == 0) return line;
  }
  return {};
}

// The prompt of the selected statement (its line starts with '>'), cut at the value column.
std::string SelectedPrompt(const std::string &screen) {
  for (const std::string &line : Lines(screen)) {
    if (!line.empty() && line[0] == '>') {
      std::string prompt = line.substr(2, 30);
      return prompt.substr(0, prompt.find_last_not_of(' ') + 1);
    }
  }
  return {};
}

// ---- A long form ----------------------------------------------------------------------
//
// Resolution: a one-of whose options 1 and 2 read the same (as two 800x600 modes of a
// display do), storage offset 2. Count: numeric 0..100 at offset 0. Doubled: read-only
// numeric at offset 4, which the driver derives from Count when it is saved. Then forty
// actions, "Item 1" to "Item 40".

enum : EFI_QUESTION_ID { kResolution = 0x40, kCount = 0x41, kDoubled = 0x42, kFirstItem = 0x100 };
constexpr EFI_STRING_ID kFirstItemString = 10;
constexpr int kItems = 40;

template <size_t... I>
constexpr auto Items(std::index_sequence<I...>) {
  return ConcatBytes(Action({.Prompt = static_cast<EFI_STRING_ID>(kFirstItemString + I),
                             .Help = 2,
                             .QuestionId = static_cast<EFI_QUESTION_ID>(kFirstItem + I)},
                            0)...);
}

constexpr auto kLongPackage = FormsPackage(Scope(
    FormSet(kSetGuid, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID), DefaultStore(0, 0),
    VarStore(kSetGuid, 1, 8, "TestData"),
    Scope(Form(1, 3),
          Scope(OneOf<EFI_IFR_NUMERIC_SIZE_1>(
                    {.Prompt = 4, .Help = 4, .QuestionId = kResolution, .VarStoreId = 1, .VarOffset = 2}, 0, 2, 0),
                OneOfOption<EFI_IFR_TYPE_NUM_SIZE_8>(5, 0, 0), OneOfOption<EFI_IFR_TYPE_NUM_SIZE_8>(6, 0, 1),
                OneOfOption<EFI_IFR_TYPE_NUM_SIZE_8>(7, 0, 2)),
          Scope(Numeric<EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC>(
              {.Prompt = 8, .Help = 8, .QuestionId = kCount, .VarStoreId = 1, .VarOffset = 0}, 0, 100, 0)),
          Scope(Numeric<EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC>({.Prompt = 9,
                                                                            .Help = 9,
                                                                            .QuestionId = kDoubled,
                                                                            .VarStoreId = 1,
                                                                            .VarOffset = 4,
                                                                            .Flags = EFI_IFR_FLAG_READ_ONLY},
                                                                           0, 255, 0)),
          Items(std::make_index_sequence<kItems>()))));

void UseLongForm(BrowserPlatform &p) {
  std::vector<std::u16string> texts = {u"Keys Test", u"A long form", u"Main",  u"Resolution", u"640x480",
                                       u"800x600",   u"800x600",     u"Count", u"Doubled"};
  for (int i = 1; i <= kItems; ++i) {
    std::string item = "Item " + std::to_string(i);
    texts.emplace_back(item.begin(), item.end());
  }
  p.UpdateMainList({ToBytes(kLongPackage), StringPackage("en-US", texts)});
}

// ---- Keys ------------------------------------------------------------------------------

TEST(FormBrowserKeys, PlusAndMinusStepNumbersAndChoices) {
  struct Case {
    const char *script;
    const char *prompt;                // the statement to look at afterwards
    const char *shown;                 // its value as drawn
    std::vector<std::string> changes;  // "changing" callbacks of Count and Level
  };
  const Case cases[] = {
      {"+\nplus\nminus\n", "Count", "[1]", {"changing 16 = 1", "changing 16 = 2", "changing 16 = 1"}},
      {"-\n", "Count", "[0]", {}},  // at the minimum already, and no typing starts
      {"down\ndown\n+\n", "Level", "<High>", {"changing 18 = 1"}},
      {"down\ndown\n+\n+\n-\n", "Level", "<Low>", {"changing 18 = 1", "changing 18 = 0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    BrowserPlatform p;
    p.Show(c.script);
    std::string screen = p.LastScreen();
    EXPECT_NE(LineWith(screen, c.prompt).find(c.shown), std::string::npos) << screen;
    EXPECT_FALSE(Contains(screen, "_]")) << screen;  // no edit field opened
    EXPECT_EQ(p.mainAccess.Lines("changing"), c.changes);
  }
}

TEST(FormBrowserKeys, PagesHomeAndEndMoveThroughALongForm) {
  struct Case {
    const char *script;
    const char *selected;
    bool firstRowsShown;  // Resolution is on screen
  };
  // A page is the list's 20 rows less one kept from the page before.
  const Case cases[] = {
      {"", "Resolution", true},
      {"end\n", "Item 40", false},
      {"end\nhome\n", "Resolution", true},
      {"pgdn\n", "Item 17", true},
      {"pgdn\npgdn\n", "Item 36", false},
      {"pgdn\npgdn\npgdn\n", "Item 40", false},
      {"pgdn\npgdn\npgup\n", "Item 17", false},
      {"pgdn\npgdn\npgup\npgup\n", "Resolution", true},
      {"pgup\n", "Resolution", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    BrowserPlatform p;
    UseLongForm(p);
    p.Show(c.script);
    std::string screen = p.LastScreen();
    EXPECT_EQ(SelectedPrompt(screen), c.selected) << screen;
    EXPECT_EQ(!LineWith(screen, "Resolution").empty(), c.firstRowsShown) << screen;
  }
}

TEST(FormBrowserKeys, HomeAndEndAndPagesChooseInTheOptionList) {
  BrowserPlatform p;
  UseLongForm(p);
  p.Show("enter\nend\n");
  EXPECT_TRUE(Contains(p.LastScreen(), ">800x600 (2)")) << p.LastScreen();
  p.console.screens.clear();
  p.Show("enter\nend\nhome\nenter\n");
  EXPECT_NE(LineWith(p.LastScreen(), "Resolution").find("<640x480>"), std::string::npos) << p.LastScreen();
  p.console.screens.clear();
  p.Show("enter\npgdn\nenter\n");
  EXPECT_NE(LineWith(p.LastScreen(), "Resolution").find("<800x600 (2)>"), std::string::npos) << p.LastScreen();
  p.console.screens.clear();
  p.Show("enter\nend\npgup\nenter\n");
  EXPECT_NE(LineWith(p.LastScreen(), "Resolution").find("<640x480>"), std::string::npos) << p.LastScreen();
}

// Each mode (the form, a number being typed, an option list, the question before leaving)
// takes the keys it has a use for and passes over the rest.
TEST(FormBrowserKeys, EachModeTakesItsKeysAndPassesOverTheRest) {
  struct Case {
    const char *script;
    const char *prompt;  // the statement to look at afterwards
    const char *shown;   // its value as drawn
    std::vector<std::string> changes;
    const char *selected;
    bool asksToLeave;  // the question about unsaved changes is up
  };
  const Case cases[] = {
      {"down\ndown\nup\n", "Count", "[0]", {}, "Enabled", false},
      // Esc drops what was typed; a key the editor has no use for changes nothing.
      {"enter\ntype 42\nesc\n", "Count", "[0]", {}, "Count", false},
      {"enter\ntype 4\ndown\ntype 2\nenter\n", "Count", "[42]", {"changing 16 = 42"}, "Count", false},
      // In the option list: Up, Esc, and Right (which does nothing there).
      {"down\ndown\nenter\ndown\nup\nenter\n", "Level", "<Low>", {}, "Level", false},
      {"down\ndown\nenter\ndown\nesc\n", "Level", "<Low>", {}, "Level", false},
      {"down\ndown\nenter\nright\ndown\nenter\n", "Level", "<High>", {"changing 18 = 1"}, "Level", false},
      // Asked about unsaved changes: Esc stays with them, other keys wait for an answer.
      {"type 7\nenter\nesc\nesc\n", "Count", "[7]", {"changing 16 = 7"}, "Count", false},
      {"type 7\nenter\nesc\ndown\nenter\n", "Count", "[7]", {"changing 16 = 7"}, "Count", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    BrowserPlatform p;
    p.Show(c.script);
    std::string screen = p.LastScreen();
    EXPECT_NE(LineWith(screen, c.prompt).find(c.shown), std::string::npos) << screen;
    EXPECT_EQ(p.mainAccess.Lines("changing"), c.changes);
    EXPECT_EQ(SelectedPrompt(screen), c.selected) << screen;
    EXPECT_EQ(Contains(screen, "Changes have not been saved."), c.asksToLeave) << screen;
    EXPECT_TRUE(p.mainAccess.routed.empty());
  }
}

// The reset key asks for a reset from wherever the user is, and the form is closed first.
TEST(FormBrowserKeys, TheResetKeyEndsTheBrowserWithAResetRequest) {
  BrowserPlatform p;
  EXPECT_EQ(p.Show("down\ndown\nenter\nreset\ndown\n"), EFI_BROWSER_ACTION_REQUEST_RESET);
  EXPECT_EQ(p.console.screens.size(), 4u);  // no key after the reset was read
  EXPECT_TRUE(p.mainAccess.Lines("changing").empty());
  EXPECT_EQ(p.mainAccess.trace.back(), "close 35");
}

TEST(FormBrowserKeys, F1ShowsTheKeysAndTheNextKeyDismissesThem) {
  BrowserPlatform p;
  p.Show("f1\n");
  std::string help = p.LastScreen();
  for (const char *key : {"PgUp/PgDn", "Home/End", "+/-", "F9", "F10", "Esc"}) {
    EXPECT_TRUE(Contains(help, key)) << key << help;
  }
  // A table: the descriptions line up.
  EXPECT_TRUE(Contains(help, "| PgUp/PgDn       move a page up or down")) << help;
  EXPECT_TRUE(Contains(help, "| F1              show this help")) << help;
  p.console.screens.clear();
  p.Show("f1\ndown\n");
  std::string after = p.LastScreen();
  EXPECT_FALSE(Contains(after, "PgUp/PgDn")) << after;
  EXPECT_EQ(SelectedPrompt(after), "Count") << after;  // the key only closed the help
  EXPECT_TRUE(Contains(Lines(after).at(24), "F1=Help")) << after;
}

// ---- One-of options that read the same ----------------------------------------------------

TEST(FormBrowserOptions, OptionsThatReadTheSameCarryTheirValues) {
  BrowserPlatform p;
  UseLongForm(p);
  p.Show("right\nenter\n");
  ASSERT_GE(p.console.screens.size(), 3u);
  // The option that reads alone is drawn as it is; the two alike get their values.
  EXPECT_NE(LineWith(p.console.screens[0], "Resolution").find("<640x480>"), std::string::npos) << p.console.screens[0];
  EXPECT_NE(LineWith(p.console.screens[1], "Resolution").find("<800x600 (1)>"), std::string::npos)
      << p.console.screens[1];
  const std::string popup = p.console.screens[2];
  EXPECT_TRUE(Contains(popup, "| 640x480 ")) << popup;
  EXPECT_TRUE(Contains(popup, ">800x600 (1)")) << popup;
  EXPECT_TRUE(Contains(popup, "| 800x600 (2)")) << popup;
}

// ---- Screen size ---------------------------------------------------------------------------

TEST(FormBrowserLayout, ScreensTakeTheConsoleSizeAndNeverLessThan80x25) {
  struct Case {
    int columns, rows;  // the console's
    int drawnColumns, drawnRows;
    size_t valueColumn;  // where Count's value starts
    size_t helpBar;      // the column of the help bar
  };
  const Case cases[] = {
      {80, 25, 80, 25, 33, 54},
      {60, 20, 80, 25, 33, 54},  // too small: drawn at the least size
      {81, 26, 81, 26, 34, 55},
      {120, 40, 120, 40, 53, 84},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    BrowserPlatform p;
    p.console.columns = c.columns;
    p.console.rows = c.rows;
    p.Show("type 5\nenter\n");
    const vesk::host::Screen &drawn = p.browser.LastScreen();
    EXPECT_EQ(drawn.Columns(), c.drawnColumns);
    EXPECT_EQ(drawn.Rows(), c.drawnRows);
    std::vector<std::string> lines = Lines(p.LastScreen());
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.drawnRows));
    std::string count = LineWith(p.LastScreen(), "Count");
    EXPECT_EQ(count.find("[5]"), c.valueColumn) << p.LastScreen();
    EXPECT_EQ(count.find('|'), c.helpBar) << p.LastScreen();
    EXPECT_EQ(lines[c.drawnRows - 3].find_first_not_of('-'), std::string::npos) << p.LastScreen();  // the rule
    EXPECT_TRUE(Contains(lines[c.drawnRows - 1], "F1=Help")) << p.LastScreen();
    // The help of the selected question fills the column right of the bar.
    EXPECT_EQ(Lines(p.LastScreen())[2].find("How many things"), c.helpBar + 2) << p.LastScreen();
  }
}

TEST(FormBrowserLayout, ALargerScreenShowsMoreOfALongForm) {
  BrowserPlatform p;
  UseLongForm(p);
  p.console.columns = 100;
  p.console.rows = 40;
  p.Show("pgdn\n");
  // 35 list rows: a page from Resolution reaches Item 32.
  EXPECT_EQ(SelectedPrompt(p.LastScreen()), "Item 32") << p.LastScreen();
  EXPECT_TRUE(Contains(p.LastScreen(), "Item 32")) << p.LastScreen();
  EXPECT_FALSE(Contains(p.LastScreen(), "Item 33")) << p.LastScreen();
}

// ---- After a save ------------------------------------------------------------------------

TEST(FormBrowserSave, ReadOnlyValuesAreReadAgainAfterASave) {
  BrowserPlatform p;
  UseLongForm(p);
  // The driver derives Doubled from the Count it stores.
  p.mainAccess.onRoute = [&] { p.mainAccess.block[4] = static_cast<uint8_t>(2 * p.mainAccess.block[0]); };
  p.Show("down\ntype 7\nenter\nf10\nesc\n");
  ASSERT_FALSE(p.console.screens.empty());
  const std::string saved = p.console.screens.back();  // after F10, before Esc
  EXPECT_NE(LineWith(saved, "Doubled").find("[14]"), std::string::npos) << saved;
  EXPECT_NE(LineWith(saved, "Count").find("[7]"), std::string::npos) << saved;
  // Only the read-only field is asked for again, once.
  EXPECT_EQ(p.mainAccess.Lines("extract"),
            (std::vector<std::string>{"extract OFFSET=0&WIDTH=1&OFFSET=2&WIDTH=1&OFFSET=4&WIDTH=1",
                                      "extract OFFSET=4&WIDTH=1"}));
  // The value read again is no pending change: Esc leaves without asking.
  for (const std::string &screen : p.console.screens) {
    EXPECT_FALSE(Contains(screen, "Changes have not been saved")) << screen;
  }

  // Nothing saved, nothing read again.
  BrowserPlatform q;
  UseLongForm(q);
  q.Show("f10\n");
  EXPECT_EQ(q.mainAccess.Lines("extract").size(), 1u);
}

}  // namespace
