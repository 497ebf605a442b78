// The print engine beside the host C library on the formats the drivers use and on
// ordinary text. Each pair renders the same text with the same amount of work on every
// side: the engine's host form (the support library the tools link), its firmware form
// (the firmware objects, linked into an image and called inside it: see
// print-firmware-form.h) and the C library, which spells the engine's differences its own
// way ("%ls" for UCS-2 strings, "ll" for 64-bit, the GUID as its eleven fields, "%s" of
// an ASCII string for "%a", "\r\n" where the engine turns "\n" into both).
#pragma once

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "support/print.h"
#include "tests/bench/print-firmware-form.h"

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

// Ordinary text, as labels, help texts and messages hold it: words, blanks,
// punctuation and digits, no "%" and no line break. Cut to Length characters.
inline std::string OrdinaryText(size_t Length) {
  static const char paragraph[] =
      "The network stack starts after the console. Each port (there are two: LAN1 and LAN2) "
      "gets its own VLAN list; an entry holds an ID from 1 to 4094, a priority from 0 to 7, "
      "and a name such as \"office-floor-3\". Changes apply at the next boot, unless the "
      "driver reports a failure, which the health page then shows with its message. ";
  std::string text;
  while (text.size() < Length) text += paragraph;
  return text.substr(0, Length);
}

// A text placed Offset characters after a 64-byte boundary, in each character form.
struct Placed {
  alignas(64) char ascii[1152];
  alignas(64) char16_t wide[1152];
  alignas(64) wchar_t host[1152];
  size_t offset;

  Placed(const std::string &Text, size_t Offset) : ascii{}, wide{}, host{}, offset(Offset) {
    for (size_t index = 0; index < Text.size(); ++index) {
      ascii[Offset + index] = Text[index];
      wide[Offset + index] = (char16_t)(unsigned char)Text[index];
      host[Offset + index] = (wchar_t)(unsigned char)Text[index];
    }
  }
  const char *Ascii() const { return ascii + offset; }
  const char16_t *Wide() const { return wide + offset; }
  const wchar_t *Host() const { return host + offset; }
};

