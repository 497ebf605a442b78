// The print engine's main loop: plain characters and line breaks are copied, each "%"
// hands over to the directive parser and the converters.
#include "support/print-convert.h"
#include "support/print-scan.h"

UINTN FormatCore(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, PrintArguments Arguments) {
  if (BufferSize != 0 && (Buffer == nullptr || Format == nullptr)) return 0;
  if (BufferSize > PRINT_MAX_CHARACTERS) return 0;
  const UINTN formatBytes = (Flags & PRINT_WIDE_FORMAT) != 0 ? 2 : 1;
  // The whole format is measured before anything is written: one too long is refused
  // without touching the buffer. The same pass finds where its first plain run ends.
  FormatExtent extent = {0, 0};
  if (Format != nullptr) {
    extent = ScanFormatExtent(static_cast<const UINT8 *>(Format), formatBytes, PRINT_MAX_CHARACTERS + 1);
    if (extent.Length > PRINT_MAX_CHARACTERS) return 0;
  }
  if (BufferSize == 0) return 0;

  const UINTN outputBytes = (Flags & PRINT_WIDE_OUTPUT) != 0 ? 2 : 1;
  auto *start = static_cast<UINT8 *>(Buffer);
  // The last character of the buffer is kept back for the terminator.
  PrintWriter writer = {start, start + (BufferSize - 1) * outputBytes, outputBytes};
  FormatCursor format = {static_cast<const UINT8 *>(Format), formatBytes};
  const UINT8 *formatEnd = format.Position + extent.Length * formatBytes;
  ArgumentCursor arguments = {Arguments.Slots, Arguments.Count, 0};

  UINTN plain = extent.Special;
#if defined(VESK_PRINT_FAST_PATHS)
  if (plain == extent.Length) {
    // No directive and no line break: the format is its own output.
    WriterPutText(writer, format.Position, plain, formatBytes);
    writer.Position[0] = 0;
    if (outputBytes == 2) writer.Position[1] = 0;
    return WriterCount(writer, start);
  }
#endif
  for (;;) {
    // A run of plain characters is copied in one go.
    if (plain != 0) {
      WriterPutText(writer, format.Position, plain, formatBytes);
      format.Position += plain * formatBytes;
    }
    if (writer.Position >= writer.End) break;
    const CHAR16 character = NextFormatCharacter(format);
    if (character == 0) break;
    if (character == u'%') {
#if defined(VESK_PRINT_FAST_PATHS)
      // A conversion letter straight after the "%" (no flags, width or precision, and
      // not "L" or "l") is the whole directive: most directives are just that.
      const CHAR16 next = PeekFormatCharacter(format);
      PrintDirective directive;
      if ((CHAR16)((next | 0x20) - u'a') < 26 && (next | 0x20) != u'l') {
        directive = DefaultDirective();
        directive.Conversion = NextFormatCharacter(format);
      } else {
        directive = ParseDirective(format, arguments);
      }
#else
      const PrintDirective directive = ParseDirective(format, arguments);
#endif
      RenderDirective(writer, directive, arguments);
    } else {
      WriterFill(writer, 1, u'\r');
      if (TakeLineBreak(format, character) == u'\n') WriterFill(writer, 1, u'\n');
    }
    // A format that ends with a directive needs no further scan.
    if (writer.Position >= writer.End || format.Position >= formatEnd) break;
    plain = PlainRunLength(format.Position, formatBytes, (UINTN)(formatEnd - format.Position) / formatBytes);
  }

  // The room kept back at the start always holds the terminator.
  writer.Position[0] = 0;
  if (outputBytes == 2) writer.Position[1] = 0;
  return WriterCount(writer, start);
}
