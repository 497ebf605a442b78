// Scans of the print engine over 1- or 2-byte characters: how far a text runs before
// its NUL, and how far a format runs before its next "%", carriage return or line feed.
// These loops carry the engine's time on long texts and formats. The host build scans
// 16 bytes at a step with SSE2 (ASCII formats 32 bytes a step with AVX2, where the
// processor has it); firmware objects, built with general-purpose registers only, scan
// eight bytes at a step in those. All give the results of a character loop.
#pragma once

#include "uefi/base.h"

// Host builds take the engine's fast paths: the SSE2 scans, short copies without a call
// and the shortcut for a bare conversion letter. Firmware objects (general-purpose
// registers only, built for size) and the portable test build take the compact forms,
// the word scans among them, which give the same results.
#if !defined(VESK_FIRMWARE) && !defined(VESK_PRINT_PORTABLE)
#define VESK_PRINT_FAST_PATHS 1
#endif

// Characters of Text before its NUL, at most Limit. A UCS-2 text ends only at a NUL
// character, never at a zero low byte; it may sit at any alignment.
UINTN ScanTextLength(const UINT8 *Text, UINTN BytesPerCharacter, UINTN Limit);

// Where a format stands before the engine writes anything: Special is the number of
// plain characters before the first "%", carriage return, line feed or NUL, and Length
// the number of characters before the NUL. Both are at most Limit; a Length of Limit
// means no NUL came within Limit characters (Special is then meaningless).
struct FormatExtent {
  UINTN Special;
  UINTN Length;
};
FormatExtent ScanFormatExtent(const UINT8 *Format, UINTN BytesPerCharacter, UINTN Limit);

// Plain characters at Format before the first "%", carriage return or line feed, at
// most Count (the caller knows the format holds Count more characters before its NUL).
UINTN PlainRunLength(const UINT8 *Format, UINTN BytesPerCharacter, UINTN Count);

#if !defined(VESK_PRINT_FAST_PATHS)
// Copies the characters of Text before its NUL (each BytesPerCharacter, 1 or 2, bytes)
// to Out, at most RoomBytes bytes of them (a whole number of characters), finding the
// NUL as it copies. Writes nothing past the bytes it copies; returns their number.
UINTN CopyText(UINT8 *Out, UINTN RoomBytes, const UINT8 *Text, UINTN BytesPerCharacter);
#endif

#if defined(VESK_PRINT_FAST_PATHS)
// Whether the host form may take its AVX2 scans on a processor that has AVX2 (it may
// unless told otherwise): the scan tests check the SSE2 scans on such processors too.
void AllowPrintScanAvx2(bool Allowed);
#endif
