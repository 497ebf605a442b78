// The print engine beside the host C library on the formats the drivers use. Each pair
// renders the same text with the same amount of work on both sides; the C side spells
// the engine's differences its own way ("%ls" for UCS-2 strings, "ll" for 64-bit, the
// GUID as its eleven fields, "%s" of an ASCII string for "%a").
#pragma once

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "support/print.h"

// The plain-format pairs hand the C library a format held in a variable, on purpose.
#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat-nonliteral"

namespace print_pairs {

// Counted in characters, not bytes. The longest plain text here is 1024 characters, so it fits
// with its terminator and no pair measures truncation.
constexpr size_t BUFFER_CHARACTERS = 2048;

// Each side has its own buffers, so a text check cannot pass by reading what the other side left
// behind. The two wide buffers also differ in type, because the engine writes char16_t and the C
// library wchar_t.
inline char16_t wideOut[BUFFER_CHARACTERS];
inline wchar_t hostWideOut[BUFFER_CHARACTERS];
inline char asciiOut[BUFFER_CHARACTERS];
inline char hostAsciiOut[BUFFER_CHARACTERS];

// Inputs, read through volatile pointers so neither side's call can be folded away.
struct Inputs {
  std::string configHdr =
      "GUID=1cc535728c0cab4c87ac3b084a6304b1&NAME=004d00610069006e0046006f0072006d005300740061007400"
      "65&PATH=01041400a1ffa1f0b2c3d4e5f60718293a4b5c6d7f01ff0400";
  std::string name = "eth0";
  std::string longText = std::string(1024, 'v');
  std::string plain256 = std::string(256, 'p');
  std::string plain1024 = std::string(1024, 'q');
  EFI_GUID guid = {0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};

