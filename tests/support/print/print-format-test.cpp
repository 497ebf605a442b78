// FormatCore and its entry forms, through the public calls: the directive language case
// by case, truncation, the limits and the argument packing of the entry forms.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "print-fixture.h"
#include "support/print-convert.h"
#include "support/print.h"

using namespace vesk::test;

namespace {

const EFI_GUID SETTINGS_GUID = {0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
const EFI_GUID HIGH_GUID = {0xFFFFFFFF, 0xABCD, 0x0001, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF}};
const EFI_TIME SAMPLE_TIME = {2024, 3, 9, 7, 5, 59, 0, 0, 0, 0, 0};
const char16_t WIDE_TEXT[] = u"wide";
const char ASCII_TEXT[] = "abcdef";

struct Case {
  const char *Format;
  std::vector<UINT64> Slots;
  const char *Expected;
};

const UINT64 MINUS_42 = (UINT64)(INT64)-42;
const UINT64 MINUS_5 = (UINT64)(INT64)-5;
const UINT64 ERROR_BIT = 0x8000000000000000ull;

const Case CASES[] = {
    // Hex: upper case, "X" pads with zeros.
    {"%x", {255}, "FF"},
    {"%8x", {255}, "      FF"},
    {"%8X", {255}, "000000FF"},
    {"%08x", {255}, "000000FF"},
    {"%-8X|", {255}, "FF      |"},
    {"%.4x", {255}, "00FF"},
    {"%+08X", {255}, "+00000FF"},
    {"%-08.3x|", {255}, "0FF     |"},
    // Padding, justification, sign and blank.
    {"%5d", {MINUS_42}, "  -42"},
    {"%05d", {MINUS_42}, "-0042"},
    {"%-5d|", {MINUS_42}, "-42  |"},
    {"%-05d|", {5}, "5    |"},
    {"%08.3d", {5}, "     005"},
    {"%+d", {7}, "+7"},
    {"% d", {7}, " 7"},
    {"% d", {MINUS_42}, "-42"},
    {"% +d", {7}, "+7"},
    {"%+x", {255}, "+FF"},
    {"%+05d", {3}, "+0003"},
    {"% 05d", {3}, " 0003"},
    {"%+.3d", {5}, "+005"},
    // Flags, width and precision in any order and number.
    {"%-+-+5d|", {3}, "+3   |"},
    {"%0+5d", {3}, "+0003"},
    {"%.3 d", {7}, " 007"},
    {"%.2 5d", {3}, " 00003"},
    {"%LlLd", {5}, "5"},
    // Width and precision from arguments.
    {"%*d", {6, 42}, "    42"},
    {"%-*d|", {4, 7}, "7   |"},
    {"%.*d", {4, 7}, "0007"},
    {"%*.*d", {6, 3, 7}, "   007"},
    {"%*a", {5, Slot("ab")}, "   ab"},
    {"%0*d", {5, 42}, "00042"},
    // Commas: decimal only, they reset precision and zero padding.
    {"%,d", {1234567}, "1,234,567"},
    {"%,d", {(UINT64)(INT64)-1234}, "-1,234"},
    {"%,d", {123}, "123"},
    {"%,d", {0}, "0"},
    {"%,d", {1000}, "1,000"},
    {"%,d", {100000}, "100,000"},
    {"%+,d", {1000}, "+1,000"},
    {"%,Ld", {1234567890123ull}, "1,234,567,890,123"},
    {"%,Lu", {~0ull}, "18,446,744,073,709,551,615"},
    {"%,010d", {1234}, "     1,234"},
    {"%,08d", {MINUS_5}, "      -5"},
    {"%,+8d", {(UINT64)(INT64)-1234}, "  -1,234"},
    {"%,.0d", {0}, "0"},  // the comma resets the precision before zero loses its digit
    {"%,Ld", {0x8000000000000000ull}, "-9,223,372,036,854,775,808"},
    {"%,.6d", {12}, "12"},
    {"%,x", {0x12345}, "12345"},
    // 32-bit against long arguments.
    {"%u", {0xFFFFFFFFu}, "4294967295"},
    {"%d", {0xFFFFFFFFu}, "-1"},
    {"%x", {~0ull}, "FFFFFFFF"},
    {"%d", {0x100000005ull}, "5"},
    {"%Ld", {0x100000005ull}, "4294967301"},
    {"%lx", {0xFFFFFFFF00000010ull}, "FFFFFFFF00000010"},
    {"%x", {0xFFFFFFFF00000010ull}, "10"},
    {"%Lu", {~0ull}, "18446744073709551615"},
    {"%Ld", {0x8000000000000000ull}, "-9223372036854775808"},
    {"%Lx", {0x8000000000000000ull}, "8000000000000000"},
    {"%+u", {5}, "5"},
    {"% u", {5}, " 5"},
    {"%+ u", {5}, " 5"},  // "u" drops the sign flag only, so the blank takes over
    // Zero with precision 0.
    {"%.0d", {0}, ""},
    {"%d", {0}, "0"},
    {"%5.0d", {0}, "     "},
    {"%+.0d", {0}, "+"},
    {"%.0x", {0}, ""},
    {"%.0d", {3}, "3"},
    // Pointers: long hex, zeros only with a width.
    {"%p", {0x1234}, "1234"},
    {"%p", {0}, "0"},
    {"%16p", {0xABC}, "0000000000000ABC"},
    {"%.0p", {0}, ""},
    {"%+ p", {1}, "1"},
    {"%p", {0xFFFFFFFF00000000ull}, "FFFFFFFF00000000"},
    // Characters and other conversion characters.
    {"%c", {'A'}, "A"},
    {"%3c", {'A'}, "  A"},
    {"%-3c|", {'A'}, "A  |"},
    {"%c", {0x10041}, "A"},
    {"%c|", {0}, " |"},     // an empty text under the default precision 1
    {"%.0c|", {'A'}, "|"},  // a given precision cuts every text, characters included
    {"%5.3c|", {'A'}, "    A|"},
    {"%q", {}, "q"},
    // Characters that print themselves take no argument: the next directive gets it.
    // Punctuation beside the flag characters, and upper-case letters of lower-case
    // conversions, are no flags and no conversions.
    {"%q%d", {7}, "q7"},
    {"%D%d", {7}, "D7"},
    {"%#%d", {7}, "#7"},
    {"%)%/%d", {7}, ")/7"},
    {"%!%x", {0x1F}, "!1F"},
    {"%3&|%d", {7}, "  &|7"},
    {"%%", {}, "%"},
    {"%5%", {}, "    %"},
    {"%-3%|", {}, "%  |"},
    {"100%%", {}, "100%"},
    // The format ending inside a directive.
    {"ab%", {}, "ab"},
    {"ab%5", {}, "ab     "},
    {"ab%-5", {}, "ab     "},
    {"%5.3", {}, "     "},
    {"%*", {3}, "   "},
    {"%L", {}, ""},
    // Strings: ASCII ("a") and UCS-2 ("s", "S"), precision and null pointers.
    {"%a", {Slot(ASCII_TEXT)}, "abcdef"},
    {"%.3a", {Slot(ASCII_TEXT)}, "abc"},
    {"%.5a", {Slot("ab")}, "   ab"},
    {"%.a", {Slot(ASCII_TEXT)}, "a"},
    {"%.0a", {Slot(ASCII_TEXT)}, ""},
    {"%8a", {Slot("ab")}, "      ab"},
    {"%-4a|", {Slot("ab")}, "ab  |"},
    {"%8.3a|", {Slot(ASCII_TEXT)}, "     abc|"},
    {"%3a", {Slot("")}, "   "},
    {"%a", {0}, "<null string>"},
    {"%.4a", {0}, "<nul"},
    {"%s", {Slot(WIDE_TEXT)}, "wide"},
    {"%S", {Slot(WIDE_TEXT)}, "wide"},
    {"%.2s", {Slot(WIDE_TEXT)}, "wi"},
    {"%6s|", {Slot(WIDE_TEXT)}, "  wide|"},
    {"%s", {0}, "<null string>"},
    {"%S", {0}, "<null string>"},
    // GUIDs and times.
    {"%g", {Slot(&SETTINGS_GUID)}, "7235C51C-0C80-4CAB-87AC-3B084A6304B1"},
    {"%g", {Slot(&HIGH_GUID)}, "FFFFFFFF-ABCD-0001-0001-0203040506FF"},
    {"%g", {0}, "<null guid>"},
    {"%40g|", {0}, "                             <null guid>|"},
    {"%.8g", {Slot(&SETTINGS_GUID)}, "7235C51C"},
    {"%.40g|", {Slot(&SETTINGS_GUID)}, "    7235C51C-0C80-4CAB-87AC-3B084A6304B1|"},
    {"%10.3t|", {Slot(&SAMPLE_TIME)}, "       03/|"},
    {"%.3r", {0}, "Suc"},
    {"%t", {Slot(&SAMPLE_TIME)}, "03/09/2024  07:05"},
    {"%t", {0}, "<null time>"},
    // Status values: names, and the boundaries of both tables.
    {"%r", {0}, "Success"},
    {"%r", {7}, "Warning Reset Required"},
    {"%r", {8}, "00000008"},
    {"%r", {ERROR_BIT | 1}, "Load Error"},
    {"%r", {ERROR_BIT | 14}, "Not Found"},
    {"%r", {ERROR_BIT | 35}, "HTTP Error"},
    {"%r", {ERROR_BIT | 36}, "00000024"},
    {"%r", {ERROR_BIT}, "00000000"},
    {"%r", {0x12345678ABCDull}, "5678ABCD"},
    {"%-20r|", {ERROR_BIT | 5}, "Buffer Too Small    |"},
    // Line feeds.
    {"a\nb", {}, "a\r\nb"},
    {"a\n\rb", {}, "a\r\nb"},
    {"a\r\nb", {}, "a\r\nb"},
    {"a\rb", {}, "a\rb"},
    {"\n\n", {}, "\r\n\r\n"},
    {"\r\r", {}, "\r\r"},
    {"\n\r\n", {}, "\r\n\r\n"},
    {"\r\n\r", {}, "\r\n\r"},
    {"%\n", {}, "\r\n"},
    {"%\r\n|", {}, "\r\n|"},
    {"%4\n|", {}, "  \r\n|"},
    {"%3\r|", {}, "  \r|"},
    {"%-3\n\r|", {}, "\r\n |"},
    {"%.1\n|", {}, "\r|"},
    // Arguments the call did not pass read as 0.
    {"%d %x %c|", {}, "0 0  |"},
    {"%s %a %g %t", {}, "<null string> <null string> <null guid> <null time>"},
    {"%*d|", {3}, "  0|"},
    {"%d %d %d", {1, 2}, "1 2 0"},
    // Mixed text as the drivers write it.
    {"%Ldx%Ld", {1024, 768}, "1024x768"},
    {"Port %d: %a (%r)", {2, Slot("eth0"), ERROR_BIT | 19}, "Port 2: eth0 (Not started)"},
};

class FormatCase : public ::testing::TestWithParam<UINTN> {};

TEST_P(FormatCase, RendersEveryDirectiveAsDocumented) {
  for (const Case &c : CASES) {
    EXPECT_EQ(Readable(Render(GetParam(), c.Format, c.Slots)), Readable(Widen(c.Expected)))
        << "format \"" << Readable(Widen(c.Format)) << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(AllModes, FormatCase,
                         ::testing::Values(MODE_ASCII, MODE_WIDE, MODE_WIDE_FROM_ASCII, MODE_ASCII_FROM_WIDE),
                         [](const ::testing::TestParamInfo<UINTN> &info) {
                           switch (info.param) {
                             case MODE_ASCII:
                               return "Ascii";
                             case MODE_WIDE:
                               return "Wide";
                             case MODE_WIDE_FROM_ASCII:
                               return "WideFromAscii";
                             default:
                               return "AsciiFromWide";
                           }
                         });

// Every named status, as the engine prints it.
const char *const WARNING_NAMES[] = {"Success",
                                     "Warning Unknown Glyph",
                                     "Warning Delete Failure",
                                     "Warning Write Failure",
                                     "Warning Buffer Too Small",
                                     "Warning Stale Data",
                                     "Warning File System",
                                     "Warning Reset Required"};
const char *const ERROR_NAMES[] = {"Load Error",           "Invalid Parameter",  "Unsupported",
                                   "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
                                   "Device Error",         "Write Protected",    "Out of Resources",
                                   "Volume Corrupt",       "Volume Full",        "No Media",
                                   "Media changed",        "Not Found",          "Access Denied",
                                   "No Response",          "No mapping",         "Time out",
                                   "Not started",          "Already started",    "Aborted",
                                   "ICMP Error",           "TFTP Error",         "Protocol Error",
                                   "Incompatible Version", "Security Violation", "CRC Error",
                                   "End of Media",         "Reserved (29)",      "Reserved (30)",
                                   "End of File",          "Invalid Language",   "Compromised Data",
                                   "IP Address Conflict",  "HTTP Error"};
static_assert(sizeof(WARNING_NAMES) / sizeof(WARNING_NAMES[0]) == 8);
static_assert(sizeof(ERROR_NAMES) / sizeof(ERROR_NAMES[0]) == 35);

TEST(FormatStatusNames, EveryStatusPrintsItsName) {
  for (UINT64 status = 0; status < 8; ++status) {
    EXPECT_EQ(Readable(Render(MODE_WIDE, "%r", {status})), WARNING_NAMES[status]);
  }
  for (UINT64 number = 1; number <= 35; ++number) {
    EXPECT_EQ(Readable(Render(MODE_WIDE, "%r", {EFI_ENCODE_ERROR(number)})), ERROR_NAMES[number - 1]);
  }
  // The named constants of the status header meet the same names.
  EXPECT_EQ(Readable(Render(MODE_ASCII, "%r", {EFI_HTTP_ERROR})), "HTTP Error");
  EXPECT_EQ(Readable(Render(MODE_ASCII, "%r", {EFI_WARN_RESET_REQUIRED})), "Warning Reset Required");
}

// The packed tables: each entry reads as the name StatusName gives for its status, and a
// status past either table has none.
TEST(FormatStatusNames, TableEntriesAreTheNames) {
  for (UINT64 status = 0; status < 8; ++status) {
    SCOPED_TRACE(status);
    EXPECT_STREQ(WarningNames[status], WARNING_NAMES[status]);
    EXPECT_STREQ(StatusName(status), WARNING_NAMES[status]);
  }
  for (UINT64 number = 1; number <= 35; ++number) {
    SCOPED_TRACE(number);
    EXPECT_STREQ(ErrorNames[number - 1], ERROR_NAMES[number - 1]);
    EXPECT_STREQ(StatusName(EFI_ENCODE_ERROR(number)), ERROR_NAMES[number - 1]);
  }
  for (UINT64 status : {(UINT64)8, EFI_ENCODE_ERROR(0), EFI_ENCODE_ERROR(36), (UINT64)0x4000000000000001ull}) {
    EXPECT_EQ(StatusName(status), nullptr) << std::hex << status;
  }
  // The indexer the tables are built with, run as code, finds the same names; the text
  // holds one name per status and no more.
  UINTN first = 0;
  auto warnings = IndexStatusNames<8>(first);
  auto errors = IndexStatusNames<35>(first + 8);
  for (UINT64 status = 0; status < 8; ++status) EXPECT_STREQ(warnings.Entries[status], WARNING_NAMES[status]);
  for (UINT64 number = 1; number <= 35; ++number) EXPECT_STREQ(errors.Entries[number - 1], ERROR_NAMES[number - 1]);
  EXPECT_EQ(CountStatusNames(), 8u + 35u);
}

// A UCS-2 string ends at a NUL character, not at a zero low byte; written as ASCII each
// character keeps its low byte only.
TEST(FormatStrings, WideStringThroughBothOutputWidths) {
  const char16_t text[] = u"\u0100A\u4142";
  EXPECT_EQ(Render(MODE_WIDE, "%s", {Slot(text)}), std::u16string(u"\u0100A\u4142"));
  std::u16string narrow = Render(MODE_ASCII, "%s", {Slot(text)});
  EXPECT_EQ(narrow, std::u16string(u"\0AB", 3));
}

// GUIDs, times and UCS-2 strings are often printed straight out of packed packages.
TEST(FormatPointers, ReadAtAnyAlignment) {
  alignas(8) UINT8 packed[1 + 16 + 16 + 8] = {};
  std::memcpy(packed + 1, &SETTINGS_GUID, 16);
  std::memcpy(packed + 17, &SAMPLE_TIME, 16);
  std::memcpy(packed + 33, u"odd", 8);
  EXPECT_EQ(Readable(Render(MODE_WIDE, "%g|%t|%s", {Slot(packed + 1), Slot(packed + 17), Slot(packed + 33)})),
            "7235C51C-0C80-4CAB-87AC-3B084A6304B1|03/09/2024  07:05|odd");
}

TEST(FormatTruncation, CutsAtTheLastCharacterAndStillTerminates) {
  // 1 character: only the terminator.
  EXPECT_EQ(Render(MODE_WIDE, "abc", {}, 1), u"");
  EXPECT_EQ(Render(MODE_ASCII, "%d", {12345}, 1), u"");
  // 16 characters: at most 15 and the terminator.
  EXPECT_EQ(Render(MODE_WIDE, "0123456789abcdefghij", {}, 16), u"0123456789abcde");
  EXPECT_EQ(Render(MODE_WIDE_FROM_ASCII, "%Ld", {~0ull >> 1}, 16), u"922337203685477");
  EXPECT_EQ(Render(MODE_ASCII, "%20d|", {1}, 16), u"               ");
  EXPECT_EQ(Render(MODE_WIDE, "%-20d|", {1}, 16), u"1              ");
  EXPECT_EQ(Render(MODE_WIDE, "%,d", {1234567}, 4), u"1,2");
  // A line break that does not fit whole keeps its carriage return.
  EXPECT_EQ(Render(MODE_WIDE, "ab\ncd", {}, 4), u"ab\r");
  EXPECT_EQ(Render(MODE_WIDE, "%g", {Slot(&SETTINGS_GUID)}, 9), u"7235C51C");
  // An enormous width or precision from an argument costs only the room there is.
  EXPECT_EQ(Render(MODE_WIDE, "%*d", {1ull << 62, 5}, 8), u"       ");
  EXPECT_EQ(Render(MODE_WIDE, "%.*d", {1ull << 62, 5}, 8), u"0000000");
  EXPECT_EQ(Render(MODE_WIDE, "%99999999999999999999999d|", {5}, 8), u"       ");
  // A width below zero as a signed count pads nothing.
  EXPECT_EQ(Render(MODE_WIDE, "%*d|", {~0ull, 5}), u"5|");
}

// A string as wide as the output is copied while its NUL is looked for: at every start
// address within 16 bytes (zeros in front of it, other text after its NUL), every length
// round the word and word-pair sizes and every cut by the room, exactly its characters
// land and nothing past them.
TEST(FormatStrings, EveryAlignmentLengthAndCut) {
  for (const UINTN mode : {MODE_ASCII, MODE_WIDE}) {
    const bool wide = mode == MODE_WIDE;
    const size_t width = wide ? 2 : 1;
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t length = 0; length <= 40; ++length) {
        alignas(16) uint8_t placed[16 + 41 * 2 + 16] = {};
        std::u16string text;
        for (size_t index = 0; index < length; ++index)
          text.push_back((char16_t)(u'a' + index % 26 + (wide ? 0x100 : 0)));
        for (size_t index = 0; index < length; ++index) {
          placed[offset + index * width] = (uint8_t)text[index];
          if (wide) placed[offset + index * width + 1] = (uint8_t)(text[index] >> 8);
        }
        // After the NUL comes more text, which must not be taken.
        for (size_t index = offset + (length + 1) * width; index < sizeof placed; ++index) placed[index] = 'z';
        for (size_t room = 1; room <= length + 2; ++room) {
          SCOPED_TRACE(testing::Message()
                       << "width " << width << " offset " << offset << " length " << length << " room " << room);
          const std::u16string out = Render(mode, wide ? "%s" : "%a", {Slot(placed + offset)}, room);
          ASSERT_EQ(out, text.substr(0, room - 1));
        }
      }
    }
  }
}

TEST(FormatRefusals, BadArgumentsWriteNothing) {
  char16_t buffer[8];
  const UINT64 none[1] = {0};
  const PrintArguments noArguments = {none, 0};
  auto untouched = [&] {
    for (char16_t c : buffer)
      if (c != u'#') return false;
    return true;
  };
  auto reset = [&] {
    for (char16_t &c : buffer) c = u'#';
  };

  reset();
  EXPECT_EQ(FormatCore(buffer, 0, MODE_WIDE, u"abc", noArguments), 0u);
  EXPECT_TRUE(untouched()) << "a size of 0 writes not even a terminator";
  EXPECT_EQ(FormatCore(nullptr, 0, MODE_WIDE, u"abc", noArguments), 0u);
  EXPECT_EQ(FormatCore(nullptr, 0, MODE_WIDE, nullptr, noArguments), 0u);
  EXPECT_EQ(FormatCore(nullptr, 8, MODE_WIDE, u"abc", noArguments), 0u);
  EXPECT_EQ(FormatCore(buffer, 8, MODE_WIDE, nullptr, noArguments), 0u);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(FormatCore(buffer, PRINT_MAX_CHARACTERS + 1, MODE_WIDE, u"abc", noArguments), 0u);
  EXPECT_TRUE(untouched()) << "a size of 1,000,001 characters is refused";
  // Slots missing altogether read as 0 as well.
  EXPECT_EQ(FormatCore(buffer, 8, MODE_WIDE, u"%d", PrintArguments{nullptr, 3}), 1u);
  EXPECT_EQ(buffer[0], u'0');
}

TEST(FormatLimits, MillionCharacterBufferAndFormat) {
  // The largest buffer is accepted.
  std::vector<char16_t> buffer(PRINT_MAX_CHARACTERS, u'#');
  EXPECT_EQ(FormatWide(buffer.data(), PRINT_MAX_CHARACTERS * 2, u"%d", 42), 2u);
  EXPECT_EQ(buffer[2], 0);
  // Through FormatWide the limit is on characters: 2,000,003 bytes are 1,000,001 of them.
  EXPECT_EQ(FormatWide(buffer.data(), (PRINT_MAX_CHARACTERS + 1) * 2 + 1, u"%d", 42), 0u);

  // A format of 1,000,000 characters is read; one more and it is refused.
  for (UINTN mode : {MODE_ASCII, MODE_WIDE}) {
    const bool wide = (mode & PRINT_WIDE_FORMAT) != 0;
    std::vector<char16_t> wideFormat(PRINT_MAX_CHARACTERS + 2, u'x');
    std::vector<char> asciiFormat(PRINT_MAX_CHARACTERS + 2, 'x');
    wideFormat[PRINT_MAX_CHARACTERS] = 0;
    asciiFormat[PRINT_MAX_CHARACTERS] = 0;
    const VOID *format = wide ? (const VOID *)wideFormat.data() : (const VOID *)asciiFormat.data();
    char16_t out[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_EQ(FormatCore(out, 4, mode | PRINT_WIDE_OUTPUT, format, PrintArguments{nullptr, 0}), 3u);
    wideFormat[PRINT_MAX_CHARACTERS] = u'x';
    asciiFormat[PRINT_MAX_CHARACTERS] = 'x';
    wideFormat[PRINT_MAX_CHARACTERS + 1] = 0;
    asciiFormat[PRINT_MAX_CHARACTERS + 1] = 0;
    out[0] = u'#';
    EXPECT_EQ(FormatCore(out, 4, mode | PRINT_WIDE_OUTPUT, format, PrintArguments{nullptr, 0}), 0u);
    EXPECT_EQ(out[0], u'#');
  }
}

// The entry forms pack typed arguments into slots: signed values sign-extended, so a
// 32-bit -1 prints as -1 under "L" too; pointers as their address.
TEST(FormatEntryForms, PackTypedArguments) {
  char16_t wide[64];
  char ascii[64];
  EXPECT_EQ(FormatWide(wide, sizeof wide, u"%d %Ld %u %x", (INT32)-1, (INT32)-1, (UINT32)0xFFFFFFFF, (UINT8)0xAB), 19u);
  EXPECT_EQ(std::u16string(wide), u"-1 -1 4294967295 AB");
  EXPECT_EQ(FormatWide(wide, sizeof wide, u"%s&OFFSET=0&WIDTH=%016LX", u"GUID=00", (UINT64)36),
            std::char_traits<char16_t>::length(u"GUID=00&OFFSET=0&WIDTH=0000000000000024"));
  EXPECT_EQ(std::u16string(wide), u"GUID=00&OFFSET=0&WIDTH=0000000000000024");
  FormatWideFromAscii(wide, 32, "%Ldx%Ld", (UINT64)1920, (UINT64)1080);
  EXPECT_EQ(std::u16string(wide), u"1920x1080");
  FormatAscii(ascii, sizeof ascii, "%g|%r|%a|%c", &SETTINGS_GUID, EFI_NOT_FOUND, "x", u'Z');
  EXPECT_STREQ(ascii, "7235C51C-0C80-4CAB-87AC-3B084A6304B1|Not Found|x|Z");
  FormatAscii(ascii, sizeof ascii, "%s|%a|%p", nullptr, nullptr, (void *)nullptr);
  EXPECT_STREQ(ascii, "<null string>|<null string>|0");
  // FormatWide takes its size in bytes and rounds it down to whole characters.
  EXPECT_EQ(FormatWide(wide, 7, u"abcdef"), 2u);
  EXPECT_EQ(std::u16string(wide), u"ab");
  EXPECT_EQ(FormatWideFromAscii(wide, 1, "abc"), 0u);
  // No arguments at all.
  EXPECT_EQ(FormatAscii(ascii, sizeof ascii, "plain %d"), 7u);
  EXPECT_STREQ(ascii, "plain 0");
}

}  // namespace
