// Digits: the reversed digit string of the print engine and the fixed-width value text
// of configuration strings and decimal labels.
#include "support/print.h"

CHAR8 *ReverseDigits(CHAR8 *Scratch, UINT64 Value, UINTN Radix) {
  *Scratch = 0;
  // One loop per radix, so each step divides by a constant (a multiply and a shift),
  // never by a number known only at run time.
  if (Radix == 16) {
    do {
      *++Scratch = DIGIT_TABLE[Value & 0xF];
      Value >>= 4;
    } while (Value != 0);
  } else {
    do {
      *++Scratch = DIGIT_TABLE[Value % 10];
      Value /= 10;
    } while (Value != 0);
  }
  return Scratch;
}

EFI_STATUS ValueToWideText(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, UINT64 Value, UINTN Width) {
  if (Buffer == nullptr || BufferSize >= (PRINT_MAX_CHARACTERS + 1) * 2) return EFI_INVALID_PARAMETER;
  const bool hex = (Flags & PRINT_HEX) != 0;
  CHAR8 scratch[PRINT_SCRATCH_SIZE];
  const CHAR8 *digit = ReverseDigits(scratch, Value, hex ? 16 : 10);
  const UINTN digits = (UINTN)(digit - scratch);
  if (!hex && Width > digits) Width = digits;
  // Any width this large cannot fit a buffer that passed the check above; testing it
  // first keeps (Width + 1) * 2 from wrapping round to a small number.
  if (Width > PRINT_MAX_CHARACTERS || BufferSize < (Width + 1) * 2) return EFI_BUFFER_TOO_SMALL;

  CHAR16 *out = Buffer;
  UINTN written = 0;
  if (hex) {
    for (; written + digits < Width; ++written) *out++ = u'0';
  }
  for (; written < Width && digit > scratch; ++written, --digit) *out++ = (CHAR16)(UINT8)*digit;
  *out = 0;
  return EFI_SUCCESS;
}
