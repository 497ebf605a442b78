// The messages a boot's machine sends its host: screens, the one sent after every key.
#include "host/boot/boot-messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vesk::host::CellStyle;
using vesk::host::DecodeScreen;
using vesk::host::EncodeScreen;
using vesk::host::Screen;

void ExpectSameCells(const Screen &a, const Screen &b) {
  ASSERT_EQ(a.Columns(), b.Columns());
  ASSERT_EQ(a.Rows(), b.Rows());
  for (int row = 0; row < a.Rows(); ++row) {
    for (int column = 0; column < a.Columns(); ++column) {
      ASSERT_EQ(a.At(row, column), b.At(row, column)) << row << "," << column;
      ASSERT_EQ(a.StyleAt(row, column), b.StyleAt(row, column)) << row << "," << column;
    }
  }
}

// Every character (beyond Latin-1 too) and every style come back where they were, at the
// default size and at a terminal's larger one.
TEST(BootMessages, ScreensComeBackCellForCell) {
  for (const auto &[columns, rows] : {std::pair{80, 25}, std::pair{133, 41}}) {
    Screen screen(columns, rows);
    screen.Put(0, 0, u"Fran\u00e7ais \u20ac \u4e2d", CellStyle::kTitle);
    screen.Put(rows - 1, columns - 3, u"end", CellStyle::kError);
    for (int style = 0; style <= static_cast<int>(CellStyle::kError); ++style) {
      screen.Set(style + 1, style, static_cast<char16_t>(0x0100 * style + 'a'), static_cast<CellStyle>(style));
    }
    screen.Set(10, 10, u'\uffff', CellStyle::kPopup);
    ExpectSameCells(DecodeScreen(EncodeScreen(screen)), screen);
  }
}

// What a host makes of a message it cannot trust: a size past any terminal is cut, a
// message shorter than its size claims gives that size blank, a style it does not know
// reads as normal.
TEST(BootMessages, MalformedScreensAreReadSafely) {
  Screen screen(80, 25);
  screen.Put(3, 4, "text", CellStyle::kHighlight);
  std::string bytes = EncodeScreen(screen);

  std::string cut = bytes.substr(0, bytes.size() - 1);
  Screen blank = DecodeScreen(cut);
  EXPECT_EQ(blank.Columns(), 80);
  EXPECT_EQ(blank.Text(), Screen(80, 25).Text());

  std::string odd = bytes;
  odd[odd.size() - 1] = static_cast<char>(200);  // the style of the last cell
  EXPECT_EQ(DecodeScreen(odd).StyleAt(24, 79), CellStyle::kNormal);
  EXPECT_EQ(DecodeScreen(odd).Line(3), "    text");

  std::string huge(8, '\0');
  huge[1] = huge[5] = static_cast<char>(0x7f);  // 0x7f00 columns and rows
  Screen clipped = DecodeScreen(huge);
  EXPECT_EQ(clipped.Columns(), 4096);
  EXPECT_EQ(clipped.Rows(), 4096);
  EXPECT_EQ(DecodeScreen("").Columns(), Screen::kDefaultColumns);
}

}  // namespace
