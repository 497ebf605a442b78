#include "support/print-writer.h"

#include "support/memory.h"
#include "support/print-scan.h"
#include "support/print.h"

UINT8 *FillChars(UINT8 *Position, UINT8 *End, INTN Count, CHAR16 Character, UINTN BytesPerCharacter) {
  const UINTN step = BytesPerCharacter == 2 ? 2 : 1;
  if (Count <= 0 || Position >= End) return Position;
  // Only what fits is written, so a huge count (a width taken from an argument) costs
  // nothing once the buffer is full.
  const UINTN room = (UINTN)(End - Position) / step;
  const UINTN count = (UINTN)Count < room ? (UINTN)Count : room;
  const UINT8 low = (UINT8)(Character & 0xFF);
  if (step == 1) {
    __builtin_memset(Position, low, count);
    return Position + count;
  }
#if !defined(VESK_PRINT_FAST_PATHS)
  // Runs of padding go by words in the firmware form.
  if (count >= 4) {
    MemoryFill16(Position, count, Character);
    return Position + count * 2;
  }
#endif
  const UINT8 high = (UINT8)(Character >> 8);
  for (UINTN index = 0; index < count; ++index, Position += 2) {
    Position[0] = low;
    Position[1] = high;
  }
  return Position;
}

namespace {

// Count bytes from Source to Destination. Most copies are a few characters (a name, a
// number, the text between two directives): with the fast paths those take two
// overlapping moves instead of a call into the C library. Firmware objects keep the
// call, which costs less code.
inline void CopyBytes(UINT8 *Destination, const UINT8 *Source, UINTN Count) {
#if !defined(VESK_PRINT_FAST_PATHS)
  __builtin_memcpy(Destination, Source, Count);
#else
  if (Count > 16) {
    __builtin_memcpy(Destination, Source, Count);
  } else if (Count >= 8) {
    UINT64 head, tail;
    __builtin_memcpy(&head, Source, 8);
    __builtin_memcpy(&tail, Source + Count - 8, 8);
    __builtin_memcpy(Destination, &head, 8);
    __builtin_memcpy(Destination + Count - 8, &tail, 8);
  } else if (Count >= 4) {
    UINT32 head, tail;
    __builtin_memcpy(&head, Source, 4);
    __builtin_memcpy(&tail, Source + Count - 4, 4);
    __builtin_memcpy(Destination, &head, 4);
    __builtin_memcpy(Destination + Count - 4, &tail, 4);
  } else {
    for (UINTN index = 0; index < Count; ++index) Destination[index] = Source[index];
  }
#endif
}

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
      __builtin_memcpy(out, bytes, Count * 2);
      out += Count * 2;
    } else {
      for (UINTN index = 0; index < Count; ++index, out += 2) StoreLe16(out, bytes[index]);
    }
  } else if (wideText) {
    for (UINTN index = 0; index < Count; ++index) *out++ = bytes[index * 2];
  } else {
    CopyBytes(out, bytes, Count);
    out += Count;
  }
  Writer.Position = out;
}

UINTN TextLength(const VOID *Text, UINTN BytesPerTextCharacter, BOOLEAN Limited, UINT64 Limit) {
  const UINTN limit = Limited && Limit < (UINT64) ~(UINTN)0 ? (UINTN)Limit : ~(UINTN)0;
  return ScanTextLength(static_cast<const UINT8 *>(Text), BytesPerTextCharacter, limit);
}
