// The engine against the host C library, for the directives where both mean the same:
// decimal and hex conversions with flags, width and precision; strings with a
// precision no longer than the string; characters. A table of formats and a generated
// set go through FormatAscii / snprintf and FormatWide / swprintf and must agree.
//
// Where the engine differs from C on purpose (never compared here):
//   - "x" prints upper-case digits: it is compared against C's "X". The engine's "X"
//     also zero-pads to the width ("%8X" is 000000FF; C pads with blanks).
//   - "L" and "l" mean a 64-bit argument (C: "ll").
//   - "s" and "S" are always UCS-2 strings, in the ASCII entry form too (C: "%ls" in
//     swprintf); "a" is the ASCII string (C: "%s").
//   - A string precision longer than the string pads blanks in front ("%.5a" of ab is
//     three blanks and ab); C prints the string alone.
//   - "." without digits leaves the precision at 1 ("%.a" prints one character, "%.d" of
//     0 prints 0); C takes it as 0.
//   - "+" and " " prefix hex numbers as well, and " " prefixes "u"; C ignores them there.
//   - "," groups decimal digits by three; C has no such flag.
//   - A line feed in the format prints carriage return and line feed; a line feed and
//     carriage return pair prints the same two characters.
//   - "g", "t" and "r" print a GUID, an EFI_TIME and a status name; "p" prints upper-case
//     hex without "0x" and without padding unless a width is given.
//   - "%c" of 0 prints a blank (the precision 1 of an empty text); C writes a NUL.
//   - Any other conversion character prints itself; a format ending inside a directive
//     prints only the width padding; a missing argument reads 0.
//   - A null string prints "<null string>".
//   - The result counts the characters written, not those that would have been.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "print-fixture.h"
#include "support/print.h"

using namespace vesk::test;

#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"

namespace {

// One numeric directive, written for the engine and for C.
struct NumberDirective {
  std::string Flags;
  int Width;      // -1: none
  int Precision;  // -1: none
  bool Long;
  char Conversion;  // 'd', 'u' or 'x'

