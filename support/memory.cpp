#include "support/memory.h"

#include "support/platform-binding.h"

namespace {

// Eight- and two-byte accesses at any address. The accesses alias whatever type the
// caller's bytes have, and x86-64 needs no alignment for them.
typedef UINT64 __attribute__((may_alias, aligned(1))) UnalignedU64;
typedef UINT16 __attribute__((may_alias, aligned(1))) UnalignedU16;

UINTN AddressOf(const VOID *Pointer) { return reinterpret_cast<UINTN>(Pointer); }

// Whether writing Capacity units at Destination could touch the Length + 1 units of the
// source (Length characters and the 0). Units are Unit bytes wide.
bool StringRangesOverlap(const VOID *Destination, UINTN Capacity, const VOID *Source, UINTN Length, UINTN Unit) {
  const UINTN D = AddressOf(Destination);
  const UINTN S = AddressOf(Source);
  if (D >= S) return D < S + (Length + 1) * Unit;
  return S < D + Capacity * Unit;
}

// The unit at Index of a string of Unit-byte units (1 or 2).
UINTN UnitAt(const VOID *String, UINTN Index, UINTN Unit) {
  return Unit == 1 ? static_cast<const UINT8 *>(String)[Index] : static_cast<const CHAR16 *>(String)[Index];
}

// As WideStringLengthBounded, in Unit-byte units.
UINTN BoundedLength(const VOID *String, UINTN Maximum, UINTN Unit) {
  if (String == nullptr) return 0;
  UINTN Length = 0;
  while (Length < Maximum && UnitAt(String, Length, Unit) != 0) ++Length;
  return Length;
}

// The bounded copy (Append false) and append of both widths, with the checks in the order
// the header gives. A copy is an append after an empty destination.
EFI_STATUS PutBoundedString(VOID *Destination, UINTN Capacity, const VOID *Source, UINTN Unit, bool Append) {
  if (Capacity == 0 || Capacity > WIDE_STRING_MAX) return EFI_INVALID_PARAMETER;
  if (Destination == nullptr || Source == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN DestinationLength = Append ? BoundedLength(Destination, Capacity, Unit) : 0;
  const UINTN Room = Capacity - DestinationLength;
  if (Room == 0) return EFI_BAD_BUFFER_SIZE;
  const UINTN Length = BoundedLength(Source, Room, Unit);
  if (Length >= Room) return EFI_BUFFER_TOO_SMALL;
  if (StringRangesOverlap(Destination, Capacity, Source, Length, Unit)) return EFI_ACCESS_DENIED;
  auto *End = static_cast<UINT8 *>(Destination) + DestinationLength * Unit;
  const auto *From = static_cast<const UINT8 *>(Source);
  for (UINTN Index = 0; Index < Length * Unit; ++Index) End[Index] = From[Index];
  for (UINTN Index = 0; Index < Unit; ++Index) End[Length * Unit + Index] = 0;
  return EFI_SUCCESS;
}

}  // namespace

VOID *PoolAllocate(UINTN Size) {
  VOID *Block = nullptr;
  if (EFI_ERROR(PlatformBinding.BootServices->AllocatePool(EfiBootServicesData, Size, &Block))) {
    return nullptr;
  }
  return Block;
}

VOID *PoolAllocateZeroed(UINTN Size) {
  VOID *Block = PoolAllocate(Size);
  if (Block != nullptr && Size != 0) MemoryZero(Block, Size);
  return Block;
}

VOID *PoolAllocateCopy(UINTN Size, const VOID *Source) {
  VOID *Block = PoolAllocate(Size);
  if (Block != nullptr) MemoryCopy(Block, Source, Size);
  return Block;
}

VOID *PoolReallocate(UINTN OldSize, UINTN NewSize, VOID *OldBlock) {
  VOID *Block = PoolAllocateZeroed(NewSize);
  if (Block != nullptr && OldBlock != nullptr) {
    MemoryCopy(Block, OldBlock, OldSize < NewSize ? OldSize : NewSize);
    PoolFree(OldBlock);
  }
  return Block;
}

__attribute__((noinline)) VOID PoolFree(VOID *Block) {
  if (Block != nullptr) PlatformBinding.BootServices->FreePool(Block);
}

namespace {

UINT64 LoadWord(const UINT8 *At) { return *reinterpret_cast<const UnalignedU64 *>(At); }
void StoreWord(UINT8 *At, UINT64 Word) { *reinterpret_cast<UnalignedU64 *>(At) = Word; }

}  // namespace

VOID *MemoryCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length == 0 || Destination == Source) return Destination;
  auto *D = static_cast<UINT8 *>(Destination);
  const auto *S = static_cast<const UINT8 *>(Source);
  // Short copies load everything before they store anything, so any overlap is safe:
  // two words, two halves or three bytes that may coincide.
  if (Length < 16) {
    if (Length >= 8) {
      const UINT64 First = LoadWord(S);
      const UINT64 Last = LoadWord(S + Length - 8);
      StoreWord(D, First);
      StoreWord(D + Length - 8, Last);
    } else if (Length >= 4) {
      const UINT32 First = LoadLe32(S);
      const UINT32 Last = LoadLe32(S + Length - 4);
      StoreLe32(D, First);
      StoreLe32(D + Length - 4, Last);
    } else {
      const UINT8 First = S[0];
      const UINT8 Middle = S[Length / 2];
      const UINT8 Last = S[Length - 1];
      D[0] = First;
      D[Length / 2] = Middle;
      D[Length - 1] = Last;
    }
    return Destination;
  }
  // The destination starts inside the source: backwards, so that no source byte is
  // overwritten before it has been read.
  const bool Backwards = AddressOf(S) < AddressOf(D) && AddressOf(D) - AddressOf(S) < Length;
  // Eight-byte words, the last one (first one, backwards) overlapping the word before
  // it. That word is read before anything is stored, and every other word is read
  // before the store that could overwrite it, so overlapping ranges copy correctly.
  if (!Backwards) {
    const UINT64 Last = LoadWord(S + Length - 8);
    for (UINTN At = 0; At + 8 < Length; At += 8) StoreWord(D + At, LoadWord(S + At));
    StoreWord(D + Length - 8, Last);
  } else {
    const UINT64 First = LoadWord(S);
    for (UINTN At = Length; At > 8;) {
      At -= 8;
      StoreWord(D + At, LoadWord(S + At));
    }
    StoreWord(D, First);
  }
  return Destination;
}

