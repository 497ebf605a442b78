// Reading the format and its arguments: the cursor over 1- or 2-byte format
// characters, the cursor over the argument slots, and the directive parser that turns
// the text after a "%" into a plain record.
#pragma once

#include "support/print.h"

struct FormatCursor {
  const UINT8 *Position;
  UINTN BytesPerCharacter;  // 1 (ASCII, read as 0 to 255) or 2 (UCS-2, low byte first)
};

// The character at the cursor, without moving it. Both reads are forced inline: the
// firmware objects are built for size and would otherwise call them for every format
// character a directive holds.
__attribute__((always_inline)) inline CHAR16 PeekFormatCharacter(const FormatCursor &Format) {
  if (Format.BytesPerCharacter == 2) {
    return (CHAR16)(Format.Position[0] | (Format.Position[1] << 8));
  }
  return Format.Position[0];
}

// The character at the cursor; moves past it unless it is the NUL, so a cursor never
// leaves its format.
__attribute__((always_inline)) inline CHAR16 NextFormatCharacter(FormatCursor &Format) {
  const CHAR16 character = PeekFormatCharacter(Format);
  if (character != 0) Format.Position += Format.BytesPerCharacter;
  return character;
}

// After a carriage return or line feed has been read: consumes its partner when one
// follows (line feed after carriage return, carriage return after line feed). Returns
// '\n' when the break prints as carriage return and line feed, '\r' when it prints as a
// carriage return alone.
CHAR16 TakeLineBreak(FormatCursor &Format, CHAR16 First);

struct ArgumentCursor {
  const UINT64 *Slots;
  UINTN Count;
  UINTN Next;
};

// The next slot, or 0 when the call passed no more: a format that asks for more
// arguments than it was given never reads past them.
__attribute__((always_inline)) inline UINT64 TakeArgument(ArgumentCursor &Arguments) {
  if (Arguments.Slots == nullptr || Arguments.Next >= Arguments.Count) return 0;
  return Arguments.Slots[Arguments.Next++];
}

// Directive flags.
constexpr UINT32 DIRECTIVE_LEFT_JUSTIFY = 0x01;     // "-"
constexpr UINT32 DIRECTIVE_SIGN = 0x02;             // "+"
constexpr UINT32 DIRECTIVE_BLANK = 0x04;            // " "
constexpr UINT32 DIRECTIVE_COMMA = 0x08;            // ","
constexpr UINT32 DIRECTIVE_LONG = 0x10;             // "L" or "l": 64-bit argument
constexpr UINT32 DIRECTIVE_ZERO = 0x20;             // "0" as first width digit
constexpr UINT32 DIRECTIVE_WIDTH_GIVEN = 0x40;      // a width number or "*"
constexpr UINT32 DIRECTIVE_PRECISION_GIVEN = 0x80;  // "."

struct PrintDirective {
  UINT32 Flags;
  UINT64 Width;
  UINT64 Precision;     // 1 unless given
  CHAR16 Conversion;    // the conversion character; '\n' / '\r' as TakeLineBreak says
  BOOLEAN FormatEnded;  // the format ended inside the directive; Conversion is 0
};

// The state every directive starts from: no flags, width 0, precision 1.
PrintDirective DefaultDirective();

// Parses the flags, width, precision and conversion that follow a "%" (the cursor is
// just past it). Each "*" takes one argument slot. Leaves the cursor past the
// conversion character, or on the NUL when the format ends inside the directive (then
// FormatEnded is set and the precision is 0, so only width padding is printed).
PrintDirective ParseDirective(FormatCursor &Format, ArgumentCursor &Arguments);
