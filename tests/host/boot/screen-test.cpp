// The character grid the browser draws on, and its text helpers.
#include "host/boot/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ScreenText, WrapKeepsWordsAndCutsOverlongOnes) {
  auto lines = vesk::host::WrapText(u"one two three abcdefghij", 7);
  std::vector<std::u16string> expected = {u"one two", u"three", u"abcdefg", u"hij"};
  EXPECT_EQ(lines, expected);
  vesk::host::Screen screen(10, 2);
  screen.Put(0, 8, u"xyz");
  EXPECT_EQ(screen.Line(0), "        xy");
  EXPECT_EQ(vesk::host::Utf8(u"Fran\u00e7ais"),
            "Fran\xc3\xa7"
            "ais");
}

// Text typed by a key script: UTF-8 as far as it is well-formed, one '?' for anything
// else, and never a character the bytes do not spell (a NUL least of all).
TEST(ScreenText, Utf8InputBecomesUcs2AndMalformedSequencesBecomeOneMark) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"plain", u"plain"},
      {"Fran\xc3\xa7"
       "ais",
       u"Fran\u00e7ais"},
      {"\xe2\x82\xac 5", u"\u20ac 5"},
      {"\xf0\x9f\x98\x80!", u"?!"},  // past the Basic Multilingual Plane
      {"a\xc3", u"a?"},              // cut short at the end
      {"\xc3"
       "A",
       u"?A"},  // the next character is not swallowed
      {"\xe2\x82"
       "B",
       u"?B"},
      {"\x80\x80x", u"?x"},      // stray continuation bytes
      {"\xc0\x80z", u"?z"},      // an overlong NUL
      {"\xe0\x80\xafz", u"?z"},  // an overlong '/'
      {"\xed\xa0\x80z", u"?z"},  // a lone surrogate
      {"\xff"
       "ok",
       u"?ok"},
  };
  for (const auto &[bytes, expected] : cases) EXPECT_EQ(vesk::host::Ucs2(bytes), expected) << bytes;
  EXPECT_EQ(vesk::host::Ucs2(vesk::host::Utf8(u"\u00e9\u4e2d\uffee")), u"\u00e9\u4e2d\uffee");
}

// A terminal frame: each row starts plain, a style is sent only where it changes, and
// each row is cleared to its end.
TEST(ScreenText, AnsiSendsAStyleWhereItChangesAndStartsEachRowPlain) {
  vesk::host::Screen screen(6, 2);
  screen.Put(0, 0, "ab", vesk::host::CellStyle::kPopup);
  screen.Put(0, 2, "cd", vesk::host::CellStyle::kError);
  screen.Put(1, 1, u"\u00e9", vesk::host::CellStyle::kPopup);
  const std::string popup = "\x1b[0;30;46m", error = "\x1b[0;1;37;41m", plain = "\x1b[0m", end = "\x1b[0m\x1b[K";
  EXPECT_EQ(screen.Ansi(), "\x1b[H" + plain + popup + "ab" + error + "cd" + plain + "  " + end + "\r\n" + plain + " " +
                               popup + "\xc3\xa9" + plain + "    " + end);
}

}  // namespace