namespace {

// Length bytes at Buffer from a pattern that repeats every two bytes: byte i is byte
// (i % 8) of Pattern. Eight bytes a store, the last one overlapping the one before it
// (at an even distance, so the pattern stays in step).
VOID *FillPattern(VOID *Buffer, UINTN Length, UINT64 Pattern) {
  auto *B = static_cast<UINT8 *>(Buffer);
  if (Length < 8) {
    for (UINTN Index = 0; Index < Length; ++Index) B[Index] = (UINT8)(Pattern >> ((Index & 1) * 8));
    return Buffer;
  }
  for (UINTN At = 0; At + 8 < Length; At += 8) StoreWord(B + At, Pattern);
  StoreWord(B + Length - 8, Pattern);
  return Buffer;
}

}  // namespace

VOID *MemorySet(VOID *Buffer, UINTN Length, UINT8 Value) {
  return FillPattern(Buffer, Length, 0x0101010101010101ull * Value);
}

VOID *MemoryZero(VOID *Buffer, UINTN Length) { return MemorySet(Buffer, Length, 0); }

VOID *MemoryFill16(VOID *Buffer, UINTN Count, UINT16 Value) {
  return FillPattern(Buffer, Count * 2, 0x0001000100010001ull * Value);
}

INTN MemoryCompare(const VOID *First, const VOID *Second, UINTN Length) {
  if (Length == 0 || First == Second) return 0;
  const auto *A = static_cast<const UINT8 *>(First);
  const auto *B = static_cast<const UINT8 *>(Second);
  // Equal words are skipped eight bytes at a time; the first unequal word is then
  // compared byte by byte, so the result is that of a plain byte walk.
  while (Length >= 8 && *reinterpret_cast<const UnalignedU64 *>(A) == *reinterpret_cast<const UnalignedU64 *>(B)) {
    A += 8;
    B += 8;
    Length -= 8;
  }
  for (; Length != 0; --Length, ++A, ++B) {
    if (*A != *B) return static_cast<INTN>(*A) - static_cast<INTN>(*B);
  }
  return 0;
}

BOOLEAN GuidEquals(const EFI_GUID *First, const EFI_GUID *Second) {
  const auto *A = reinterpret_cast<const UnalignedU64 *>(First);
  const auto *B = reinterpret_cast<const UnalignedU64 *>(Second);
  return A[0] == B[0] && A[1] == B[1];
}

UINTN WideStringLength(const CHAR16 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) ++Length;
  return Length;
}

UINTN WideStringLengthBounded(const CHAR16 *String, UINTN Maximum) {
  if (String == nullptr || Maximum == 0) return 0;
  UINTN Length = 0;
  while (Length < Maximum && String[Length] != 0) ++Length;
  return Length;
}

EFI_STATUS WideStringCopy(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source) {
  return PutBoundedString(Destination, Capacity, Source, sizeof(CHAR16), false);
}

EFI_STATUS WideStringAppend(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source) {
  return PutBoundedString(Destination, Capacity, Source, sizeof(CHAR16), true);
}

const CHAR16 *WideStringFind(const CHAR16 *String, const CHAR16 *Searched) {
  if (*Searched == 0) return String;
  for (; *String != 0; ++String) {
    const CHAR16 *T = String;
    const CHAR16 *P = Searched;
    while (*T != 0 && *T == *P) {
      ++T;
      ++P;
    }
    if (*P == 0) return String;
    // The rest of the string is shorter than the searched one: no later start can match.
    if (*T == 0) return nullptr;
  }
  return nullptr;
}

INTN WideStringCompareBounded(const CHAR16 *First, const CHAR16 *Second, UINTN Count) {
  if (Count == 0) return 0;
  while (*First != 0 && *Second != 0 && *First == *Second && Count > 1) {
    ++First;
    ++Second;
    --Count;
  }
  return static_cast<INTN>(static_cast<UINT16>(*First)) - static_cast<INTN>(static_cast<UINT16>(*Second));
}

UINTN AsciiStringLengthBounded(const CHAR8 *String, UINTN Maximum) {
  if (String == nullptr || Maximum == 0) return 0;
  UINTN Length = 0;
  while (Length < Maximum && String[Length] != 0) ++Length;
  return Length;
}

EFI_STATUS AsciiStringAppend(CHAR8 *Destination, UINTN Capacity, const CHAR8 *Source) {
  return PutBoundedString(Destination, Capacity, Source, 1, true);
}

UINTN AsciiStringSize(const CHAR8 *String) {
  UINTN Size = 1;
  while (*String++ != 0) ++Size;
  return Size;
}

INTN AsciiStringCompareBounded(const CHAR8 *First, const CHAR8 *Second, UINTN Count) {
  if (Count == 0) return 0;
  while (*First != 0 && *Second != 0 && *First == *Second && Count > 1) {
    ++First;
    ++Second;
    --Count;
  }
  return static_cast<INTN>(static_cast<INT8>(*First)) - static_cast<INTN>(static_cast<INT8>(*Second));
}
