// Formatted print engine shared by the form drivers: labels, titles and the numbers
// of configuration strings are all rendered here.
//
// The directive language looks like C's but is not C's: "s" is always a UCS-2 string
// and "a" an ASCII one, "x" prints upper-case digits, "g", "t" and "r" print a GUID, an
// EFI_TIME and a status name, and a line feed in the format becomes carriage return and
// line feed. Callers depend on each of these.
//
// Arguments travel as 64-bit slots. The entry forms below pack their arguments into a
// slot array together with its length, so a directive that finds no slot left reads 0
// instead of whatever lies past the caller's arguments.
//
// The engine keeps no state between calls and never allocates; it may run at any TPL.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

// Mode flags of FormatCore.
constexpr UINTN PRINT_WIDE_OUTPUT = 0x40;   // output characters are 2 bytes (UCS-2)
constexpr UINTN PRINT_WIDE_FORMAT = 0x100;  // format characters are 2 bytes (UCS-2)

// Flags of ValueToWideText: 0 (decimal) or PRINT_ZERO_PAD | PRINT_HEX.
constexpr UINTN PRINT_ZERO_PAD = 0x20;
constexpr UINTN PRINT_HEX = 0x80;

// Largest buffer (in characters) and longest format the engine accepts.
constexpr UINTN PRINT_MAX_CHARACTERS = 1000000;

// Scratch room for one rendered number, GUID, time or unnamed status.
constexpr UINTN PRINT_SCRATCH_SIZE = 38;

inline constexpr CHAR8 DIGIT_TABLE[] = "0123456789ABCDEF";

// The status names, packed: one text of NUL-terminated names, and for each table entry
// the offset of its name in the text. An entry reads as its name (a const CHAR8 *), so
// WarningNames[n] and ErrorNames[n] are the names themselves.
inline constexpr CHAR8 STATUS_NAME_TEXT[] =
    // The warnings, status values 0 to 7.
    "Success\0"
    "Warning Unknown Glyph\0"
    "Warning Delete Failure\0"
    "Warning Write Failure\0"
    "Warning Buffer Too Small\0"
    "Warning Stale Data\0"
    "Warning File System\0"
    "Warning Reset Required\0"
    // The errors, numbers 1 to 35.
    "Load Error\0"
    "Invalid Parameter\0"
    "Unsupported\0"
    "Bad Buffer Size\0"
    "Buffer Too Small\0"
    "Not Ready\0"
    "Device Error\0"
    "Write Protected\0"
    "Out of Resources\0"
    "Volume Corrupt\0"
    "Volume Full\0"
    "No Media\0"
    "Media changed\0"
    "Not Found\0"
    "Access Denied\0"
    "No Response\0"
    "No mapping\0"
    "Time out\0"
    "Not started\0"
    "Already started\0"
    "Aborted\0"
    "ICMP Error\0"
    "TFTP Error\0"
    "Protocol Error\0"
    "Incompatible Version\0"
    "Security Violation\0"
    "CRC Error\0"
    "End of Media\0"
    "Reserved (29)\0"
    "Reserved (30)\0"
    "End of File\0"
    "Invalid Language\0"
    "Compromised Data\0"
    "IP Address Conflict\0"
    "HTTP Error";

constexpr UINTN WARNING_NAME_COUNT = 8;
constexpr UINTN ERROR_NAME_COUNT = 35;

struct StatusNameEntry {
  UINT16 Offset;  // of the name in STATUS_NAME_TEXT
  constexpr operator const CHAR8 *() const { return STATUS_NAME_TEXT + Offset; }
};

template <UINTN Count>
struct StatusNameTable {
  StatusNameEntry Entries[Count];
};

// The entries of Count names of STATUS_NAME_TEXT, the first of them the First-th name.
template <UINTN Count>
constexpr StatusNameTable<Count> IndexStatusNames(UINTN First) {
  StatusNameTable<Count> table = {};
  UINTN at = 0;
  for (UINTN name = 0; name < First + Count; ++name) {
    if (name >= First) table.Entries[name - First].Offset = (UINT16)at;
    while (STATUS_NAME_TEXT[at] != 0) ++at;
    ++at;
  }
  return table;
}

inline constexpr StatusNameTable<WARNING_NAME_COUNT> WARNING_NAME_TABLE = IndexStatusNames<WARNING_NAME_COUNT>(0);
inline constexpr StatusNameTable<ERROR_NAME_COUNT> ERROR_NAME_TABLE =
    IndexStatusNames<ERROR_NAME_COUNT>(WARNING_NAME_COUNT);
// The names in STATUS_NAME_TEXT: one per terminator.
constexpr UINTN CountStatusNames() {
  UINTN count = 0;
  for (UINTN at = 0; at < sizeof(STATUS_NAME_TEXT); ++at) count += STATUS_NAME_TEXT[at] == 0;
  return count;
}
// The text holds exactly the names of both tables (a shorter one does not compile above).
static_assert(CountStatusNames() == WARNING_NAME_COUNT + ERROR_NAME_COUNT);