// Inputs, read through volatile values or fixed addresses so no side's call can be
// folded away.
struct Inputs {
  Placed configHdr{
      "GUID=1cc535728c0cab4c87ac3b084a6304b1&NAME=004d00610069006e0046006f0072006d005300740061007400"
      "65&PATH=01041400a1ffa1f0b2c3d4e5f60718293a4b5c6d7f01ff0400",
      0};
  Placed name{"eth0", 0};
  Placed driverName{"Intel(R) PRO/1000 Network Driver", 0};
  Placed controllerName{"PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)", 0};
  Placed status{"Healthy", 0};
  Placed message{"The controller lost its link; check the cable and the switch port.", 0};
  // One letter repeated: the rows the figures started from.
  Placed oneLetter1024{std::string(1024, 'v'), 0};
  Placed plain256{std::string(256, 'p'), 0};
  Placed plain1024{std::string(1024, 'q'), 0};
  // Ordinary text at 0, 1 and 7 characters past a 64-byte boundary.
  Placed text1024[3] = {{OrdinaryText(1024), 0}, {OrdinaryText(1024), 1}, {OrdinaryText(1024), 7}};
  Placed plain100[3] = {{OrdinaryText(100), 0}, {OrdinaryText(100), 1}, {OrdinaryText(100), 7}};
  Placed plain259[3] = {{OrdinaryText(259), 0}, {OrdinaryText(259), 1}, {OrdinaryText(259), 7}};
  Placed plain1000[3] = {{OrdinaryText(1000), 0}, {OrdinaryText(1000), 1}, {OrdinaryText(1000), 7}};
  EFI_GUID guid = {0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
};

inline const Inputs &In() {
  static const Inputs *inputs = new Inputs;
  return *inputs;
}

inline volatile INT32 negativeNumber = -1234567;
inline volatile UINT32 hexNumber = 0xBEEF;
inline volatile UINT64 requestWidth = 36;
inline volatile UINT64 horizontal = 1024;
inline volatile UINT64 vertical = 768;

// Expands its argument eleven times, so pass something cheap and free of side effects. The order
// matches the C format's groups: Data4[0] and Data4[1] form the fourth group and the other six
// bytes the last, as in 7235C51C-0C80-4CAB-87AC-3B084A6304B1.
#define VESK_GUID_FIELDS(g)                                                                                            \
  (g).Data1, (g).Data2, (g).Data3, (g).Data4[0], (g).Data4[1], (g).Data4[2], (g).Data4[3], (g).Data4[4], (g).Data4[5], \
      (g).Data4[6], (g).Data4[7]

struct Pair {
  const char *name;
  bool wide;             // UCS-2 output
  size_t textBytes;      // bytes of the long text or format the pair reads (0: a short format)
  size_t (*engine)();    // host form
  size_t (*firmware)();  // firmware form
  size_t (*library)();
  // The rendered texts, for the check that all sides agree.
  std::string (*engineText)();
  std::string (*firmwareText)();
  std::string (*libraryText)();
};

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

// One pair per rendering. CALL is the engine's call without its namespace; it runs in
// the host form and in the firmware form.
#define VESK_PAIR(label, WIDE, BYTES, CALL, LIBRARY, OUT, HOST_OUT)                                         \
  Pair {                                                                                                    \
    label, WIDE, BYTES, [] { return (size_t)host_form::CALL; }, [] { return (size_t)firmware_form::CALL; }, \
        [] { return (size_t)LIBRARY; },                                                                     \
        [] {                                                                                                \
          host_form::CALL;                                                                                  \
          return std::string(OUT);                                                                          \
        },                                                                                                  \
        [] {                                                                                                \
          firmware_form::CALL;                                                                              \
          return std::string(OUT);                                                                          \
        },                                                                                                  \
        [] {                                                                                                \
          LIBRARY;                                                                                          \
          return std::string(HOST_OUT);                                                                     \
        }                                                                                                   \
  }
#define VESK_NARROW(label, BYTES, CALL, LIBRARY) VESK_PAIR(label, false, BYTES, CALL, LIBRARY, asciiOut, hostAsciiOut)
#define VESK_WIDE(label, BYTES, CALL, LIBRARY) \
  VESK_PAIR(label, true, BYTES, CALL, LIBRARY, NarrowOf(wideOut), NarrowOf(hostWideOut))

constexpr UINTN OUT_BYTES = sizeof wideOut;

// Plain ordinary text of one length at its three offsets, narrow and wide.
#define VESK_PLAIN_ROWS(label, member, length)                                                           \
  VESK_NARROW(label " +0", length, FormatAscii(asciiOut, BUFFER_CHARACTERS, In().member[0].Ascii()),     \
              std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, In().member[0].Ascii())),                   \
      VESK_NARROW(label " +1", length, FormatAscii(asciiOut, BUFFER_CHARACTERS, In().member[1].Ascii()), \
                  std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, In().member[1].Ascii())),               \
      VESK_NARROW(label " +7", length, FormatAscii(asciiOut, BUFFER_CHARACTERS, In().member[2].Ascii()), \
                  std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, In().member[2].Ascii())),               \
      VESK_WIDE(label " +0", 2 * length, FormatWide(wideOut, OUT_BYTES, In().member[0].Wide()),          \
                std::swprintf(hostWideOut, BUFFER_CHARACTERS, In().member[0].Host())),                   \
      VESK_WIDE(label " +1", 2 * length, FormatWide(wideOut, OUT_BYTES, In().member[1].Wide()),          \
                std::swprintf(hostWideOut, BUFFER_CHARACTERS, In().member[1].Host())),                   \
      VESK_WIDE(label " +7", 2 * length, FormatWide(wideOut, OUT_BYTES, In().member[2].Wide()),          \
                std::swprintf(hostWideOut, BUFFER_CHARACTERS, In().member[2].Host()))

