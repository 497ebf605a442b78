// Helpers of the print engine tests: run a format through FormatCore in any of its
// modes and get the output back as readable text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/print.h"

namespace print_test {

// The four combinations of format and output character sizes.
constexpr UINTN MODE_ASCII = 0;
constexpr UINTN MODE_WIDE = PRINT_WIDE_FORMAT | PRINT_WIDE_OUTPUT;
constexpr UINTN MODE_WIDE_FROM_ASCII = PRINT_WIDE_OUTPUT;
constexpr UINTN MODE_ASCII_FROM_WIDE = PRINT_WIDE_FORMAT;

// Output characters as text: printable ASCII as is, everything else except CR and LF
// as \xNN or \uNNNN, so a failure message shows exactly what was written.
std::string Readable(const std::u16string &Text);

// An 8-bit string as UCS-2, byte for byte.
std::u16string Widen(const std::string &Text);

// Renders Format (given as 8-bit characters, stored 1 or 2 bytes wide as Mode says)
// with the slots into a buffer of BufferCharacters characters. Checks that the result
// is the index of a terminator and that nothing after the terminator was touched; returns
// the characters before it.
std::u16string Render(UINTN Mode, const std::string &Format, const std::vector<UINT64> &Slots,
                      UINTN BufferCharacters = 512);

inline UINT64 Slot(const void *Pointer) { return (UINT64)(uintptr_t)Pointer; }

}  // namespace print_test
