// Converters of the print engine: each renders one parsed directive through the
// bounded writer. They take hand-built directive records as well as parsed ones.
#pragma once

#include "support/print-directive.h"
#include "support/print-writer.h"

// A directive's rendering; takes the argument slots the conversion needs.
void RenderDirective(PrintWriter &Writer, const PrintDirective &Directive, ArgumentCursor &Arguments);

// Conversions "d", "u", "x", "X" and "p" of the slot value: sign and blank prefixes,
// zero padding, decimal commas, width and precision.
void RenderNumber(PrintWriter &Writer, const PrintDirective &Directive, UINT64 Slot);

// Text of 1- or 2-byte characters with the padding rules of strings and characters:
// the text is cut at the precision when one was given, and a precision longer than the
// text pads blanks in front of it.
void RenderText(PrintWriter &Writer, const PrintDirective &Directive, const VOID *Text, UINTN BytesPerTextCharacter);

// RenderText of a text of Length characters (before the precision cut), for a caller
// that already knows it.
void RenderCountedText(PrintWriter &Writer, const PrintDirective &Directive, const VOID *Text, UINTN Length,
                       UINTN BytesPerTextCharacter);

// The name of a status from WarningNames or ErrorNames, or null for a status without one.
const CHAR8 *StatusName(EFI_STATUS Status);
