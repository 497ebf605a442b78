// The print engine's main loop: plain characters and line breaks are copied, each "%"
// hands over to the directive parser and the converters.
#include "support/memory.h"
#include "support/print-convert.h"

namespace {

// True when the format's NUL lies within the first PRINT_MAX_CHARACTERS + 1 characters.
bool FormatWithinLimit(const VOID *Format, UINTN BytesPerCharacter) {
  const UINTN length = BytesPerCharacter == 2
                           ? WideStringLengthBounded(static_cast<const CHAR16 *>(Format), PRINT_MAX_CHARACTERS + 1)
                           : AsciiStringLengthBounded(static_cast<const CHAR8 *>(Format), PRINT_MAX_CHARACTERS + 1);
  return length <= PRINT_MAX_CHARACTERS;
}

// Characters copied to the output as they stand.
bool IsPlain(CHAR16 Character) {
  return Character != 0 && Character != u'%' && Character != u'\r' && Character != u'\n';
}

}  // namespace

UINTN FormatCore(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, PrintArguments Arguments) {
  if (BufferSize != 0 && (Buffer == nullptr || Format == nullptr)) return 0;
  if (BufferSize > PRINT_MAX_CHARACTERS) return 0;
  const UINTN formatBytes = (Flags & PRINT_WIDE_FORMAT) != 0 ? 2 : 1;
  if (Format != nullptr && !FormatWithinLimit(Format, formatBytes)) return 0;
  if (BufferSize == 0) return 0;

  const UINTN outputBytes = (Flags & PRINT_WIDE_OUTPUT) != 0 ? 2 : 1;
  auto *start = static_cast<UINT8 *>(Buffer);
  // The last character of the buffer is kept back for the terminator.
  PrintWriter writer = {start, start + (BufferSize - 1) * outputBytes, outputBytes};
  FormatCursor format = {static_cast<const UINT8 *>(Format), formatBytes};
  ArgumentCursor arguments = {Arguments.Slots, Arguments.Count, 0};

  while (writer.Position < writer.End) {
    // A run of plain characters is copied in one go.
    const UINT8 *run = format.Position;
    UINTN runLength = 0;
    while (IsPlain(PeekFormatCharacter(format))) {
      NextFormatCharacter(format);
      ++runLength;
    }
    if (runLength != 0) {
      WriterPutText(writer, run, runLength, formatBytes);
      continue;
    }
    const CHAR16 character = NextFormatCharacter(format);
    if (character == 0) break;
    if (character == u'%') {
      const PrintDirective directive = ParseDirective(format, arguments);
      RenderDirective(writer, directive, arguments);
    } else if (character == u'\r' || character == u'\n') {
      WriterFill(writer, 1, u'\r');
      if (TakeLineBreak(format, character) == u'\n') WriterFill(writer, 1, u'\n');
    }
  }

  FillChars(writer.Position, writer.End + outputBytes, 1, 0, outputBytes);
  return WriterCount(writer, start);
}
