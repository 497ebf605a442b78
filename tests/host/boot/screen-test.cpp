// The character grid the browser draws on, and its text helpers.
#include "host/boot/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Words stay whole and overlong ones are cut; blanks stay as the text has them, except
// for a run where a line breaks, which is dropped there.
TEST(ScreenText, WrapKeepsWordsAndBlanksAndDropsBlanksOnlyAtABreak) {
  struct Case {
    std::u16string text;
    size_t width;
    std::vector<std::u16string> lines;
  };
  const Case cases[] = {
      {u"one two three abcdefghij", 7, {u"one two", u"three", u"abcdefg", u"hij"}},
      {u"Sample RAID Driver    RAID Array", 40, {u"Sample RAID Driver    RAID Array"}},
      {u"  VLAN ID:   0, Priority:0", 30, {u"  VLAN ID:   0, Priority:0"}},
      {u"Sample Audio Driver    Audio Codec", 30, {u"Sample Audio Driver    Audio", u"Codec"}},
      {u"ab    cd", 5, {u"ab", u"cd"}},            // the run at the break goes
      {u"     abc", 5, {u"abc"}},                  // as it does when it cannot lead
      {u"ab  \n  cd  ", 6, {u"ab  ", u"  cd  "}},  // lines keep their own blanks
      {u"ab   ", 3, {u"ab"}},                      // trailing blanks past the width
      {u"x abcdefghijk", 5, {u"x", u"abcde", u"fghij", u"k"}},
      {u"", 5, {u""}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vesk::host::WrapText(c.text, c.width), c.lines) << vesk::host::Utf8(c.text);
  }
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
