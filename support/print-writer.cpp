#include "support/print-writer.h"

#include "support/print.h"

UINT8 *FillChars(UINT8 *Position, UINT8 *End, INTN Count, CHAR16 Character, UINTN BytesPerCharacter) {
  const UINTN step = BytesPerCharacter == 2 ? 2 : 1;
  // The loop ends when the room does, so a huge count (a width taken from an argument)
  // costs nothing once the buffer is full.
  for (INTN index = 0; index < Count; ++index) {
    if (Position >= End || (UINTN)(End - Position) < step) break;
    Position[0] = (UINT8)(Character & 0xFF);
    if (step == 2) Position[1] = (UINT8)(Character >> 8);
    Position += step;
  }
  return Position;
}

void WriterFill(PrintWriter &Writer, INTN Count, CHAR16 Character) {
  Writer.Position = FillChars(Writer.Position, Writer.End, Count, Character, Writer.BytesPerCharacter);
}

namespace {

CHAR16 TextCharacter(const UINT8 *Text, UINTN Index, UINTN BytesPerTextCharacter) {
  if (BytesPerTextCharacter == 2) {
    return (CHAR16)(Text[Index * 2] | (Text[Index * 2 + 1] << 8));
  }
  return Text[Index];
}

}  // namespace

void WriterPutText(PrintWriter &Writer, const VOID *Text, UINTN Count, UINTN BytesPerTextCharacter) {
  const auto *bytes = static_cast<const UINT8 *>(Text);
  for (UINTN index = 0; index < Count && Writer.Position < Writer.End; ++index) {
    WriterFill(Writer, 1, TextCharacter(bytes, index, BytesPerTextCharacter));
  }
}

UINTN TextLength(const VOID *Text, UINTN BytesPerTextCharacter, BOOLEAN Limited, UINT64 Limit) {
  const auto *bytes = static_cast<const UINT8 *>(Text);
  UINTN count = 0;
  while ((!Limited || count < Limit) && TextCharacter(bytes, count, BytesPerTextCharacter) != 0) ++count;
  return count;
}
