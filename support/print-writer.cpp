#include "support/print-writer.h"

#include "support/memory.h"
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

namespace {


void Store16(UINT8 *Bytes, CHAR16 Value) { __builtin_memcpy(Bytes, &Value, sizeof Value); }

// Characters that still fit between the position and the end.
UINTN Room(const PrintWriter &Writer) {
  if (Writer.Position >= Writer.End) return 0;
  return (UINTN)(Writer.End - Writer.Position) / (Writer.BytesPerCharacter == 2 ? 2 : 1);
}

}  // namespace

void WriterFill(PrintWriter &Writer, INTN Count, CHAR16 Character) {
  Writer.Position = FillChars(Writer.Position, Writer.End, Count, Character, Writer.BytesPerCharacter);
}

void WriterPutText(PrintWriter &Writer, const VOID *Text, UINTN Count, UINTN BytesPerTextCharacter) {
  const auto *bytes = static_cast<const UINT8 *>(Text);
  const UINTN room = Room(Writer);
  if (Count > room) Count = room;
  UINT8 *out = Writer.Position;
  const bool wideText = BytesPerTextCharacter == 2;
  if (Writer.BytesPerCharacter == 2) {
    if (wideText) {
      for (UINTN index = 0; index < Count; ++index, out += 2) Store16(out, LoadLe16(bytes + index * 2));
    } else {
      for (UINTN index = 0; index < Count; ++index, out += 2) Store16(out, bytes[index]);
    }
  } else if (wideText) {
    for (UINTN index = 0; index < Count; ++index) *out++ = bytes[index * 2];
  } else {
    for (UINTN index = 0; index < Count; ++index) *out++ = bytes[index];
  }
  Writer.Position = out;
}

UINTN TextLength(const VOID *Text, UINTN BytesPerTextCharacter, BOOLEAN Limited, UINT64 Limit) {
  const auto *bytes = static_cast<const UINT8 *>(Text);
  const UINT64 limit = Limited ? Limit : ~(UINT64)0;
  UINTN count = 0;
  if (BytesPerTextCharacter == 2) {
    while (count < limit && LoadLe16(bytes + count * 2) != 0) ++count;
  } else {
    while (count < limit && bytes[count] != 0) ++count;
  }
  return count;
}
