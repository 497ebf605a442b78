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

}  // namespace
