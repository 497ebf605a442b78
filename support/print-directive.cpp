/*
 * Turns the text after a "%" into a PrintDirective and hands out argument slots. ParseDirective
 * loops over the shared format cursor, gathering flags and numbers until a conversion character, a
 * line break or the NUL ends the directive. A "*" advances the same argument cursor the converters
 * use later, so its slot must come before the value's.
 */
#include "support/print-directive.h"

CHAR16 TakeLineBreak(FormatCursor &Format, CHAR16 First) {
  const CHAR16 partner = First == u'\r' ? u'\n' : u'\r';
  // Only the opposite character is consumed, so "\n\n" stays two breaks while "\n\r" is one.
  if (PeekFormatCharacter(Format) == partner) {
    NextFormatCharacter(Format);
    return u'\n';
  }
  return First == u'\r' ? u'\r' : u'\n';
}

UINT64 TakeArgument(ArgumentCursor &Arguments) {
  // Next stays put once the slots run out, so each further call gives 0 too.
  if (Arguments.Slots == nullptr || Arguments.Next >= Arguments.Count) return 0;
  return Arguments.Slots[Arguments.Next++];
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
        // Reached only by a leading zero: "%08x" sets the flag and then reads width 8, while in
        // "%10d" the digit loop below takes the 0.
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
        // Peeking leaves the first non-digit for the next turn of the outer loop: "12d" gives 1,
        // then 1 * 10 + 2 = 12, and "d" is still unread.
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
