#include "support/print-convert.h"
#include "support/print-scan.h"

namespace {

constexpr UINT32 LOW_32_BITS = 0xFFFFFFFFu;

// Padding in front (right-justified) or behind (left-justified) a field whose
// characters, padding included, number Precision.
void PadField(PrintWriter &Writer, const PrintDirective &Directive, UINT64 Precision, bool Before) {
  if ((Directive.Flags & DIRECTIVE_WIDTH_GIVEN) == 0) return;
  const bool left = (Directive.Flags & DIRECTIVE_LEFT_JUSTIFY) != 0;
  if (left == Before) return;
  // Counts are taken as signed: a width below the field gives no padding.
  WriterFill(Writer, (INTN)(Directive.Width - Precision), u' ');
}

// The bytes of a value stored little-endian at an address of any alignment: GUIDs and
// times are often printed straight out of packed packages.
UINT32 ReadLittleEndian(const UINT8 *Bytes, UINTN Size) {
  UINT32 value = 0;
  for (UINTN index = Size; index > 0; --index) value = (value << 8) | Bytes[index - 1];
  return value;
}

// Characters of a GUID's text: 8-4-4-4-12 hex digits.
constexpr UINTN GUID_TEXT_LENGTH = 36;

// Count hex digits of Value, most significant first.
__attribute__((noinline)) CHAR8 *PutHex(CHAR8 *Out, UINT32 Value, UINTN Count) {
#pragma clang loop unroll(disable)
  for (UINTN index = Count; index > 0; --index) Out[Count - index] = DIGIT_TABLE[(Value >> ((index - 1) * 4)) & 0xF];
  return Out + Count;
}

// The text "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" gives for the GUID's
// fields, written digit by digit. Returns its length.
__attribute__((noinline)) UINTN FormatGuidText(CHAR8 *Scratch, const UINT8 *Guid) {
  CHAR8 *out = PutHex(Scratch, ReadLittleEndian(Guid + offsetof(EFI_GUID, Data1), 4), 8);
  *out++ = '-';
  out = PutHex(out, ReadLittleEndian(Guid + offsetof(EFI_GUID, Data2), 2), 4);
  *out++ = '-';
  out = PutHex(out, ReadLittleEndian(Guid + offsetof(EFI_GUID, Data3), 2), 4);
  *out++ = '-';
#pragma clang loop unroll(disable)
  for (UINTN index = 8; index < 16; ++index) {
    if (index == 10) *out++ = '-';
    out = PutHex(out, Guid[index], 2);
  }
  *out = 0;
  return GUID_TEXT_LENGTH;
}

void FormatTimeText(CHAR8 *Scratch, const UINT8 *Time) {
  FormatAscii(Scratch, PRINT_SCRATCH_SIZE, "%02d/%02d/%04d  %02d:%02d", Time[offsetof(EFI_TIME, Month)],
              Time[offsetof(EFI_TIME, Day)], ReadLittleEndian(Time + offsetof(EFI_TIME, Year), 2),
              Time[offsetof(EFI_TIME, Hour)], Time[offsetof(EFI_TIME, Minute)]);
}

// The conversion letters that take an argument slot, by their distance from "A".
constexpr UINT64 ArgumentLetters(const char *Letters) {
  UINT64 mask = 0;
  for (; *Letters != 0; ++Letters) mask |= 1ull << (*Letters - 'A');
  return mask;
}
[[maybe_unused]] constexpr UINT64 ARGUMENT_CONVERSIONS = ArgumentLetters("duxXpsSacgtr");

// "s", "S" and "a" take the whole string unless a precision was given.
PrintDirective StringDirective(const PrintDirective &Directive) {
  PrintDirective directive = Directive;
  if ((directive.Flags & DIRECTIVE_PRECISION_GIVEN) == 0) directive.Precision = 0;
  return directive;
}

void RenderString(PrintWriter &Writer, const PrintDirective &Directive, UINT64 Slot, UINTN BytesPerTextCharacter) {
  const VOID *text = Slot == 0 ? (const VOID *)NULL_STRING_TEXT : (const VOID *)(UINTN)Slot;
  const UINTN bytes = Slot == 0 ? 1 : BytesPerTextCharacter;
  if ((Directive.Flags & (DIRECTIVE_PRECISION_GIVEN | DIRECTIVE_WIDTH_GIVEN)) == 0) {
    // The whole string and no padding: the common case goes straight to the copy.
#if !defined(VESK_PRINT_FAST_PATHS)
    // Text as wide as the output: one pass finds the NUL and copies.
    if (bytes == Writer.BytesPerCharacter && Writer.Position < Writer.End) {
      Writer.Position +=
          CopyText(Writer.Position, (UINTN)(Writer.End - Writer.Position) & ~(bytes - 1), (const UINT8 *)text, bytes);
      return;
    }
#endif
    WriterPutText(Writer, text, TextLength(text, bytes, FALSE, 0), bytes);
    return;
  }
  RenderText(Writer, StringDirective(Directive), text, bytes);
}

void RenderCharacter(PrintWriter &Writer, const PrintDirective &Directive, CHAR16 Character) {
  const UINT8 text[4] = {(UINT8)(Character & 0xFF), (UINT8)(Character >> 8), 0, 0};
  RenderText(Writer, Directive, text, 2);
}

}  // namespace

