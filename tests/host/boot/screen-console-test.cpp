// Key scripts: what a scripted boot types into the browser.
#include "host/boot/screen-console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Seven lines give five steps, since the comment-only line and the blank one give none. Case and
// the blanks around a word do not matter, and a comment may follow a key word, but after `type` a
// '#' is text.
TEST(KeyScript, KeysCommentsAndTypingAreParsedAndUnknownKeysRefused) {
  std::vector<vesk::host::ScriptStep> steps;
  std::string error;
  ASSERT_TRUE(vesk::host::ParseKeyScript("# tour\ndown\n  ENTER  # open\n\ntype 4#2\nf10\nreset\n", &steps, &error));
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].keys[0].code, vesk::host::Key::kDown);
  EXPECT_EQ(steps[1].keys[0].code, vesk::host::Key::kEnter);
  // `type` gives one key per character, here '4', '#' and '2', all within a single step.
  ASSERT_EQ(steps[2].keys.size(), 3u);
  EXPECT_EQ(steps[2].keys[1].ch, u'#');
  EXPECT_EQ(steps[4].keys[0].code, vesk::host::Key::kReset);
  EXPECT_FALSE(vesk::host::ParseKeyScript("down\njump\n", &steps, &error));
  EXPECT_EQ(error, "line 2: unknown key 'jump'");
  EXPECT_FALSE(vesk::host::ParseKeyScript("type\n", &steps, &error));
}

// A line ends at LF, CR LF or a CR alone, in any mix; blank lines count.
TEST(KeyScript, LinesEndAtLfCrLfOrCr) {
  const std::pair<const char *, std::vector<int>> cases[] = {
      {"down\nup\nenter\n", {1, 2, 3}},
      {"down\r\nup\r\nenter", {1, 2, 3}},
      {"down\rup\renter\r", {1, 2, 3}},
      {"down\r\rup\n\r\nenter", {1, 3, 5}},
  };
  for (const auto &[text, lines] : cases) {
    std::vector<vesk::host::ScriptStep> steps;
    std::string error;
    ASSERT_TRUE(vesk::host::ParseKeyScript(text, &steps, &error)) << text << ": " << error;
    std::vector<int> numbers;
    for (const auto &step : steps) numbers.push_back(step.line);
    EXPECT_EQ(numbers, lines) << text;
    EXPECT_EQ(steps.back().keys[0].code, vesk::host::Key::kEnter) << text;
  }
}

// A bad line is quoted so that the message stays whole and short: control bytes
// escaped, a long line cut (never inside a UTF-8 character) with its length.
TEST(KeyScript, ABadLineIsQuotedInABoundedExcerpt) {
  // The explicit length 10 keeps the NUL byte, where a plain literal would end at `side`. A long
  // word is cut at 40 bytes; in the last case that would split the two-byte character at bytes 40
  // and 41, so the cut moves back to 39. The length told is the whole word's: 39 + 2 + 4 = 45.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("side\0ways\n", 10), "line 1: unknown key 'side\\x00ways'"},
      {"down\n\x1b[2Jclear\n", "line 2: unknown key '\\x1B[2Jclear'"},
      {"up\n" + std::string(1 << 20, 'x') + "\n",
       "line 2: unknown key '" + std::string(40, 'x') + "...' (1048576 bytes)"},
      {std::string(39, 'y') + "\xc3\xa7" + "tail", "line 1: unknown key '" + std::string(39, 'y') + "...' (45 bytes)"},
  };
  for (const auto &[text, expected] : cases) {
    std::vector<vesk::host::ScriptStep> steps;
    std::string error;
    EXPECT_FALSE(vesk::host::ParseKeyScript(text, &steps, &error));
    EXPECT_EQ(error, expected);
  }
}

