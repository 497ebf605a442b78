#include "support/print-directive.h"
#include "support/print-scan.h"

CHAR16 TakeLineBreak(FormatCursor &Format, CHAR16 First) {
  const CHAR16 partner = First == u'\r' ? u'\n' : u'\r';
  // Only the opposite character is consumed, so "\n\n" stays two breaks while "\n\r" is one.
  if (PeekFormatCharacter(Format) == partner) {
    NextFormatCharacter(Format);
    return u'\n';
  }
  return First == u'\r' ? u'\r' : u'\n';
}

PrintDirective DefaultDirective() {
  PrintDirective directive;
  directive.Flags = 0;
  directive.Width = 0;
  // RenderNumber drops the digit of a zero value at precision 0; starting from 1 keeps "%d" of 0
  // printing "0".
  directive.Precision = 1;
  directive.Conversion = 0;
  directive.FormatEnded = FALSE;
  return directive;
}

namespace {

bool IsDigit(CHAR16 Character) { return Character >= u'0' && Character <= u'9'; }

// A number (or a "*" count) is the precision once "." was seen, else the width.
void SetWidthOrPrecision(PrintDirective &Directive, UINT64 Value) {
  if ((Directive.Flags & DIRECTIVE_PRECISION_GIVEN) != 0) {
    Directive.Precision = Value;
  } else {
    Directive.Width = Value;
    Directive.Flags |= DIRECTIVE_WIDTH_GIVEN;
  }
}

}  // namespace

#if defined(VESK_PRINT_FAST_PATHS)

// The host form: a switch, which the compiler turns into a jump table.
PrintDirective ParseDirective(FormatCursor &Format, ArgumentCursor &Arguments) {
  PrintDirective directive = DefaultDirective();
  for (;;) {
    const CHAR16 character = NextFormatCharacter(Format);
    switch (character) {
      case u'.':
        directive.Flags |= DIRECTIVE_PRECISION_GIVEN;
        break;
      case u'-':
        directive.Flags |= DIRECTIVE_LEFT_JUSTIFY;
        break;
      case u'+':
        directive.Flags |= DIRECTIVE_SIGN;
        break;
      case u' ':
        directive.Flags |= DIRECTIVE_BLANK;
        break;
      case u',':
        directive.Flags |= DIRECTIVE_COMMA;
        break;
      case u'L':
      case u'l':
        directive.Flags |= DIRECTIVE_LONG;
        break;
      case u'*':
        SetWidthOrPrecision(directive, TakeArgument(Arguments));
        break;
      case u'0':
        if ((directive.Flags & DIRECTIVE_PRECISION_GIVEN) == 0) directive.Flags |= DIRECTIVE_ZERO;
        [[fallthrough]];
      case u'1':
      case u'2':
      case u'3':
      case u'4':
      case u'5':
      case u'6':
      case u'7':
      case u'8':
      case u'9': {
        // Wraps silently on absurd lengths; every write stays bounded by the buffer.
        UINT64 value = (UINT64)(character - u'0');
        while (IsDigit(PeekFormatCharacter(Format))) {
          value = value * 10 + (UINT64)(NextFormatCharacter(Format) - u'0');
        }
        SetWidthOrPrecision(directive, value);
        break;
      }
      case 0:
        // The cursor stays on the NUL, so the main loop ends there.
        directive.Precision = 0;
        directive.FormatEnded = TRUE;
        return directive;
      case u'\r':
      case u'\n':
        directive.Conversion = TakeLineBreak(Format, character);
        return directive;
      default:
        directive.Conversion = character;
        return directive;
    }
  }
}

#else

namespace {

// What the characters from the blank to "9" do inside a directive, by their distance from
// the blank: the flag a flag character sets, a width or precision digit, the "*" that
// takes its number from an argument, or 0 for a character that ends the directive as its
// conversion. The firmware objects are built without jump tables, so a switch would be
// a chain of compares there; the table is one lookup.
constexpr UINT8 DIGIT = 0x20;  // a digit; not a flag the table sets
constexpr UINT8 STAR = 0x40;   // "*"; nor is this
// clang-format off
constexpr UINT8 DIRECTIVE_CHARACTERS[] = {
    DIRECTIVE_BLANK, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                   // " " to ")"
    STAR, DIRECTIVE_SIGN, DIRECTIVE_COMMA, DIRECTIVE_LEFT_JUSTIFY, DIRECTIVE_PRECISION_GIVEN, 0,  // "*" to "/"
    DIGIT, DIGIT, DIGIT, DIGIT, DIGIT, DIGIT, DIGIT, DIGIT, DIGIT, DIGIT,                         // "0" to "9"
};
// clang-format on
static_assert(sizeof DIRECTIVE_CHARACTERS == u'9' - u' ' + 1, "one entry from the blank to 9");
static_assert(((DIGIT | STAR) & (DIRECTIVE_BLANK | DIRECTIVE_SIGN | DIRECTIVE_COMMA | DIRECTIVE_LEFT_JUSTIFY |
                                 DIRECTIVE_PRECISION_GIVEN)) == 0,
              "the markers are no flag the table sets");

}  // namespace

PrintDirective ParseDirective(FormatCursor &Format, ArgumentCursor &Arguments) {
  PrintDirective directive = DefaultDirective();
  for (;;) {
    const CHAR16 character = NextFormatCharacter(Format);
    const UINTN slot = (UINTN)character - u' ';
    if (slot < sizeof DIRECTIVE_CHARACTERS && DIRECTIVE_CHARACTERS[slot] != 0) {
      const UINT8 meaning = DIRECTIVE_CHARACTERS[slot];
      if (meaning == DIGIT) {
        if (character == u'0' && (directive.Flags & DIRECTIVE_PRECISION_GIVEN) == 0) directive.Flags |= DIRECTIVE_ZERO;
        // Wraps silently on absurd lengths; every write stays bounded by the buffer.
        UINT64 value = (UINT64)(character - u'0');
        while (IsDigit(PeekFormatCharacter(Format))) {
          value = value * 10 + (UINT64)(NextFormatCharacter(Format) - u'0');
        }
        SetWidthOrPrecision(directive, value);
      } else if (meaning == STAR) {
        SetWidthOrPrecision(directive, TakeArgument(Arguments));
      } else {
        directive.Flags |= meaning;
      }
      continue;
    }
    if ((character | 0x20) == u'l') {
      directive.Flags |= DIRECTIVE_LONG;
      continue;
    }
    if (character == 0) {
      // The cursor stays on the NUL, so the main loop ends there.
      directive.Precision = 0;
      directive.FormatEnded = TRUE;
      return directive;
    }
    directive.Conversion = character == u'\r' || character == u'\n' ? TakeLineBreak(Format, character) : character;
    return directive;
  }
}

#endif
