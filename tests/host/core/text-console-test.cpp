// The system table's consoles as a driver uses them: ConOut and StdErr keep their text
// and cursor as a terminal would, ConIn never has a key.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/core/platform.h"

namespace {

using vesk::host::Platform;

struct Consoles {
  Platform platform;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = platform.SystemTable()->ConOut;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *err = platform.SystemTable()->StdErr;
  std::vector<std::pair<bool, std::string>> lines;

  Consoles() {
    platform.SetConsoleSink([this](bool standardError, const std::string &line) {
      lines.push_back({standardError, line});
    });
  }
  EFI_STATUS Print(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *to, const std::u16string &text) {
    return to->OutputString(to, const_cast<CHAR16 *>(text.c_str()));
  }
};

// Lines end at a line feed; a carriage return only moves the cursor; a backspace takes
// back the last character; text beyond the Basic Latin goes out as UTF-8; a row of 80
// wraps, and the cursor never leaves the 25 rows.
TEST(TextConsole, OutputKeepsLinesAndTheCursorAsATerminalDoes) {
  Consoles c;
  ASSERT_EQ(c.Print(c.out, u"abc\bd\r\nFran\u00e7ais \u20ac\n"), EFI_SUCCESS);
  ASSERT_EQ(c.Print(c.err, u"oops\n"), EFI_SUCCESS);
  EXPECT_EQ(c.lines, (std::vector<std::pair<bool, std::string>>{{false, "abd"},
                                                                {false,
                                                                 "Fran\xc3\xa7"
                                                                 "ais \xe2\x82\xac"},
                                                                {true, "oops"}}));
  EXPECT_EQ(c.platform.ConsoleText(),
            "abc\bd\r\nFran\xc3\xa7"
            "ais \xe2\x82\xac\n");
  EXPECT_EQ(c.platform.ConsoleText(true), "oops\n");
  EXPECT_EQ(c.out->Mode->CursorRow, 2);
  EXPECT_EQ(c.out->Mode->CursorColumn, 10);  // the carriage return went before the second line

  ASSERT_EQ(c.Print(c.out, u"\r" + std::u16string(85, u'x')), EFI_SUCCESS);
  EXPECT_EQ(c.out->Mode->CursorRow, 3);
  EXPECT_EQ(c.out->Mode->CursorColumn, 5);
  ASSERT_EQ(c.Print(c.out, std::u16string(40, u'\n')), EFI_SUCCESS);
  EXPECT_EQ(c.out->Mode->CursorRow, 24);
  ASSERT_EQ(c.Print(c.out, u"\b\b\b\b\b\b\b"), EFI_SUCCESS);
  EXPECT_EQ(c.out->Mode->CursorColumn, 0);  // stops at the left edge
}

// The mode services: one 80x25 mode, attributes of seven bits, the cursor inside the
// screen; Reset and ClearScreen put the cursor home. A protocol that is not one of the
// platform's, or a missing argument, is refused.
TEST(TextConsole, ModesAttributesAndTheCursorFollowTheRules) {
  Consoles c;
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(c.out->QueryMode(c.out, 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  EXPECT_EQ(c.out->QueryMode(c.out, 1, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(c.out->SetMode(c.out, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(c.out->SetAttribute(c.out, 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(c.out->SetAttribute(c.out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  EXPECT_EQ(c.out->Mode->Attribute, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  EXPECT_EQ(c.out->SetCursorPosition(c.out, 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(c.out->SetCursorPosition(c.out, 79, 24), EFI_SUCCESS);
  EXPECT_EQ(c.out->ClearScreen(c.out), EFI_SUCCESS);
  EXPECT_EQ(c.out->Mode->CursorColumn + c.out->Mode->CursorRow, 0);
  EXPECT_EQ(c.out->SetCursorPosition(c.out, 3, 4), EFI_SUCCESS);
  EXPECT_EQ(c.out->SetMode(c.out, 0), EFI_SUCCESS);
  EXPECT_EQ(c.out->Mode->CursorRow, 0);
  EXPECT_EQ(c.out->SetCursorPosition(c.out, 3, 4), EFI_SUCCESS);
  EXPECT_EQ(c.out->Reset(c.out, FALSE), EFI_SUCCESS);
  EXPECT_EQ(c.out->Mode->Attribute, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  EXPECT_EQ(c.out->Mode->CursorRow, 0);
  EXPECT_EQ(c.out->EnableCursor(c.out, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(c.out->Mode->CursorVisible);
  CHAR16 text[] = u"ok";
  EXPECT_EQ(c.out->TestString(c.out, text), EFI_SUCCESS);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL stranger = *c.out;
  EXPECT_EQ(c.out->OutputString(&stranger, text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c.out->OutputString(c.out, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c.out->TestString(c.out, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c.out->QueryMode(c.out, 0, nullptr, &rows), EFI_INVALID_PARAMETER);
  for (auto call : {+[](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p) { return p->ClearScreen(p); },
                    +[](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p) { return p->Reset(p, TRUE); },
                    +[](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p) { return p->SetMode(p, 0); },
                    +[](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p) { return p->SetAttribute(p, 0); },
                    +[](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p) { return p->SetCursorPosition(p, 0, 0); },
                    +[](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p) { return p->EnableCursor(p, TRUE); }}) {
    EXPECT_EQ(call(&stranger), EFI_INVALID_PARAMETER);
  }
}

// No key ever comes: ReadKeyStroke answers "not ready", Reset succeeds; another
// protocol record is refused.
TEST(TextConsole, InputHasNoKeys) {
  Consoles c;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = c.platform.SystemTable()->ConIn;
  EFI_INPUT_KEY key{};
  EXPECT_EQ(in->Reset(in, FALSE), EFI_SUCCESS);
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  EXPECT_EQ(in->ReadKeyStroke(in, nullptr), EFI_INVALID_PARAMETER);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL stranger = *in;
  EXPECT_EQ(in->Reset(&stranger, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(in->ReadKeyStroke(&stranger, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c.platform.BootServices()->CheckEvent(in->WaitForKey), EFI_NOT_READY);
}

}  // namespace