  // Widens byte by byte, one character to one code unit, which is right only for ASCII input; Host
  // does the same for wchar_t. New inputs must stay ASCII or the two sides may no longer render
  // equal texts.
  std::u16string Wide(const std::string &s) const { return std::u16string(s.begin(), s.end()); }
  std::wstring Host(const std::string &s) const { return std::wstring(s.begin(), s.end()); }
};

// The strings are built on the first call and live until the program ends, so pointers from
// c_str() stay valid between renders. Later calls cost only the check that the static is
// initialised, and both sides of a narrow pair that uses them pay it.
inline const Inputs &In() {
  static const Inputs inputs;
  return inputs;
}

// Per-input copies in each character form, made once.
struct Forms {
  // Each initialiser goes through In(), so the first call of F() also builds the inputs if nothing
  // has done so yet. A benchmark that must not count this conversion has to render once before it
  // starts counting.
  std::u16string configHdrW = In().Wide(In().configHdr), nameW = In().Wide(In().name),
                 longTextW = In().Wide(In().longText), plain256W = In().Wide(In().plain256),
                 plain1024W = In().Wide(In().plain1024);
  std::wstring configHdrH = In().Host(In().configHdr), nameH = In().Host(In().name),
               longTextH = In().Host(In().longText), plain256H = In().Host(In().plain256),
               plain1024H = In().Host(In().plain1024);
};
inline const Forms &F() {
  static const Forms forms;
  return forms;
}

// Volatile forces a fresh load on every render, so the compiler cannot work out the text in
// advance. The casts in PAIRS turn each loaded value into the argument type its format expects,
// which matters because variadic calls do no conversion to match the format.
inline volatile INT32 negativeNumber = -1234567;
// Has only four hex digits, so "%08X" must pad it: the text is 0000BEEF.
inline volatile UINT32 hexNumber = 0xBEEF;
// Printed with sixteen hex digits in the request pairs: 36 is 0x24, so the text ends in
// WIDTH=0000000000000024.
inline volatile UINT64 requestWidth = 36;

// Expands its argument eleven times, so pass something cheap and free of side effects. The order
// matches the C format's groups: Data4[0] and Data4[1] form the fourth group and the other six
// bytes the last, as in 7235C51C-0C80-4CAB-87AC-3B084A6304B1.
#define VESK_GUID_FIELDS(g)                                                                                            \
  (g).Data1, (g).Data2, (g).Data3, (g).Data4[0], (g).Data4[1], (g).Data4[2], (g).Data4[3], (g).Data4[4], (g).Data4[5], \
      (g).Data4[6], (g).Data4[7]

// Holds plain function pointers, so a render costs one indirect call on either side and the loop
// in the caller is the same for both. This works because the lambdas in the macros capture
// nothing.
struct Pair {
  const char *name;
  bool wide;
  // Renders into the side's shared buffer and passes on the formatter's own return value, which
  // gives the caller a result to consume so that the call is kept.
  size_t (*engine)();
  size_t (*library)();
  // The rendered texts, for the check that both sides agree.
  std::string (*engineText)();
  std::string (*libraryText)();
};

// Reads up to the terminator and keeps the low byte of each character, so that wide output can be
// compared as a std::string. Characters outside ASCII could collapse to the same byte and hide a
// difference.
inline std::string NarrowOf(const char16_t *s) {
  std::string out;
  for (; *s; ++s) out += (char)*s;
  return out;
}
inline std::string NarrowOf(const wchar_t *s) {
  std::string out;
  for (; *s; ++s) out += (char)*s;
  return out;
}

// One pair of ASCII renderings and one of UCS-2 renderings per format.
#define VESK_NARROW(label, ENGINE, LIBRARY)                                      \
  Pair {                                                                         \
    label, false, [] { return (size_t)ENGINE; }, [] { return (size_t)LIBRARY; }, \
        [] {                                                                     \
          ENGINE;                                                                \
          return std::string(asciiOut);                                          \
        },                                                                       \
        [] {                                                                     \
          LIBRARY;                                                               \
          return std::string(hostAsciiOut);                                      \
        }                                                                        \
  }
// ENGINE and LIBRARY are whole call expressions, pasted into two lambdas each and evaluated only
// when a lambda runs. Building the table therefore renders nothing and does not touch In() or F().
// The text lambdas render again before reading the buffer, since another pair may have overwritten
// it.
#define VESK_WIDE(label, ENGINE, LIBRARY)                                       \
  Pair {                                                                        \
    label, true, [] { return (size_t)ENGINE; }, [] { return (size_t)LIBRARY; }, \
        [] {                                                                    \
          ENGINE;                                                               \
          return NarrowOf(wideOut);                                             \
        },                                                                      \
        [] {                                                                    \
          LIBRARY;                                                              \
          return NarrowOf(hostWideOut);                                         \
        }                                                                       \
  }

// FormatWide is given its buffer size in bytes, here 2048 * 2 = 4096, while swprintf and
// FormatAscii are given 2048 characters. Mixing the two up would misstate the buffer's size.
constexpr UINTN OUT_BYTES = sizeof wideOut;

// The position in this table is the INDEX that print-count takes, so an entry inserted in the
// middle renumbers those after it. A narrow and a wide entry share a label and are told apart by
// the wide flag. Labels use the C spelling, so the narrow "%s" entries give the engine "%a".
inline const Pair PAIRS[] = {
    VESK_NARROW("%d", FormatAscii(asciiOut, BUFFER_CHARACTERS, "%d", (INT32)negativeNumber),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%d", (int)negativeNumber)),
    VESK_WIDE("%d", FormatWide(wideOut, OUT_BYTES, u"%d", (INT32)negativeNumber),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%d", (int)negativeNumber)),
    VESK_NARROW("%08X", FormatAscii(asciiOut, BUFFER_CHARACTERS, "%08X", (UINT32)hexNumber),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%08X", (unsigned)hexNumber)),
    VESK_WIDE("%08X", FormatWide(wideOut, OUT_BYTES, u"%08X", (UINT32)hexNumber),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%08X", (unsigned)hexNumber)),
    VESK_NARROW("%-20s", FormatAscii(asciiOut, BUFFER_CHARACTERS, "%-20a", In().name.c_str()),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%-20s", In().name.c_str())),
    VESK_WIDE("%-20s", FormatWide(wideOut, OUT_BYTES, u"%-20s", F().nameW.c_str()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%-20ls", F().nameH.c_str())),
    VESK_NARROW("%s=%d", FormatAscii(asciiOut, BUFFER_CHARACTERS, "%a=%d", In().name.c_str(), (INT32)negativeNumber),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%s=%d", In().name.c_str(), (int)negativeNumber)),
    VESK_WIDE("%s=%d", FormatWide(wideOut, OUT_BYTES, u"%s=%d", F().nameW.c_str(), (INT32)negativeNumber),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%ls=%d", F().nameH.c_str(), (int)negativeNumber)),
    VESK_NARROW("%g", FormatAscii(asciiOut, BUFFER_CHARACTERS, "%g", &In().guid),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                              VESK_GUID_FIELDS(In().guid))),
    VESK_WIDE("%g", FormatWide(wideOut, OUT_BYTES, u"%g", &In().guid),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                            VESK_GUID_FIELDS(In().guid))),
    VESK_NARROW("request",
                FormatAscii(asciiOut, BUFFER_CHARACTERS, "%a&OFFSET=0&WIDTH=%016LX", In().configHdr.c_str(),
                            (UINT64)requestWidth),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%s&OFFSET=0&WIDTH=%016llX", In().configHdr.c_str(),
                              (unsigned long long)requestWidth)),
    VESK_WIDE("request",
              FormatWide(wideOut, OUT_BYTES, u"%s&OFFSET=0&WIDTH=%016LX", F().configHdrW.c_str(), (UINT64)requestWidth),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%ls&OFFSET=0&WIDTH=%016llX", F().configHdrH.c_str(),
                            (unsigned long long)requestWidth)),
    VESK_NARROW("%s 1024", FormatAscii(asciiOut, BUFFER_CHARACTERS, "%a", In().longText.c_str()),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%s", In().longText.c_str())),
    VESK_WIDE("%s 1024", FormatWide(wideOut, OUT_BYTES, u"%s", F().longTextW.c_str()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%ls", F().longTextH.c_str())),
    VESK_NARROW("plain 256", FormatAscii(asciiOut, BUFFER_CHARACTERS, In().plain256.c_str()),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, In().plain256.c_str())),
    VESK_WIDE("plain 256", FormatWide(wideOut, OUT_BYTES, F().plain256W.c_str()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, F().plain256H.c_str())),
    VESK_NARROW("plain 1024", FormatAscii(asciiOut, BUFFER_CHARACTERS, In().plain1024.c_str()),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, In().plain1024.c_str())),
    VESK_WIDE("plain 1024", FormatWide(wideOut, OUT_BYTES, F().plain1024W.c_str()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, F().plain1024H.c_str())),
};

#undef VESK_NARROW
#undef VESK_WIDE

}  // namespace print_pairs
