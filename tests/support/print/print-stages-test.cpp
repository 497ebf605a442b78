// The engine's stages on their own: the bounded writer, the digit reversal, the
// directive parser and the number converter fed with hand-built records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "print-fixture.h"
#include "support/print-convert.h"

using namespace vesk::test;

namespace {

TEST(FillChars, WritesLowByteFirstAndStopsBeforeEnd) {
  UINT8 buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  UINT8 *end = buffer + 6;
  UINT8 *next = FillChars(buffer, end, 5, u'\u4142', 2);
  EXPECT_EQ(next, end) << "three characters fit, the other two are dropped";
  const UINT8 expected[8] = {0x42, 0x41, 0x42, 0x41, 0x42, 0x41, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0);

  // A 2-byte character that would straddle the end is not written at all.
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(FillChars(buffer, buffer + 3, 4, u'A', 2), buffer + 2);
  EXPECT_EQ(buffer[2], 0xEE);

  // 1-byte output keeps the low byte; counts of zero or less write nothing.
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(FillChars(buffer, buffer + 8, 3, u'\u0142', 1), buffer + 3);
  EXPECT_EQ(buffer[0], 0x42);
  EXPECT_EQ(buffer[3], 0xEE);
  EXPECT_EQ(FillChars(buffer, buffer + 8, 0, u'x', 1), buffer);
  EXPECT_EQ(FillChars(buffer, buffer + 8, -5, u'x', 2), buffer);
  EXPECT_EQ(FillChars(buffer + 8, buffer + 8, 1, u'x', 1), buffer + 8);
  // A count far beyond the room returns as soon as the room is used up.
  EXPECT_EQ(FillChars(buffer, buffer + 8, INT64_MAX, u'x', 1), buffer + 8);
}

std::string ReadBack(const CHAR8 *Last) {
  std::string digits;
  for (const CHAR8 *p = Last; *p != 0; --p) digits.push_back(*p);
  return digits;
}

TEST(ReverseDigits, ReadsBackToTheNumber) {
  struct Row {
    UINT64 Value;
    UINTN Radix;
    const char *Expected;
  } rows[] = {
      {0, 10, "0"},
      {0, 16, "0"},
      {255, 16, "FF"},
      {255, 10, "255"},
      {0xDEADBEEF, 16, "DEADBEEF"},
      {~0ull, 10, "18446744073709551615"},
      {~0ull, 16, "FFFFFFFFFFFFFFFF"},
  };
  for (const Row &row : rows) {
    CHAR8 scratch[PRINT_SCRATCH_SIZE];
    std::memset(scratch, 'z', sizeof scratch);
    const CHAR8 *last = ReverseDigits(scratch, row.Value, row.Radix);
    EXPECT_EQ(scratch[0], 0);
    EXPECT_EQ((size_t)(last - scratch), std::strlen(row.Expected));
    EXPECT_EQ(ReadBack(last), row.Expected);
  }
}

struct ParseRow {
  const char *AfterPercent;
  std::vector<UINT64> Slots;
  UINT32 Flags;
  UINT64 Width;
  UINT64 Precision;
  char16_t Conversion;
  bool Ended;
  size_t Consumed;       // format characters the parser moved past
  size_t SlotsConsumed;  // argument slots taken
};

TEST(ParseDirective, BuildsTheRecord) {
  const UINT32 W = DIRECTIVE_WIDTH_GIVEN, P = DIRECTIVE_PRECISION_GIVEN, Z = DIRECTIVE_ZERO;
  const ParseRow rows[] = {
      {"d", {}, 0, 0, 1, u'd', false, 1, 0},
      {"08x", {}, Z | W, 8, 1, u'x', false, 3, 0},
      {"-+ ,Llu",
       {},
       DIRECTIVE_LEFT_JUSTIFY | DIRECTIVE_SIGN | DIRECTIVE_BLANK | DIRECTIVE_COMMA | DIRECTIVE_LONG,
       0,
       1,
       u'u',
       false,
       7,
       0},
      {".0d", {}, P, 0, 0, u'd', false, 3, 0},
      {".05d", {}, P, 0, 5, u'd', false, 4, 0},
      {".a", {}, P, 0, 1, u'a', false, 2, 0},
      {"12.34s", {}, W | P, 12, 34, u's', false, 6, 0},
      {"5.3.7d", {}, W | P, 5, 7, u'd', false, 6, 0},
      {"3 4d", {}, W | DIRECTIVE_BLANK, 4, 1, u'd', false, 4, 0},
      {"*.*d", {9, 4}, W | P, 9, 4, u'd', false, 4, 2},
      {".*", {6}, P, 0, 0, 0, true, 2, 1},
      {"5", {}, W, 5, 0, 0, true, 1, 0},
      {"", {}, 0, 0, 0, 0, true, 0, 0},
      {"\n\rx", {}, 0, 0, 1, u'\n', false, 2, 0},
      {"\r\nx", {}, 0, 0, 1, u'\n', false, 2, 0},
      {"\rx", {}, 0, 0, 1, u'\r', false, 1, 0},
      {"%d", {}, 0, 0, 1, u'%', false, 1, 0},
  };
  for (const ParseRow &row : rows) {
    SCOPED_TRACE(Readable(Widen(row.AfterPercent)));
    FormatCursor format = {(const UINT8 *)row.AfterPercent, 1};
    ArgumentCursor arguments = {row.Slots.data(), row.Slots.size(), 0};
    const PrintDirective directive = ParseDirective(format, arguments);
    EXPECT_EQ(directive.Flags, row.Flags);
    EXPECT_EQ(directive.Width, row.Width);
    EXPECT_EQ(directive.Precision, row.Precision);
    EXPECT_EQ(directive.Conversion, row.Conversion);
    EXPECT_EQ((bool)directive.FormatEnded, row.Ended);
    EXPECT_EQ((size_t)(format.Position - (const UINT8 *)row.AfterPercent), row.Consumed);
    EXPECT_EQ(arguments.Next, row.SlotsConsumed);
  }
}

TEST(ParseDirective, ReadsTwoByteFormatCharacters) {
  // 'L' is 0x4C; U+014C shares its low byte and must not count as the long flag.
  const char16_t text[] = u"L\u014Cd";
  FormatCursor format = {(const UINT8 *)text, 2};
  ArgumentCursor arguments = {nullptr, 0, 0};
  const PrintDirective directive = ParseDirective(format, arguments);
  EXPECT_EQ(directive.Flags, DIRECTIVE_LONG);
  EXPECT_EQ(directive.Conversion, u'\u014C');
}

TEST(TakeArgument, ReadsZeroOnceTheSlotsRunOut) {
  const UINT64 slots[2] = {11, 22};
  ArgumentCursor arguments = {slots, 1, 0};
  EXPECT_EQ(TakeArgument(arguments), 11u);
  EXPECT_EQ(TakeArgument(arguments), 0u) << "slot 2 exists in memory but was not passed";
  EXPECT_EQ(TakeArgument(arguments), 0u);
}

std::string RenderRecord(UINT32 Flags, UINT64 Width, UINT64 Precision, char16_t Conversion, UINT64 Slot,
                         size_t Room = 64) {
  std::vector<UINT8> buffer(Room + 1, 0);
  PrintWriter writer = {buffer.data(), buffer.data() + Room, 1};
  PrintDirective directive = DefaultDirective();
  directive.Flags = Flags;
  directive.Width = Width;
  directive.Precision = Precision;
  directive.Conversion = Conversion;
  RenderNumber(writer, directive, Slot);
  return std::string((const char *)buffer.data(), WriterCount(writer, buffer.data()));
}

TEST(RenderNumber, HandBuiltRecords) {
  const UINT32 W = DIRECTIVE_WIDTH_GIVEN, Z = DIRECTIVE_ZERO, C = DIRECTIVE_COMMA, L = DIRECTIVE_LONG;
  EXPECT_EQ(RenderRecord(C | W, 12, 1, u'd', 1234567), "   1,234,567");
  EXPECT_EQ(RenderRecord(C | L, 0, 1, u'u', ~0ull), "18,446,744,073,709,551,615");
  EXPECT_EQ(RenderRecord(Z | W, 6, 1, u'd', (UINT64)-7), "-00007");
  // "p" throws away the caller's sign, blank and zero flags and always reads 64 bits.
  EXPECT_EQ(RenderRecord(DIRECTIVE_SIGN | DIRECTIVE_BLANK, 0, 1, u'p', 0x1234567890ull), "1234567890");
  // Precision 0 of the value 0 leaves no digits; the prefix still prints.
  EXPECT_EQ(RenderRecord(DIRECTIVE_BLANK, 0, 0, u'x', 0), " ");
  // A field larger than the room is cut where the room ends.
  EXPECT_EQ(RenderRecord(C, 0, 1, u'd', 1234567, 4), "1,23");
}

}  // namespace