const CHAR8 *StatusName(EFI_STATUS Status) {
  if (Status < sizeof(WarningNames) / sizeof(WarningNames[0])) return WarningNames[Status];
  if ((Status & EFI_ERROR_BIT) != 0) {
    const UINT64 number = Status & ~EFI_ERROR_BIT;
    if (number >= 1 && number <= sizeof(ErrorNames) / sizeof(ErrorNames[0])) return ErrorNames[number - 1];
  }
  return nullptr;
}

// RenderText of a text whose length before the precision cut is known.
void RenderCountedText(PrintWriter &Writer, const PrintDirective &Directive, const VOID *Text, UINTN Length,
                       UINTN BytesPerTextCharacter) {
  const bool cut = (Directive.Flags & DIRECTIVE_PRECISION_GIVEN) != 0 && Directive.Precision < Length;
  const UINTN count = cut ? (UINTN)Directive.Precision : Length;
  const UINT64 precision = Directive.Precision > count ? Directive.Precision : count;
  PadField(Writer, Directive, precision, true);
  WriterFill(Writer, (INTN)(precision - count), u' ');
  WriterPutText(Writer, Text, count, BytesPerTextCharacter);
  PadField(Writer, Directive, precision, false);
}

void RenderText(PrintWriter &Writer, const PrintDirective &Directive, const VOID *Text, UINTN BytesPerTextCharacter) {
  const UINTN count =
      TextLength(Text, BytesPerTextCharacter, (Directive.Flags & DIRECTIVE_PRECISION_GIVEN) != 0, Directive.Precision);
  RenderCountedText(Writer, Directive, Text, count, BytesPerTextCharacter);
}

void RenderNumber(PrintWriter &Writer, const PrintDirective &Directive, UINT64 Slot) {
  UINT32 flags = Directive.Flags;
  UINT64 precision = Directive.Precision;
  CHAR16 conversion = Directive.Conversion;
  switch (conversion) {
    case u'u':
      flags &= ~DIRECTIVE_SIGN;
      break;
    case u'X':
      flags |= DIRECTIVE_ZERO;
      break;
    case u'p':
      flags &= ~(DIRECTIVE_SIGN | DIRECTIVE_BLANK | DIRECTIVE_ZERO | DIRECTIVE_LONG);
      flags |= DIRECTIVE_LONG | DIRECTIVE_ZERO;
      conversion = u'X';
      break;
    default:
      break;
  }
  const bool hex = conversion == u'x' || conversion == u'X';
  const bool isLong = (flags & DIRECTIVE_LONG) != 0;
  // Without "L" the argument is an int: its low 32 bits, sign-extended.
  UINT64 value = isLong ? Slot : (UINT64)(INT64)(INT32)(UINT32)(Slot & LOW_32_BITS);

  CHAR16 prefix = 0;
  if ((flags & DIRECTIVE_SIGN) != 0) {
    prefix = u'+';
  } else if ((flags & DIRECTIVE_BLANK) != 0) {
    prefix = u' ';
  }
  if (!hex) {
    if ((flags & DIRECTIVE_COMMA) != 0) {
      precision = 1;
      flags &= ~DIRECTIVE_ZERO;
    }
    if (conversion != u'u' && (INT64)value < 0) {
      prefix = u'-';
      value = 0 - value;  // in unsigned arithmetic, so the most negative value survives
    } else if (conversion == u'u' && !isLong) {
      value &= LOW_32_BITS;
    }
  } else {
    flags &= ~DIRECTIVE_COMMA;
    if (!isLong && (INT64)value < 0) value &= LOW_32_BITS;
  }

  // The digits in reading order, commas included (at most 20 digits and 6 commas),
  // written from the end of the scratch room: the last digit first.
  const bool commas = (flags & DIRECTIVE_COMMA) != 0;
  CHAR8 text[PRINT_SCRATCH_SIZE];
  CHAR8 *first = text + sizeof text;
  UINTN digits = 0;
  if (hex) {
    do {
      *--first = DIGIT_TABLE[value & 0xF];
      value >>= 4;
      ++digits;
    } while (value != 0);
  } else if (commas) {
    do {
      if (digits != 0 && digits % 3 == 0) *--first = ',';
      *--first = (CHAR8)('0' + value % 10);
      value /= 10;
      ++digits;
    } while (value != 0);
  } else {
    // Two digits a division: the chain of divisions is what the time goes on.
    do {
      if (value < 10) {
        *--first = (CHAR8)('0' + value);
        ++digits;
        break;
      }
      const UINT64 rest = value / 100;
      const UINT32 pair = (UINT32)(value - rest * 100);
      const UINT32 tens = (pair * 103) >> 10;  // pair / 10 for any pair below 100
      *--first = (CHAR8)('0' + pair - tens * 10);
      *--first = (CHAR8)('0' + tens);
      value = rest;
      digits += 2;
    } while (value != 0);
  }
  // A zero value with a precision of 0 prints no digit.
  if (digits == 1 && *first == '0' && precision == 0) {
    digits = 0;
    ++first;
  }
  const UINTN length = (UINTN)(text + sizeof text - first);

  UINT64 count = length;
  if (prefix != 0) {
    ++count;
    ++precision;
  }
  if ((flags & (DIRECTIVE_ZERO | DIRECTIVE_WIDTH_GIVEN | DIRECTIVE_LEFT_JUSTIFY | DIRECTIVE_PRECISION_GIVEN)) ==
      (DIRECTIVE_ZERO | DIRECTIVE_WIDTH_GIVEN)) {
    precision = Directive.Width;
  }
  if (precision < count) precision = count;

  PadField(Writer, Directive, precision, true);
  if (prefix != 0) WriterFill(Writer, 1, prefix);
  WriterFill(Writer, (INTN)(precision - count), u'0');
  WriterPutText(Writer, first, length, 1);
  PadField(Writer, Directive, precision, false);
}