TEST(KeyScript, SendNamesAFormSetByItsGuid) {
  std::vector<vesk::host::ScriptStep> steps;
  std::string error;
  ASSERT_TRUE(vesk::host::ParseKeyScript("send 4296d9f4-F6FC-4DDE-8685-8CE2D79D90F0\n", &steps, &error)) << error;
  ASSERT_EQ(steps.size(), 1u);
  const vesk::host::Key &key = steps[0].keys[0];
  EXPECT_EQ(key.code, vesk::host::Key::kFormSet);
  const EFI_GUID expected = {0x4296D9F4, 0xF6FC, 0x4DDE, {0x86, 0x85, 0x8C, 0xE2, 0xD7, 0x9D, 0x90, 0xF0}};
  // Compares all 16 bytes, so the first three fields must be read as numbers and the last eight
  // bytes kept in written order.
  EXPECT_EQ(std::memcmp(&key.formSet, &expected, sizeof expected), 0);
  // In turn: no GUID, a last group one digit short, a '+' where a dash belongs, and a digit that
  // is not hexadecimal.
  for (const char *bad :
       {"send\n", "send 4296D9F4-F6FC-4DDE-8685-8CE2D79D90F\n", "send 4296D9F4+F6FC-4DDE-8685-8CE2D79D90F0\n",
        "send 4296D9F4-F6FC-4DDE-8685-8CE2D79D90FG\n"}) {
    EXPECT_FALSE(vesk::host::ParseKeyScript(bad, &steps, &error)) << bad;
  }
}

TEST(KeyScript, PagingHelpStepAndInterruptWordsAreKeys) {
  using vesk::host::Key;
  // `ch` is 0 for keys that carry no character. A sign can be given by name or as itself, and both
  // must give the same kChar key.
  const struct {
    const char *word;
    Key::Code code;
    char16_t ch;
  } cases[] = {{"pgup", Key::kPageUp, 0},     {"PGDN", Key::kPageDown, 0}, {"home", Key::kHome, 0},
               {"end", Key::kEndKey, 0},      {"f1", Key::kF1, 0},         {"plus", Key::kChar, u'+'},
               {"+", Key::kChar, u'+'},       {"minus", Key::kChar, u'-'}, {"-", Key::kChar, u'-'},
               {"ctrl-c", Key::kInterrupt, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<vesk::host::ScriptStep> steps;
    std::string error;
    ASSERT_TRUE(vesk::host::ParseKeyScript(std::string(c.word) + "\n", &steps, &error)) << error;
    ASSERT_EQ(steps.size(), 1u);
    ASSERT_EQ(steps[0].keys.size(), 1u);
    EXPECT_EQ(steps[0].keys[0].code, c.code);
    EXPECT_EQ(steps[0].keys[0].ch, c.ch);
  }
  std::vector<vesk::host::ScriptStep> steps;
  std::string error;
  EXPECT_FALSE(vesk::host::ParseKeyScript("++\n", &steps, &error));
  EXPECT_EQ(error, "line 1: unknown key '++'");
}

TEST(ScriptConsole, CtrlCEndsTheInputAndLeavesTheRestUnplayed) {
  std::vector<vesk::host::ScriptStep> steps;
  std::string error;
  ASSERT_TRUE(vesk::host::ParseKeyScript("down\nctrl-c\nup\nenter\n", &steps, &error)) << error;
  std::FILE *out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    vesk::host::ScriptConsole console(steps, out);
    EXPECT_FALSE(console.Interrupted());
    EXPECT_EQ(console.ReadKey().code, vesk::host::Key::kDown);
    // The script's ctrl-c reaches the reader as the end of input, not as kInterrupt; Interrupted()
    // is what tells the two apart.
    EXPECT_EQ(console.ReadKey().code, vesk::host::Key::kEnd);
    EXPECT_TRUE(console.Interrupted());
    EXPECT_EQ(console.ReadKey().code, vesk::host::Key::kEnd);  // and from then on
    // The ctrl-c counts as played, so what is left starts after it: `up` and `enter`.
    std::vector<vesk::host::ScriptStep> rest = console.Unplayed();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].text, "up");
  }
  std::fclose(out);
}

}  // namespace