  std::string Body() const {
    std::string body = Flags;
    if (Width >= 0) body += std::to_string(Width);
    if (Precision >= 0) body += "." + std::to_string(Precision);
    return body;
  }
  std::string Engine() const { return "%" + Body() + (Long ? "L" : "") + Conversion; }
  std::string C() const { return "%" + Body() + (Long ? "ll" : "") + (Conversion == 'x' ? 'X' : Conversion); }
};

std::u16string ToU16(const std::string &Text) { return Widen(Text); }

std::wstring ToWide(const std::u16string &Text) { return std::wstring(Text.begin(), Text.end()); }

std::string EngineAscii(const std::string &Format, UINTN Size, UINT64 Slot) {
  std::vector<char> buffer(Size + 1, '#');
  const UINTN written = FormatAscii(buffer.data(), Size, Format.c_str(), Slot);
  EXPECT_EQ(buffer[written], 0);
  return std::string(buffer.data(), written);
}

std::string HostAscii(const std::string &Format, size_t Size, const NumberDirective &D, INT64 Value) {
  std::vector<char> buffer(Size + 1, '#');
  if (D.Long) {
    std::snprintf(buffer.data(), Size, Format.c_str(), (long long)Value);
  } else if (D.Conversion == 'd') {
    std::snprintf(buffer.data(), Size, Format.c_str(), (int)(int32_t)Value);
  } else {
    std::snprintf(buffer.data(), Size, Format.c_str(), (unsigned)(uint32_t)Value);
  }
  return std::string(buffer.data());
}

std::u16string EngineWide(const std::string &Format, UINT64 Slot) {
  char16_t buffer[256];
  const UINTN written = FormatWide(buffer, sizeof buffer, ToU16(Format).c_str(), Slot);
  return std::u16string(buffer, written);
}

std::u16string HostWide(const std::string &Format, const NumberDirective &D, INT64 Value) {
  wchar_t buffer[256];
  const std::wstring format = ToWide(ToU16(Format));
  int n;
  if (D.Long) {
    n = std::swprintf(buffer, 256, format.c_str(), (long long)Value);
  } else if (D.Conversion == 'd') {
    n = std::swprintf(buffer, 256, format.c_str(), (int)(int32_t)Value);
  } else {
    n = std::swprintf(buffer, 256, format.c_str(), (unsigned)(uint32_t)Value);
  }
  EXPECT_GE(n, 0);
  return std::u16string(buffer, buffer + (n < 0 ? 0 : n));
}

void CompareNumber(const NumberDirective &D, INT64 Value, UINTN Size = 256) {
  const UINT64 slot = D.Long ? (UINT64)Value : (UINT64)(INT64)(int32_t)Value;
  SCOPED_TRACE(D.Engine() + " of " + std::to_string(Value) + " in " + std::to_string(Size));
  EXPECT_EQ(EngineAscii(D.Engine(), Size, slot), HostAscii(D.C(), Size, D, Value));
  if (Size == 256) EXPECT_EQ(Readable(EngineWide(D.Engine(), slot)), Readable(HostWide(D.C(), D, Value)));
}

const INT64 INTERESTING[] = {0,         1,      -1,        7,         42,          -42,        255,
                             1000,      -99999, 123456789, INT32_MAX, INT32_MIN,   UINT32_MAX, INT64_MAX,
                             INT64_MIN, 0x7FFF, 0x10000,   -0x10000,  4294967296LL};

TEST(PrintDifferential, NumberTable) {
  const NumberDirective table[] = {
      {"", -1, -1, false, 'd'},  {"", 8, -1, false, 'd'},   {"-", 8, -1, false, 'd'},  {"0", 8, -1, false, 'd'},
      {"+", -1, -1, false, 'd'}, {" ", -1, -1, false, 'd'}, {"+ ", 6, -1, false, 'd'}, {"", -1, 0, false, 'd'},
      {"", 5, 0, false, 'd'},    {"", -1, 3, false, 'd'},   {"+", 8, 5, false, 'd'},   {"0", 8, 3, false, 'd'},
      {"-0", 8, -1, false, 'd'}, {"", -1, -1, true, 'd'},   {"+0", 24, -1, true, 'd'}, {"", -1, -1, false, 'u'},
      {"+", 12, -1, false, 'u'}, {"0", 12, -1, true, 'u'},  {"", -1, -1, false, 'x'},  {"", 8, -1, false, 'x'},
      {"0", 8, -1, false, 'x'},  {"-", 10, -1, false, 'x'}, {"", -1, 4, false, 'x'},   {"", -1, 0, false, 'x'},
      {"", 16, -1, true, 'x'},   {"0", 16, -1, true, 'x'},  {"", 20, 18, true, 'x'},
  };
  for (const NumberDirective &d : table) {
    for (INT64 value : INTERESTING) CompareNumber(d, value);
  }
}

TEST(PrintDifferential, GeneratedNumbers) {
  std::mt19937_64 rng(0x5052494E54);
  for (int round = 0; round < 6000; ++round) {
    NumberDirective d;
    const char conversions[] = {'d', 'u', 'x'};
    d.Conversion = conversions[rng() % 3];
    d.Long = rng() % 2 == 0;
    std::string allowed = d.Conversion == 'd' ? "-0+ " : d.Conversion == 'u' ? "-0+" : "-0";
    for (int k = (int)(rng() % 4); k > 0; --k) d.Flags.push_back(allowed[rng() % allowed.size()]);
    d.Width = rng() % 3 == 0 ? -1 : (int)(1 + rng() % 24);
    d.Precision = rng() % 3 == 0 ? (int)(rng() % 22) : -1;
    INT64 value = rng() % 2 == 0 ? INTERESTING[rng() % (sizeof INTERESTING / sizeof INTERESTING[0])]
                                 : (INT64)(rng() >> (rng() % 64));
    if (rng() % 2 == 0) value = (INT64)(0 - (UINT64)value);  // INT64_MIN stays itself
    // Every tenth case also checks truncation against snprintf's.
    const UINTN size = round % 10 == 0 ? (UINTN)(1 + rng() % 12) : 256;
    CompareNumber(d, value, size);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(PrintDifferential, StringsAndCharacters) {
  const char *strings[] = {"", "a", "abc", "hello world", "tab\there"};
  const char16_t *wideStrings[] = {u"", u"a", u"abc", u"hello world", u"h\u00E9llo \u4E16\u754C"};
  std::mt19937_64 rng(0x53545247);
  for (int round = 0; round < 2000; ++round) {
    const size_t pick = rng() % 5;
    const std::string flags = rng() % 2 == 0 ? "-" : "";
    const int width = rng() % 3 == 0 ? -1 : (int)(rng() % 16);
    std::string body = flags + (width >= 0 ? std::to_string(width) : "");
    // A precision only up to the string's length: a longer one pads on purpose.
    const size_t asciiLength = std::char_traits<char>::length(strings[pick]);
    const size_t wideLength = std::char_traits<char16_t>::length(wideStrings[pick]);
    const int precision =
        rng() % 2 == 0 ? (int)(rng() % (asciiLength < wideLength ? asciiLength + 1 : wideLength + 1)) : -1;
    if (precision >= 0) body += "." + std::to_string(precision);
    SCOPED_TRACE(body);

    char ours[64], theirs[64];
    FormatAscii(ours, sizeof ours, ("%" + body + "a").c_str(), strings[pick]);
    std::snprintf(theirs, sizeof theirs, ("%" + body + "s").c_str(), strings[pick]);
    EXPECT_STREQ(ours, theirs);

    char16_t oursWide[64];
    wchar_t theirsWide[64];
    const UINTN n = FormatWide(oursWide, sizeof oursWide, ToU16("%" + body + "s").c_str(), wideStrings[pick]);
    const std::wstring hostString = ToWide(wideStrings[pick]);
    const int m = std::swprintf(theirsWide, 64, ToWide(ToU16("%" + body + "ls")).c_str(), hostString.c_str());
    ASSERT_GE(m, 0);
    EXPECT_EQ(Readable(std::u16string(oursWide, n)), Readable(std::u16string(theirsWide, theirsWide + m)));

    const char character = (char)(0x21 + rng() % 0x5E);
    const std::string charBody = flags + (width >= 0 ? std::to_string(width) : "");
    FormatAscii(ours, sizeof ours, ("%" + charBody + "c").c_str(), character);
    std::snprintf(theirs, sizeof theirs, ("%" + charBody + "c").c_str(), character);
    EXPECT_STREQ(ours, theirs);
    const UINTN c = FormatWide(oursWide, sizeof oursWide, ToU16("%" + charBody + "c").c_str(), (char16_t)character);
    const int d = std::swprintf(theirsWide, 64, ToWide(ToU16("%" + charBody + "lc")).c_str(), (wint_t)character);
    ASSERT_GE(d, 0);
    EXPECT_EQ(Readable(std::u16string(oursWide, c)), Readable(std::u16string(theirsWide, theirsWide + d)));
    if (::testing::Test::HasFailure()) break;
  }
}

// The drivers' own formats, with C spelling its side as the engine's differences require.
TEST(PrintDifferential, DriverFormats) {
  char16_t ours[128];
  wchar_t theirs[128];
  FormatWide(ours, sizeof ours, u"%s&OFFSET=0&WIDTH=%016LX", u"GUID=abc&NAME=def", (UINT64)36);
  std::swprintf(theirs, 128, L"%ls&OFFSET=0&WIDTH=%016llX", L"GUID=abc&NAME=def", 36ull);
  EXPECT_EQ(ToWide(ours), std::wstring(theirs));

  const EFI_GUID guid = {0x95305139, 0xB20F, 0x4723, {0x84, 0x25, 0x62, 0x7C, 0x88, 0x8F, 0xF1, 0x21}};
  FormatWide(ours, sizeof ours, u"%g", &guid);
  std::swprintf(theirs, 128, L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2, guid.Data3,
                guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                guid.Data4[7]);
  EXPECT_EQ(ToWide(ours), std::wstring(theirs));

  char ascii[32], host[32];
  FormatAscii(ascii, sizeof ascii, "%Ldx%Ld", (UINT64)2560, (UINT64)1440);
  std::snprintf(host, sizeof host, "%llux%llu", 2560ull, 1440ull);
  EXPECT_STREQ(ascii, host);
}

}  // namespace