void RenderDirective(PrintWriter &Writer, const PrintDirective &Directive, ArgumentCursor &Arguments) {
  if (Directive.FormatEnded) {
    // Nothing but the width padding asked for so far (the precision is 0).
    RenderText(Writer, Directive, "", 1);
    return;
  }
  CHAR8 scratch[PRINT_SCRATCH_SIZE];
#if defined(VESK_PRINT_FAST_PATHS)
  // The host form's switch is a jump table: each case takes its own slot.
#define VESK_DIRECTIVE_SLOT TakeArgument(Arguments)
#else
  // Every conversion below but the line breaks and the characters that print themselves
  // takes one argument slot. The firmware form takes it here once for all of them: one
  // copy of the code instead of one in each case.
  const UINTN letter = (UINTN)Directive.Conversion - u'A';
  const UINT64 slot = letter < 64 && ((ARGUMENT_CONVERSIONS >> letter) & 1) != 0 ? TakeArgument(Arguments) : 0;
#define VESK_DIRECTIVE_SLOT slot
#endif
  switch (Directive.Conversion) {
    case u'd':
    case u'u':
    case u'x':
    case u'X':
    case u'p':
      RenderNumber(Writer, Directive, VESK_DIRECTIVE_SLOT);
      return;
    case u's':
    case u'S':
      RenderString(Writer, Directive, VESK_DIRECTIVE_SLOT, 2);
      return;
    case u'a':
      RenderString(Writer, Directive, VESK_DIRECTIVE_SLOT, 1);
      return;
    case u'c':
      RenderCharacter(Writer, Directive, (CHAR16)(VESK_DIRECTIVE_SLOT & 0xFFFF));
      return;
    case u'g': {
      const UINT64 guid = VESK_DIRECTIVE_SLOT;
      if (guid == 0) {
        RenderText(Writer, Directive, NULL_GUID_TEXT, 1);
        return;
      }
      const UINTN length = FormatGuidText(scratch, (const UINT8 *)(UINTN)guid);
      RenderCountedText(Writer, Directive, scratch, length, 1);
      return;
    }
    case u't': {
      const UINT64 time = VESK_DIRECTIVE_SLOT;
      if (time == 0) {
        RenderText(Writer, Directive, NULL_TIME_TEXT, 1);
        return;
      }
      FormatTimeText(scratch, (const UINT8 *)(UINTN)time);
      RenderText(Writer, Directive, scratch, 1);
      return;
    }
    case u'r': {
      const EFI_STATUS status = VESK_DIRECTIVE_SLOT;
      const CHAR8 *name = StatusName(status);
      if (name == nullptr) {
        FormatAscii(scratch, PRINT_SCRATCH_SIZE, "%08X", status);
        name = scratch;
      }
      RenderText(Writer, Directive, name, 1);
      return;
    }
    case u'\n':
      RenderText(Writer, Directive, LINE_BREAK_CRLF_TEXT, 1);
      return;
    case u'\r':
      RenderText(Writer, Directive, LINE_BREAK_CR_TEXT, 1);
      return;
    default:
      // "%%", and any character that is no conversion, prints itself.
      RenderCharacter(Writer, Directive, Directive.Conversion);
      return;
  }
}
#undef VESK_DIRECTIVE_SLOT
