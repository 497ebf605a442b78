// Bounded output of the print engine: 1- or 2-byte characters between a position and
// an end that is never written.
#pragma once

#include "uefi/base.h"

struct PrintWriter {
  UINT8 *Position;          // next character goes here
  UINT8 *End;               // first byte that must not be written
  UINTN BytesPerCharacter;  // 1 (ASCII) or 2 (UCS-2)
};

// Character written Count times (0 or less: nothing), as far as it fits.
void WriterFill(PrintWriter &Writer, INTN Count, CHAR16 Character);

// Count characters of Text, each BytesPerTextCharacter (1 or 2, low byte first) wide,
// as far as they fit. UCS-2 text into ASCII output keeps only the low byte; ASCII text
// into UCS-2 output gets a zero high byte.
void WriterPutText(PrintWriter &Writer, const VOID *Text, UINTN Count, UINTN BytesPerTextCharacter);

// Characters of Text up to its NUL, but at most Limit when Limited is set. A UCS-2 text
// ends only at a NUL character, not at a zero low byte.
UINTN TextLength(const VOID *Text, UINTN BytesPerTextCharacter, BOOLEAN Limited, UINT64 Limit);

// Characters already written since Start.
inline UINTN WriterCount(const PrintWriter &Writer, const UINT8 *Start) {
  return (UINTN)(Writer.Position - Start) / Writer.BytesPerCharacter;
}
