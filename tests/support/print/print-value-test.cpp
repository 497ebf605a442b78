// ValueToWideText: decimal labels and the fixed-width hex of configuration strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "print-fixture.h"
#include "support/print.h"

using namespace vesk::test;

namespace {

constexpr UINTN HEX = PRINT_ZERO_PAD | PRINT_HEX;

struct Row {
  UINTN Flags;
  UINT64 Value;
  UINTN Width;
  const char16_t *Expected;
};

TEST(ValueToWideText, DecimalAndHex) {
  const Row rows[] = {
      {0, 4094, 5, u"4094"},
      {0, 0, 5, u"0"},
      {0, 7, 4, u"7"},
      {0, 123456, 5, u"12345"},  // the width bounds the text and keeps the leading digits
      {0, 42, 0, u""},
      {0, ~0ull, 20, u"18446744073709551615"},
      {HEX, 0x0A, 2, u"0A"},
      {HEX, 0x41, 4, u"0041"},
      {HEX, 0, 2, u"00"},
      {HEX, 0xFFFF, 4, u"FFFF"},
      {HEX, 0x123, 2, u"12"},
      {HEX, 0xAB, 0, u""},
      {HEX, 0xAB, 16, u"00000000000000AB"},
  };
  for (const Row &row : rows) {
    std::vector<char16_t> buffer(32, u'#');
    ASSERT_EQ(ValueToWideText(buffer.data(), buffer.size() * 2, row.Flags, row.Value, row.Width), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(buffer.data()), row.Expected) << row.Value << " width " << row.Width;
    EXPECT_EQ(buffer[std::char_traits<char16_t>::length(row.Expected) + 1], u'#') << "written past the NUL";
  }
}

TEST(ValueToWideText, SizeChecks) {
  char16_t buffer[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  EXPECT_EQ(ValueToWideText(nullptr, 16, HEX, 1, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ValueToWideText(buffer, 2000002, HEX, 1, 2), EFI_INVALID_PARAMETER);
  // Hex width 2 needs 3 characters: 6 bytes.
  EXPECT_EQ(ValueToWideText(buffer, 5, HEX, 0xAB, 2), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(ValueToWideText(buffer, 6, HEX, 0xAB, 2), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"AB");
  // Decimal measures the number, not the width: 4094 in width 5 needs 10 bytes.
  EXPECT_EQ(ValueToWideText(buffer, 10, 0, 4094, 5), EFI_SUCCESS);
  EXPECT_EQ(ValueToWideText(buffer, 9, 0, 4094, 5), EFI_BUFFER_TOO_SMALL);
  // A width whose byte count would wrap round to a small number is still too large.
  buffer[0] = u'#';
  EXPECT_EQ(ValueToWideText(buffer, 16, HEX, 1, 0x8000000000000000ull), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(ValueToWideText(buffer, 16, HEX, 1, ~0ull), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], u'#');
  // The largest accepted size.
  std::vector<char16_t> large(1000000, u'#');
  EXPECT_EQ(ValueToWideText(large.data(), 2000001, HEX, 0xC, 999999), EFI_SUCCESS);
  EXPECT_EQ(large[999998], u'C');
  EXPECT_EQ(large[999999], 0);
}

}  // namespace
