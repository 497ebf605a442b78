// Pool memory, byte operations and NUL-terminated strings.
//
// Pool blocks come from the boot services recorded in PlatformBinding, type
// EfiBootServicesData. A block returned here belongs to the caller, who gives it back with
// PoolFree; nothing here keeps a reference to it.
//
// Wide strings are UCS-2 (CHAR16) and counted in characters; ASCII strings are counted in
// bytes. The operations that write into a caller's buffer take its capacity and refuse, in
// a fixed order of checks, and never touch the destination when they refuse:
//   EFI_INVALID_PARAMETER  capacity 0 or above WIDE_STRING_MAX, or a null pointer
//   EFI_BAD_BUFFER_SIZE    (append) the destination holds no 0 within its capacity
//   EFI_BUFFER_TOO_SMALL   the source and its 0 do not fit
//   EFI_ACCESS_DENIED      source and destination overlap
// The remaining operations do not validate their arguments.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

// The largest capacity, in characters for wide strings and in bytes for ASCII strings,
// that the bounded copy and append operations accept.
#define WIDE_STRING_MAX ((UINTN)1000000)

// A new block of Size bytes with undefined contents, or null when the pool refuses.
VOID *PoolAllocate(UINTN Size);
// As PoolAllocate, with every byte 0.
VOID *PoolAllocateZeroed(UINTN Size);
// A new block holding a copy of Size bytes at Source, or null.
VOID *PoolAllocateCopy(UINTN Size, const VOID *Source);
// A new zeroed block of NewSize bytes holding the first min(OldSize, NewSize) bytes of
// OldBlock (which may be null); OldBlock is freed. On failure: null, and OldBlock is still
// valid and unchanged, still owned by the caller.
VOID *PoolReallocate(UINTN OldSize, UINTN NewSize, VOID *OldBlock);
// Returns a block to the pool. A null block is ignored.
VOID PoolFree(VOID *Block);

// Copies Length bytes; correct for overlapping ranges. Returns Destination.
VOID *MemoryCopy(VOID *Destination, const VOID *Source, UINTN Length);
// Stores Value into Length bytes. Returns Buffer.
VOID *MemorySet(VOID *Buffer, UINTN Length, UINT8 Value);
// Returns Buffer.
VOID *MemoryZero(VOID *Buffer, UINTN Length);
// Stores Value into Count consecutive 16-bit units (the buffer needs no alignment).
// Returns Buffer.
VOID *MemoryFill16(VOID *Buffer, UINTN Count, UINT16 Value);
// 0 when the Length bytes are equal; else First[i] − Second[i] at the first difference,
// the bytes taken unsigned. Reads nothing when Length is 0 or the pointers are equal.
INTN MemoryCompare(const VOID *First, const VOID *Second, UINTN Length);
BOOLEAN GuidEquals(const EFI_GUID *First, const EFI_GUID *Second);
inline BOOLEAN GuidEquals(const EFI_GUID &First, const EFI_GUID &Second) { return GuidEquals(&First, &Second); }

// Little-endian loads and stores at any address: records in packages, HOBs, images and
// databases need not be aligned.
// Each is one unaligned access on a little-endian machine (the copy below compiles to a
// single load or store); a big-endian host swaps the bytes.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define VESK_LE(Bits, Value) __builtin_bswap##Bits(Value)
#else
#define VESK_LE(Bits, Value) (Value)
#endif
inline UINT16 LoadLe16(const VOID *At) {
  UINT16 Value;
  __builtin_memcpy(&Value, At, sizeof Value);
  return VESK_LE(16, Value);
}
inline UINT32 LoadLe32(const VOID *At) {
  UINT32 Value;
  __builtin_memcpy(&Value, At, sizeof Value);
  return VESK_LE(32, Value);
}
inline UINT64 LoadLe64(const VOID *At) {
  UINT64 Value;
  __builtin_memcpy(&Value, At, sizeof Value);
  return VESK_LE(64, Value);
}
inline VOID StoreLe16(VOID *At, UINT16 Value) {
  Value = VESK_LE(16, Value);
  __builtin_memcpy(At, &Value, sizeof Value);
}
inline VOID StoreLe32(VOID *At, UINT32 Value) {
  Value = VESK_LE(32, Value);
  __builtin_memcpy(At, &Value, sizeof Value);
}
inline VOID StoreLe64(VOID *At, UINT64 Value) {
  Value = VESK_LE(64, Value);
  __builtin_memcpy(At, &Value, sizeof Value);
}
#undef VESK_LE

// Characters before the 0 unit; no upper bound.
UINTN WideStringLength(const CHAR16 *String);
// 0 when String is null or Maximum is 0; else the characters before the first 0 among the
// first Maximum units, or Maximum when there is none. Reads at most Maximum units.
UINTN WideStringLengthBounded(const CHAR16 *String, UINTN Maximum);
// Copies Source and its 0 into Destination, which holds Capacity characters.
EFI_STATUS WideStringCopy(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source);
// Appends Source and its 0 after the string in Destination (Capacity characters in all).
EFI_STATUS WideStringAppend(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source);
// The first occurrence of Searched inside String, or null; an empty Searched gives String.
const CHAR16 *WideStringFind(const CHAR16 *String, const CHAR16 *Searched);
inline CHAR16 *WideStringFind(CHAR16 *String, const CHAR16 *Searched) {
  return const_cast<CHAR16 *>(WideStringFind(static_cast<const CHAR16 *>(String), Searched));
}
// 0 when the first Count characters (or those up to a common 0) are equal; else the
// difference of the first unequal units as unsigned 16-bit values. Count 0 gives 0.
INTN WideStringCompareBounded(const CHAR16 *First, const CHAR16 *Second, UINTN Count);

// As WideStringLengthBounded, in bytes.
UINTN AsciiStringLengthBounded(const CHAR8 *String, UINTN Maximum);
// The byte-wise twin of WideStringAppend; Capacity in bytes.
EFI_STATUS AsciiStringAppend(CHAR8 *Destination, UINTN Capacity, const CHAR8 *Source);
// Bytes including the terminating 0.
UINTN AsciiStringSize(const CHAR8 *String);
// As WideStringCompareBounded, but the difference is of the characters taken as signed
// 8-bit values.
INTN AsciiStringCompareBounded(const CHAR8 *First, const CHAR8 *Second, UINTN Count);