inline const Pair PAIRS[] = {
    VESK_NARROW("%d", 0, FormatAscii(asciiOut, BUFFER_CHARACTERS, "%d", (INT32)negativeNumber),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%d", (int)negativeNumber)),
    VESK_WIDE("%d", 0, FormatWide(wideOut, OUT_BYTES, u"%d", (INT32)negativeNumber),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%d", (int)negativeNumber)),
    VESK_NARROW("%08X", 0, FormatAscii(asciiOut, BUFFER_CHARACTERS, "%08X", (UINT32)hexNumber),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%08X", (unsigned)hexNumber)),
    VESK_WIDE("%08X", 0, FormatWide(wideOut, OUT_BYTES, u"%08X", (UINT32)hexNumber),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%08X", (unsigned)hexNumber)),
    VESK_NARROW("%-20s", 0, FormatAscii(asciiOut, BUFFER_CHARACTERS, "%-20a", In().name.Ascii()),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%-20s", In().name.Ascii())),
    VESK_WIDE("%-20s", 0, FormatWide(wideOut, OUT_BYTES, u"%-20s", In().name.Wide()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%-20ls", In().name.Host())),
    VESK_NARROW("%s=%d", 0, FormatAscii(asciiOut, BUFFER_CHARACTERS, "%a=%d", In().name.Ascii(), (INT32)negativeNumber),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%s=%d", In().name.Ascii(), (int)negativeNumber)),
    VESK_WIDE("%s=%d", 0, FormatWide(wideOut, OUT_BYTES, u"%s=%d", In().name.Wide(), (INT32)negativeNumber),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%ls=%d", In().name.Host(), (int)negativeNumber)),
    VESK_NARROW("%g", 0, FormatAscii(asciiOut, BUFFER_CHARACTERS, "%g", &In().guid),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                              VESK_GUID_FIELDS(In().guid))),
    VESK_WIDE("%g", 0, FormatWide(wideOut, OUT_BYTES, u"%g", &In().guid),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                            VESK_GUID_FIELDS(In().guid))),
    VESK_NARROW("request", 0,
                FormatAscii(asciiOut, BUFFER_CHARACTERS, "%a&OFFSET=0&WIDTH=%016LX", In().configHdr.Ascii(),
                            (UINT64)requestWidth),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%s&OFFSET=0&WIDTH=%016llX", In().configHdr.Ascii(),
                              (unsigned long long)requestWidth)),
    VESK_WIDE("request", 0,
              FormatWide(wideOut, OUT_BYTES, u"%s&OFFSET=0&WIDTH=%016LX", In().configHdr.Wide(), (UINT64)requestWidth),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%ls&OFFSET=0&WIDTH=%016llX", In().configHdr.Host(),
                            (unsigned long long)requestWidth)),
    // The drivers' own formats: a resolution, a fixed label, an entry title, a status
    // and a message line.
    VESK_WIDE("%Ldx%Ld", 0, FormatWideFromAscii(wideOut, OUT_BYTES, "%Ldx%Ld", (UINT64)horizontal, (UINT64)vertical),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%llux%llu", (unsigned long long)horizontal,
                            (unsigned long long)vertical)),
    VESK_WIDE("Unset", 0, FormatWideFromAscii(wideOut, OUT_BYTES, "Unset"),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"Unset")),
    VESK_WIDE("%s    %s", 0,
              FormatWide(wideOut, OUT_BYTES, u"%s    %s", In().driverName.Wide(), In().controllerName.Wide()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%ls    %ls", In().driverName.Host(),
                            In().controllerName.Host())),
    VESK_WIDE("%s\\n", 0, FormatWide(wideOut, OUT_BYTES, u"%s\n", In().status.Wide()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%ls\r\n", In().status.Host())),
    VESK_WIDE("\\n%s", 0, FormatWide(wideOut, OUT_BYTES, u"\n%s", In().message.Wide()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"\r\n%ls", In().message.Host())),
    // Long strings and plain formats: one letter repeated (the first figures), then
    // ordinary text at three offsets from a 64-byte boundary.
    VESK_NARROW("%s 1024 v", 1024, FormatAscii(asciiOut, BUFFER_CHARACTERS, "%a", In().oneLetter1024.Ascii()),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%s", In().oneLetter1024.Ascii())),
    VESK_WIDE("%s 1024 v", 2048, FormatWide(wideOut, OUT_BYTES, u"%s", In().oneLetter1024.Wide()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%ls", In().oneLetter1024.Host())),
    VESK_NARROW("plain 256 p", 256, FormatAscii(asciiOut, BUFFER_CHARACTERS, In().plain256.Ascii()),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, In().plain256.Ascii())),
    VESK_WIDE("plain 256 p", 512, FormatWide(wideOut, OUT_BYTES, In().plain256.Wide()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, In().plain256.Host())),
    VESK_NARROW("plain 1024 q", 1024, FormatAscii(asciiOut, BUFFER_CHARACTERS, In().plain1024.Ascii()),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, In().plain1024.Ascii())),
    VESK_WIDE("plain 1024 q", 2048, FormatWide(wideOut, OUT_BYTES, In().plain1024.Wide()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, In().plain1024.Host())),
    VESK_NARROW("%s 1024 +0", 1024, FormatAscii(asciiOut, BUFFER_CHARACTERS, "%a", In().text1024[0].Ascii()),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%s", In().text1024[0].Ascii())),
    VESK_NARROW("%s 1024 +1", 1024, FormatAscii(asciiOut, BUFFER_CHARACTERS, "%a", In().text1024[1].Ascii()),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%s", In().text1024[1].Ascii())),
    VESK_NARROW("%s 1024 +7", 1024, FormatAscii(asciiOut, BUFFER_CHARACTERS, "%a", In().text1024[2].Ascii()),
                std::snprintf(hostAsciiOut, BUFFER_CHARACTERS, "%s", In().text1024[2].Ascii())),
    VESK_WIDE("%s 1024 +0", 2048, FormatWide(wideOut, OUT_BYTES, u"%s", In().text1024[0].Wide()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%ls", In().text1024[0].Host())),
    VESK_WIDE("%s 1024 +1", 2048, FormatWide(wideOut, OUT_BYTES, u"%s", In().text1024[1].Wide()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%ls", In().text1024[1].Host())),
    VESK_WIDE("%s 1024 +7", 2048, FormatWide(wideOut, OUT_BYTES, u"%s", In().text1024[2].Wide()),
              std::swprintf(hostWideOut, BUFFER_CHARACTERS, L"%ls", In().text1024[2].Host())),
    VESK_PLAIN_ROWS("plain 100", plain100, 100),
    VESK_PLAIN_ROWS("plain 259", plain259, 259),
    VESK_PLAIN_ROWS("plain 1000", plain1000, 1000),
};

#undef VESK_PLAIN_ROWS
#undef VESK_NARROW
#undef VESK_WIDE
#undef VESK_PAIR

}  // namespace print_pairs
