// Helpers of the print engine tests: run a format through FormatCore in any of its
// modes and get the output back as readable text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/print.h"

namespace vesk::test {

// The four combinations of format and output character sizes.
constexpr UINTN MODE_ASCII = 0;
constexpr UINTN MODE_WIDE = PRINT_WIDE_FORMAT | PRINT_WIDE_OUTPUT;
constexpr UINTN MODE_WIDE_FROM_ASCII = PRINT_WIDE_OUTPUT;
constexpr UINTN MODE_ASCII_FROM_WIDE = PRINT_WIDE_FORMAT;

// Output characters as text: printable ASCII as is, everything else except CR and LF
// as \xNN or \uNNNN, so a failure message shows exactly what was written.
inline std::string Readable(const std::u16string &Text) {
  std::string out;
  for (char16_t c : Text) {
    char escape[8];
    if ((c >= 0x20 && c < 0x7F) || c == u'\r' || c == u'\n') {
      out.push_back((char)c);
    } else if (c < 0x100) {
      std::snprintf(escape, sizeof escape, "\\x%02X", (unsigned)c);
      out += escape;
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04X", (unsigned)c);
      out += escape;
    }
  }
  return out;
}

// An 8-bit string as UCS-2, byte for byte.
inline std::u16string Widen(const std::string &Text) {
  std::u16string out;
  for (char c : Text) out.push_back((char16_t)(uint8_t)c);
  return out;
}

// Renders Format (given as 8-bit characters, stored 1 or 2 bytes wide as Mode says)
// with the slots into a buffer of BufferCharacters characters. Checks that the result
// is the index of a terminator and that nothing after the terminator was touched; returns
// the characters before it.
inline std::u16string Render(UINTN Mode, const std::string &Format, const std::vector<UINT64> &Slots,
                             UINTN BufferCharacters = 512) {
  constexpr uint8_t UNTOUCHED = 0xA5;
  const bool wideOutput = (Mode & PRINT_WIDE_OUTPUT) != 0;
  const size_t outputBytes = wideOutput ? 2 : 1;
  std::vector<uint8_t> buffer(BufferCharacters * outputBytes, UNTOUCHED);
  std::u16string wideFormat = Widen(Format);
  const VOID *format =
      (Mode & PRINT_WIDE_FORMAT) != 0 ? (const VOID *)wideFormat.c_str() : (const VOID *)Format.c_str();
  const UINTN result =
      FormatCore(buffer.data(), BufferCharacters, Mode, format, PrintArguments{Slots.data(), Slots.size()});
  std::u16string out;
  if (BufferCharacters == 0) return out;
  EXPECT_LT(result, BufferCharacters);
  if (result >= BufferCharacters) return out;
  auto at = [&](size_t index) -> char16_t {
    return wideOutput ? (char16_t)(buffer[index * 2] | (buffer[index * 2 + 1] << 8)) : buffer[index];
  };
  for (size_t index = 0; index < result; ++index) out.push_back(at(index));
  EXPECT_EQ(at(result), 0) << "no terminator at the returned length for " << Format;
  for (size_t index = (result + 1) * outputBytes; index < buffer.size(); ++index) {
    EXPECT_EQ(buffer[index], UNTOUCHED) << "byte " << index << " written past the terminator for " << Format;
    if (buffer[index] != UNTOUCHED) break;
  }
  return out;
}

inline UINT64 Slot(const void *Pointer) { return (UINT64)(uintptr_t)Pointer; }

}  // namespace vesk::test