// Indexed by the status value 0 to 7.
inline constexpr const StatusNameEntry (&WarningNames)[WARNING_NAME_COUNT] = WARNING_NAME_TABLE.Entries;
// Indexed by the error number minus 1 (the status with its top bit cleared, 1 to 35).
inline constexpr const StatusNameEntry (&ErrorNames)[ERROR_NAME_COUNT] = ERROR_NAME_TABLE.Entries;

inline constexpr CHAR8 NULL_STRING_TEXT[] = "<null string>";
inline constexpr CHAR8 NULL_GUID_TEXT[] = "<null guid>";
inline constexpr CHAR8 NULL_TIME_TEXT[] = "<null time>";

// The tables are read in place by the engine.
static_assert(__builtin_memcmp(DIGIT_TABLE, "0123456789ABCDEF", sizeof DIGIT_TABLE) == 0);
static_assert(sizeof(WarningNames) / sizeof(WarningNames[0]) == 8 && sizeof(ErrorNames) / sizeof(ErrorNames[0]) == 35);
static_assert(__builtin_memcmp(NULL_STRING_TEXT, "<null string>", sizeof NULL_STRING_TEXT) == 0);
static_assert(__builtin_memcmp(NULL_GUID_TEXT, "<null guid>", sizeof NULL_GUID_TEXT) == 0);
static_assert(__builtin_memcmp(NULL_TIME_TEXT, "<null time>", sizeof NULL_TIME_TEXT) == 0);

inline constexpr CHAR8 LINE_BREAK_CR_TEXT[] = "\r";
inline constexpr CHAR8 LINE_BREAK_CRLF_TEXT[] = "\r\n";

// The argument slots of one call, consumed left to right.
struct PrintArguments {
  const UINT64 *Slots;
  UINTN Count;
};

// Renders Format into Buffer.
//   BufferSize counts output characters (1 or 2 bytes each, as PRINT_WIDE_OUTPUT says);
//   the last one is kept for the terminator. Flags holds the mode flags.
// Returns the characters written before the terminator. Returns 0 and writes nothing at
// all (not even a terminator) when BufferSize is 0 or above PRINT_MAX_CHARACTERS, when
// Buffer or Format is null, or when Format has no NUL within PRINT_MAX_CHARACTERS + 1
// characters. Output that does not fit is cut and still terminated.
UINTN FormatCore(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, PrintArguments Arguments);

// Writes Character Count times from Position, 1 or 2 bytes each (2: low byte first),
// never at or past End; a Count of 0 or less writes nothing. Returns the position after
// the last character written.
UINT8 *FillChars(UINT8 *Position, UINT8 *End, INTN Count, CHAR16 Character, UINTN BytesPerCharacter);

// Stores a NUL at Scratch[0], then the digits of Value in Radix (16, otherwise 10) from
// least to most significant. Returns the last digit written: reading backwards from it
// to the NUL gives the number. Scratch needs room for 21 characters.
CHAR8 *ReverseDigits(CHAR8 *Scratch, UINT64 Value, UINTN Radix);

// Value as UCS-2 text at Buffer (BufferSize in bytes). Flags 0: decimal, Width is only an
// upper bound (no padding; a longer number keeps its leading digits). PRINT_ZERO_PAD |
// PRINT_HEX: upper-case hex zero-padded to exactly Width characters (a longer number
// keeps its leading digits). EFI_INVALID_PARAMETER for a null buffer or a size of
// 2,000,002 bytes or more, EFI_BUFFER_TOO_SMALL when the text and its NUL do not fit;
// nothing is written in either case.
EFI_STATUS ValueToWideText(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, UINT64 Value, UINTN Width);

// One argument as a slot: integers and enumerations keep their value (signed ones
// sign-extended), pointers their address.
template <typename T>
requires(__is_integral(T) || __is_enum(T)) constexpr UINT64 PrintSlot(T Value) { return (UINT64)Value; }
template <typename T>
UINT64 PrintSlot(T *Pointer) {
  return (UINT64)(UINTN)Pointer;
}
constexpr UINT64 PrintSlot(decltype(nullptr)) { return 0; }

// UCS-2 format into a UCS-2 buffer of BufferSize bytes.
template <typename... Values>
UINTN FormatWide(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, Values... Arguments) {
  // One spare slot so that a call without arguments still has an array.
  const UINT64 Slots[sizeof...(Values) + 1] = {PrintSlot(Arguments)..., 0};
  return FormatCore(Buffer, BufferSize / 2, PRINT_WIDE_FORMAT | PRINT_WIDE_OUTPUT, Format,
                    PrintArguments{Slots, sizeof...(Values)});
}

// ASCII format into a UCS-2 buffer of BufferSize bytes.
template <typename... Values>
UINTN FormatWideFromAscii(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, Values... Arguments) {
  const UINT64 Slots[sizeof...(Values) + 1] = {PrintSlot(Arguments)..., 0};
  return FormatCore(Buffer, BufferSize / 2, PRINT_WIDE_OUTPUT, Format, PrintArguments{Slots, sizeof...(Values)});
}

// ASCII format into an ASCII buffer of BufferSize characters.
template <typename... Values>
UINTN FormatAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, Values... Arguments) {
  const UINT64 Slots[sizeof...(Values) + 1] = {PrintSlot(Arguments)..., 0};
  return FormatCore(Buffer, BufferSize, 0, Format, PrintArguments{Slots, sizeof...(Values)});
}
