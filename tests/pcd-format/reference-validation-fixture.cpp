// The validation the PCD format had before its checks were made linear in the image's
// bytes, kept only as the reference of the differential test (validation-differential-test.cpp):
// the same checks, in the same order, with the same reasons, made the slow way (every
// string walked once per use, the guarded ranges worked out several times).
//
// All arithmetic is 64-bit: offsets are 32 bits and counts 16, so no sum below overflows.
// Reads go through DatabaseView, which answers zero beyond the readable bytes: for a DXE
// image those are the zero-filled storage of the driver's copy, exactly what the driver
// will see there.
#include "tests/pcd-format/reference-validation-fixture.h"

namespace vesk::test::reference {

namespace {

struct DatabaseView {
  const UINT8 *Bytes;
  UINT64 Readable;  // bytes that come from Bytes; the rest of the storage reads as zero
  UINT64 Storage;   // PcdDatabaseStorageSize: every offset must stay below it
  DatabaseHeader Header;
  UINT32 PointerCount;
  BOOLEAN SkuListChecked;
  UINT64 SkuListSize;
  const PcdValidationScratch *Scratch;

  UINT8 Byte(UINT64 offset) const { return offset < Readable ? Bytes[offset] : 0; }
  // Little-endian, byte by byte: each byte past the readable ones reads as zero.
  UINT64 Load(UINT64 offset, UINT32 width) const {
    UINT64 value = 0;
    while (width-- != 0) value = value << 8 | Byte(offset + width);
    return value;
  }
  UINT16 Load16(UINT64 offset) const { return (UINT16)Load(offset, 2); }
  UINT32 Load32(UINT64 offset) const { return (UINT32)Load(offset, 4); }
  UINT64 Load64(UINT64 offset) const { return Load(offset, 8); }
  BOOLEAN Inside(UINT64 offset, UINT64 length) const { return offset <= Storage && length <= Storage - offset; }
};

struct TokenFacts {
  UINT32 Entry;
  UINT32 Kind;
  UINT32 Item;
  UINT64 ValueSize;  // the size code, or MaximumSize for a pointer token
};

EFI_STATUS Fail(PcdValidationResult *Result, PcdValidationCheck Check, UINT32 Index, UINT64 Offset) {
  Result->Check = Check;
  Result->Index = Index;
  Result->Offset = Offset;
  return EFI_VOLUME_CORRUPTED;
}

BOOLEAN Overlaps(UINT64 A, UINT64 ALength, UINT64 B, UINT64 BLength) {
  return ALength != 0 && BLength != 0 && A < B + BLength && B < A + ALength;
}

// The end (exclusive, the terminator included) of the ASCII string at offset, or 0 when no
// terminator comes before the end of the storage.
UINT64 AsciiStringEnd(const DatabaseView &View, UINT64 Offset) {
  for (UINT64 at = Offset; at < View.Storage; ++at) {
    if (View.Byte(at) == 0) return at + 1;
  }
  return 0;
}

// The same for a UTF-16 string: the terminating unit must lie wholly inside.
UINT64 Utf16StringEnd(const DatabaseView &View, UINT64 Offset) {
  for (UINT64 at = Offset; at + 2 <= View.Storage; at += 2) {
    if (View.Load16(at) == 0) return at + 2;
  }
  return 0;
}

UINT64 PoolOffset(const DatabaseView &View, UINT32 Index) { return (UINT64)View.Header.StringPoolOffset + Index; }

TokenFacts FactsOf(const DatabaseView &View, UINT32 EntryIndex, UINT32 PointerSlot) {
  TokenFacts facts;
  facts.Entry = View.Load32((UINT64)View.Header.TokenListOffset + (UINT64)EntryIndex * 4);
  facts.Kind = TokenStorageKind(facts.Entry);
  facts.Item = TokenItemOffset(facts.Entry);
  UINT32 sizeCode = TokenSizeCode(facts.Entry);
  facts.ValueSize =
      sizeCode != 0 ? sizeCode : View.Load16((UINT64)View.Header.SizeListOffset + (UINT64)PointerSlot * 4);
  return facts;
}

// Whether [offset, offset + length) touches bytes the bounds of the database depend on:
// the header's offsets, counts and sizes, the token table, the map, the pointer-size table
// (for a patch only its MaximumSize words: CurrentSize is rewritten at run time), the
// checked SKU list and the name table.
BOOLEAN TouchesTables(const DatabaseView &View, UINT64 Offset, UINT64 Length, BOOLEAN IsPatch) {
  const DatabaseHeader &h = View.Header;
  if (Overlaps(Offset, Length, __builtin_offsetof(DatabaseHeader, ImageSize), 4)) return TRUE;
  if (Overlaps(Offset, Length, __builtin_offsetof(DatabaseHeader, ZeroFillSize),
               __builtin_offsetof(DatabaseHeader, Reserved74) - __builtin_offsetof(DatabaseHeader, ZeroFillSize))) {
    return TRUE;
  }
  if (Overlaps(Offset, Length, h.TokenListOffset, (UINT64)h.TokenListCount * 4)) return TRUE;
  if (Overlaps(Offset, Length, h.GuidMapOffset, (UINT64)h.GuidMapCount * sizeof(GuidMapEntry))) {
    return TRUE;
  }
  UINT64 sizeTableLength = (UINT64)View.PointerCount * sizeof(PointerSizeEntry);
  if (Overlaps(Offset, Length, h.SizeListOffset, sizeTableLength)) {
    if (!IsPatch) return TRUE;
    // A patch is one byte: it may land on a CurrentSize word only.
    if ((Offset - h.SizeListOffset) % sizeof(PointerSizeEntry) < __builtin_offsetof(PointerSizeEntry, CurrentSize)) {
      return TRUE;
    }
  }
  if (View.SkuListChecked && Overlaps(Offset, Length, h.SkuListOffset, View.SkuListSize)) {
    return TRUE;
  }
  if (h.NameListOffset != 0 &&
      Overlaps(Offset, Length, h.NameListOffset, (UINT64)h.TokenListCount * sizeof(TokenNameEntry))) {
    return TRUE;
  }
  return FALSE;
}

// Bytes of one token that the per-token checks relied on and that nothing may change
// afterwards: a string token's pool index, a binding's name index, default offset and GUID
// index, a pooled default's index, and the terminators of its variable name and of its
// token and space names. Writing zero into a terminator only ends its string earlier.
struct GuardedRange {
  UINT64 Offset;
  UINT64 Length;
  BOOLEAN Terminator;
};
constexpr UINT32 MAX_GUARDED_RANGES = 6;

UINT32 GuardedRangesOf(const DatabaseView &View, UINT32 EntryIndex, const TokenFacts &T,
                       GuardedRange Ranges[MAX_GUARDED_RANGES]) {
  const DatabaseHeader &h = View.Header;
  UINT32 count = 0;
  if (T.Kind == TOKEN_STORAGE_STRING) Ranges[count++] = {T.Item, 4, FALSE};
  if ((T.Entry & TOKEN_VARIABLE_BIT) != 0) {
    Ranges[count++] = {T.Item, __builtin_offsetof(VariableBinding, ValueOffset), FALSE};
    if ((T.Entry & TOKEN_POOLED_BIT) != 0) Ranges[count++] = {View.Load32((UINT64)T.Item + 4), 4, FALSE};
    UINT64 nameEnd = Utf16StringEnd(View, PoolOffset(View, View.Load32(T.Item)));
    if (nameEnd != 0) Ranges[count++] = {nameEnd - 2, 2, TRUE};
  }
  if (h.NameListOffset != 0) {
    UINT64 entry = (UINT64)h.NameListOffset + (UINT64)EntryIndex * sizeof(TokenNameEntry);
    for (UINT64 field = 0; field < sizeof(TokenNameEntry); field += 4) {
      UINT64 end = AsciiStringEnd(View, PoolOffset(View, View.Load32(entry + field)));
      if (end != 0) Ranges[count++] = {end - 1, 1, TRUE};
    }
  }
  return count;
}

// Every guarded range of the database, sorted by offset, for overlap queries in
// logarithmic time: a database may hold 65,535 tokens, and comparing every written value
// (or patch) with every token's ranges would take billions of steps at start-up. A range
// is kept as one key, its offset above its length, so that sorting the keys sorts the
// ranges by offset. Offsets stay below 2^34 and lengths below 2^8.
constexpr UINT64 RANGE_LENGTH_BITS = 8;
static_assert(__builtin_offsetof(VariableBinding, ValueOffset) < (1u << RANGE_LENGTH_BITS));

UINT64 RangeKey(UINT64 Offset, UINT64 Length) { return Offset << RANGE_LENGTH_BITS | Length; }
UINT64 RangeEnd(UINT64 Key) { return (Key >> RANGE_LENGTH_BITS) + (Key & ((1u << RANGE_LENGTH_BITS) - 1)); }

struct RangeIndex {
  UINT64 *Keys = nullptr;     // Count keys, sorted, in one block with MaxEnds
  UINT64 *MaxEnds = nullptr;  // the largest end among each range and the ones sorted before it
  UINT64 Count = 0;
  const PcdValidationScratch *Scratch = nullptr;  // where the block came from
};

// Collects the guarded ranges of every token whose Terminator flag is one of the wanted
// ones (terminators, other ranges, or both). EFI_OUT_OF_RESOURCES when the scratch
// memory cannot be had.
EFI_STATUS BuildRangeIndex(const DatabaseView &View, BOOLEAN WantTerminators, BOOLEAN WantOthers, RangeIndex *Index) {
  Index->Keys = nullptr;
  Index->MaxEnds = nullptr;
  Index->Count = 0;
  Index->Scratch = View.Scratch;
  UINT64 total = 0;
  for (int pass = 0; pass < 2; ++pass) {
    UINT64 filled = 0;
    UINT32 slot = 0;
    for (UINT32 i = 0; i < View.Header.TokenListCount; ++i) {
      TokenFacts t = FactsOf(View, i, slot);
      if (TokenSizeCode(t.Entry) == 0) ++slot;
      GuardedRange ranges[MAX_GUARDED_RANGES];
      UINT32 count = GuardedRangesOf(View, i, t, ranges);
      for (UINT32 r = 0; r < count; ++r) {
        if (ranges[r].Length == 0) continue;
        if (ranges[r].Terminator ? !WantTerminators : !WantOthers) continue;
        if (pass == 1) Index->Keys[filled] = RangeKey(ranges[r].Offset, ranges[r].Length);
        ++filled;
      }
    }
    if (pass == 0) {
      total = filled;
      if (total == 0) return EFI_SUCCESS;
      Index->Keys = static_cast<UINT64 *>(View.Scratch->Allocate(total * 2 * sizeof(UINT64)));
      if (Index->Keys == nullptr) return EFI_OUT_OF_RESOURCES;
      Index->MaxEnds = Index->Keys + total;
    }
  }
  Index->Count = total;
  SortPcdKeys(Index->Keys, total);
  UINT64 maxEnd = 0;
  for (UINT64 i = 0; i < total; ++i) {
    if (RangeEnd(Index->Keys[i]) > maxEnd) maxEnd = RangeEnd(Index->Keys[i]);
    Index->MaxEnds[i] = maxEnd;
  }
  return EFI_SUCCESS;
}

void FreeRangeIndex(RangeIndex *Index) {
  if (Index->Keys != nullptr) Index->Scratch->Free(Index->Keys);
  Index->Keys = nullptr;
  Index->MaxEnds = nullptr;
  Index->Count = 0;
}

// Whether [offset, offset + length) overlaps a range of the index.
BOOLEAN IndexOverlaps(const RangeIndex &Index, UINT64 Offset, UINT64 Length) {
  if (Length == 0 || Index.Count == 0) return FALSE;
  // The ranges that start before `end` are a prefix of the sorted list (their keys are
  // below the key of `end` with length 0); one of them overlaps exactly when the furthest
  // any of them reaches lies beyond `offset`.
  UINT64 endKey = RangeKey(Offset + Length, 0);
  UINT64 low = 0, high = Index.Count;
  while (low < high) {
    UINT64 mid = low + (high - low) / 2;
    if (Index.Keys[mid] < endKey) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low != 0 && Index.MaxEnds[low - 1] > Offset;
}

// Whether a patch writing value at offset would change what the per-token checks relied
// on. Writing zero into a terminator only ends its string earlier.
BOOLEAN PatchTouchesTokens(const RangeIndex &Others, const RangeIndex &Terminators, UINT64 Offset, UINT8 Value) {
  return IndexOverlaps(Others, Offset, 1) || (Value != 0 && IndexOverlaps(Terminators, Offset, 1));
}

// The bytes of a token's value that the driver writes: by a set (plain and string values,
// variable defaults) or from a variable's data on a read (variable defaults). FALSE for
// mapped values, which lie outside the database, and for invalid kinds, never written.
BOOLEAN WrittenValueOf(const DatabaseView &View, const TokenFacts &T, UINT64 *Offset) {
  switch (T.Kind) {
    case TOKEN_STORAGE_PLAIN:
      *Offset = T.Item;
      return TRUE;
    case TOKEN_STORAGE_STRING:
      *Offset = PoolOffset(View, View.Load32(T.Item));
      return TRUE;
    case TOKEN_STORAGE_VARIABLE:
      *Offset = View.Load32((UINT64)T.Item + 4);
      return TRUE;
    case TOKEN_STORAGE_VARIABLE_POOLED:
      *Offset = PoolOffset(View, View.Load32(View.Load32((UINT64)T.Item + 4)));
      return TRUE;
    default:
      return FALSE;
  }
}

// Everything the driver writes after start-up must leave what the checks relied on as it
// was: a value (by a set, or from a variable on a read), a pointer token's CurrentSize
// word (rewritten by every pointer set), and the DXE database's ActiveSku (set when a SKU
// is chosen). None may lie on the header's offsets and counts, the tables, or any
// token's index or string terminator. Runs after every token passed its own checks, so
// every range below lies inside the storage.
EFI_STATUS CheckWrittenBytes(const DatabaseView &View, BOOLEAN IsPei, PcdValidationResult *Result) {
  constexpr UINT64 activeSku = __builtin_offsetof(DatabaseHeader, ActiveSku);
  if (!IsPei && TouchesTables(View, activeSku, sizeof(UINT64), FALSE)) {
    return Fail(Result, PcdCheckWrittenHeaderOverlaps, 0, activeSku);
  }
  RangeIndex guarded;
  EFI_STATUS status = BuildRangeIndex(View, TRUE, TRUE, &guarded);
  if (EFI_ERROR(status)) return status;
  if (!IsPei && IndexOverlaps(guarded, activeSku, sizeof(UINT64))) {
    FreeRangeIndex(&guarded);
    return Fail(Result, PcdCheckWrittenHeaderOverlaps, 0, activeSku);
  }
  UINT32 slot = 0;
  for (UINT32 i = 0; i < View.Header.TokenListCount; ++i) {
    TokenFacts t = FactsOf(View, i, slot);
    if (TokenSizeCode(t.Entry) == 0) {
      // A mapped token's size word is never written.
      UINT64 sizeWord = (UINT64)View.Header.SizeListOffset + (UINT64)slot++ * sizeof(PointerSizeEntry) +
                        __builtin_offsetof(PointerSizeEntry, CurrentSize);
      if ((t.Entry & TOKEN_MAPPED_BIT) == 0 &&
          (TouchesTables(View, sizeWord, sizeof(UINT16), TRUE) || IndexOverlaps(guarded, sizeWord, sizeof(UINT16)))) {
        FreeRangeIndex(&guarded);
        return Fail(Result, PcdCheckSizeWordOverlaps, i, sizeWord);
      }
    }
    UINT64 offset = 0;
    if (t.ValueSize == 0 || !WrittenValueOf(View, t, &offset)) continue;
    if (IndexOverlaps(guarded, offset, t.ValueSize)) {
      FreeRangeIndex(&guarded);
      return Fail(Result, PcdCheckValueOverlapsIndices, i, offset);
    }
  }
  FreeRangeIndex(&guarded);
  return EFI_SUCCESS;
}

EFI_STATUS CheckValue(const DatabaseView &View, UINT32 Index, UINT64 Offset, UINT64 Length, PcdValidationCheck Outside,
                      PcdValidationResult *Result) {
  if (!View.Inside(Offset, Length)) return Fail(Result, Outside, Index, Offset);
  if (TouchesTables(View, Offset, Length, FALSE)) {
    return Fail(Result, PcdCheckValueOverlapsTables, Index, Offset);
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckToken(const DatabaseView &View, UINT32 Index, const TokenFacts &T, PcdValidationResult *Result) {
  const DatabaseHeader &h = View.Header;
  if (T.Kind == TOKEN_STORAGE_PLAIN) {
    return CheckValue(View, Index, T.Item, T.ValueSize, PcdCheckItem, Result);
  }
  if (T.Kind == TOKEN_STORAGE_STRING) {
    if (!View.Inside(T.Item, 4)) return Fail(Result, PcdCheckItem, Index, T.Item);
    UINT64 value = PoolOffset(View, View.Load32(T.Item));
    return CheckValue(View, Index, value, T.ValueSize, PcdCheckStringValue, Result);
  }
  if (T.Kind == TOKEN_STORAGE_MAPPED) {
    // The value itself lies in the platform's mapped area, outside every database.
    if (!View.Inside(T.Item, 4)) return Fail(Result, PcdCheckItem, Index, T.Item);
    return EFI_SUCCESS;
  }
  if ((T.Entry & TOKEN_VARIABLE_BIT) == 0) {
    // An invalid kind: neither read nor written through its item.
    return EFI_SUCCESS;
  }
  // Every entry with bit 31 set is taken for variable-backed by the variable scans,
  // whatever its other kind bits, so each such binding is checked.
  if (!View.Inside(T.Item, VARIABLE_BINDING_SIZE)) return Fail(Result, PcdCheckItem, Index, T.Item);
  UINT64 name = PoolOffset(View, View.Load32(T.Item));
  if (Utf16StringEnd(View, name) == 0) return Fail(Result, PcdCheckVariableName, Index, name);
  UINT16 guidIndex = View.Load16((UINT64)T.Item + __builtin_offsetof(VariableBinding, GuidIndex));
  if (guidIndex >= h.GuidListCount) {
    return Fail(Result, PcdCheckVariableGuidIndex, Index, (UINT64)T.Item + 8);
  }
  UINT64 defaultBuffer = View.Load32((UINT64)T.Item + 4);
  if ((T.Entry & TOKEN_POOLED_BIT) != 0) {
    if (!View.Inside(defaultBuffer, 4)) {
      return Fail(Result, PcdCheckVariableDefault, Index, defaultBuffer);
    }
    defaultBuffer = PoolOffset(View, View.Load32(defaultBuffer));
  }
  return CheckValue(View, Index, defaultBuffer, T.ValueSize, PcdCheckVariableDefault, Result);
}

}  // namespace

namespace {
EFI_STATUS CheckPatchChain(const DatabaseView &View, UINT8 *Image, UINTN ImageSize, const RangeIndex &Others,
                           const RangeIndex &Terminators, PcdValidationResult *Result, PcdDroppedBlocks *Dropped);
}  // namespace

EFI_STATUS ReferenceValidatePcdDatabase(const UINT8 *Database, UINTN AvailableSize, BOOLEAN IsPei, UINTN TokenBase,
                                        const PcdValidationScratch *Scratch, PcdValidationResult *Result) {
  if (Database == nullptr || Scratch == nullptr || Result == nullptr) return EFI_INVALID_PARAMETER;
  Result->Check = PcdCheckPassed;
  Result->Index = 0;
  Result->Offset = 0;
  if (AvailableSize < PCD_DATABASE_HEADER_SIZE) {
    return Fail(Result, PcdCheckHeaderTruncated, 0, AvailableSize);
  }

  DatabaseView view;
  view.Bytes = Database;
  view.Scratch = Scratch;
  view.Header = ReadDatabaseHeader(Database);
  const DatabaseHeader &h = view.Header;
  UINT64 storage = (UINT64)h.ImageSize + h.ZeroFillSize;
  // The driver adds the two sizes as 32-bit values to size its copy.
  if (storage > 0xFFFFFFFFull) return Fail(Result, PcdCheckStorageSizeOverflow, 0, storage);
  if (h.ImageSize > AvailableSize) return Fail(Result, PcdCheckImageSizeBeyondImage, 0, h.ImageSize);
  view.Storage = PcdDatabaseStorageSize(Database);
  if (IsPei) {
    // Used in place: the header and the zero-filled storage are the hand-off's own bytes.
    if (view.Storage > AvailableSize) {
      return Fail(Result, PcdCheckZeroFillBeyondHandOff, 0, view.Storage);
    }
    view.Readable = view.Storage;
  } else {
    // The copy holds ImageSize bytes of the image; a shorter image would leave the copy's
    // header partly zero, unlike the one checked here.
    if (h.ImageSize < PCD_DATABASE_HEADER_SIZE) {
      return Fail(Result, PcdCheckImageSizeBelowHeader, 0, h.ImageSize);
    }
    view.Readable = h.ImageSize;
  }

  if (h.TokenListCount != 0 && !view.Inside(h.TokenListOffset, (UINT64)h.TokenListCount * 4)) {
    return Fail(Result, PcdCheckTokenTable, 0, h.TokenListOffset);
  }
  if (h.GuidListCount != 0 && !view.Inside(h.GuidListOffset, (UINT64)h.GuidListCount * sizeof(EFI_GUID))) {
    return Fail(Result, PcdCheckGuidTable, 0, h.GuidListOffset);
  }
  if (h.GuidMapCount > h.TokenListCount) {
    return Fail(Result, PcdCheckGuidMapCount, 0, __builtin_offsetof(DatabaseHeader, GuidMapCount));
  }
  if (h.GuidMapCount != 0 && !view.Inside(h.GuidMapOffset, (UINT64)h.GuidMapCount * sizeof(GuidMapEntry))) {
    return Fail(Result, PcdCheckGuidMapTable, 0, h.GuidMapOffset);
  }
  for (UINT32 j = 0; j < h.GuidMapCount; ++j) {
    UINT64 at = (UINT64)h.GuidMapOffset + (UINT64)j * sizeof(GuidMapEntry);
    UINT16 localToken = view.Load16(at + __builtin_offsetof(GuidMapEntry, LocalToken));
    UINT16 guidIndex = view.Load16(at + __builtin_offsetof(GuidMapEntry, GuidIndex));
    if (guidIndex >= h.GuidListCount) return Fail(Result, PcdCheckGuidMapGuidIndex, j, at + 6);
    if (localToken <= TokenBase || localToken > TokenBase + h.TokenListCount) {
      return Fail(Result, PcdCheckGuidMapLocalToken, j, at + 4);
    }
  }

  view.PointerCount = 0;
  for (UINT32 i = 0; i < h.TokenListCount; ++i) {
    if (TokenSizeCode(view.Load32((UINT64)h.TokenListOffset + (UINT64)i * 4)) == 0) {
      ++view.PointerCount;
    }
  }
  if (view.PointerCount != 0 && !view.Inside(h.SizeListOffset, (UINT64)view.PointerCount * sizeof(PointerSizeEntry))) {
    return Fail(Result, PcdCheckSizeTable, 0, h.SizeListOffset);
  }

  view.SkuListChecked = !IsPei;
  view.SkuListSize = 0;
  if (!IsPei) {
    if (!view.Inside(h.SkuListOffset, 8)) return Fail(Result, PcdCheckSkuList, 0, h.SkuListOffset);
    UINT64 count = view.Load64(h.SkuListOffset);
    if (count > (view.Storage - h.SkuListOffset - 8) / 8) {
      return Fail(Result, PcdCheckSkuList, 0, h.SkuListOffset);
    }
    view.SkuListSize = 8 + count * 8;
  }

  if (h.StringPoolOffset > view.Storage) {
    return Fail(Result, PcdCheckStringPool, 0, h.StringPoolOffset);
  }

  if (h.NameListOffset != 0 && h.TokenListCount != 0) {
    if (!view.Inside(h.NameListOffset, (UINT64)h.TokenListCount * sizeof(TokenNameEntry))) {
      return Fail(Result, PcdCheckNameTable, 0, h.NameListOffset);
    }
    for (UINT32 i = 0; i < h.TokenListCount; ++i) {
      UINT64 entry = (UINT64)h.NameListOffset + (UINT64)i * sizeof(TokenNameEntry);
      for (UINT64 field = 0; field < sizeof(TokenNameEntry); field += 4) {
        UINT64 name = PoolOffset(view, view.Load32(entry + field));
        if (AsciiStringEnd(view, name) == 0) return Fail(Result, PcdCheckNameString, i, name);
      }
    }
  }

  UINT32 slot = 0;
  for (UINT32 i = 0; i < h.TokenListCount; ++i) {
    TokenFacts t = FactsOf(view, i, slot);
    if (TokenSizeCode(t.Entry) == 0) {
      UINT64 sizeEntry = (UINT64)h.SizeListOffset + (UINT64)slot * sizeof(PointerSizeEntry);
      // A mapped value always reports its full size; its size word is never used.
      if ((t.Entry & TOKEN_MAPPED_BIT) == 0 && view.Load16(sizeEntry + 2) > t.ValueSize) {
        return Fail(Result, PcdCheckPointerCurrentSize, i, sizeEntry + 2);
      }
      ++slot;
    }
    EFI_STATUS status = CheckToken(view, i, t, Result);
    if (EFI_ERROR(status)) return status;
  }
  return CheckWrittenBytes(view, IsPei, Result);
}

EFI_STATUS ReferenceValidatePcdSkuPatches(UINT8 *Image, UINTN ImageSize, const UINT8 *Database, BOOLEAN IsPei,
                                          const PcdValidationScratch *Scratch, PcdValidationResult *Result,
                                          PcdDroppedBlocks *Dropped) {
  if (Image == nullptr || Database == nullptr || Scratch == nullptr || Result == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Result->Check = PcdCheckPassed;
  Result->Index = 0;
  Result->Offset = 0;

  DatabaseView view;
  view.Bytes = Database;
  view.Scratch = Scratch;
  view.Header = ReadDatabaseHeader(Database);
  const DatabaseHeader &h = view.Header;
  view.Storage = PcdDatabaseStorageSize(Database);
  view.Readable = IsPei ? view.Storage : h.ImageSize;
  view.PointerCount = 0;
  for (UINT32 i = 0; i < h.TokenListCount; ++i) {
    if (TokenSizeCode(view.Load32((UINT64)h.TokenListOffset + (UINT64)i * 4)) == 0) {
      ++view.PointerCount;
    }
  }
  view.SkuListChecked = !IsPei;
  view.SkuListSize = IsPei ? 0 : 8 + view.Load64(h.SkuListOffset) * 8;

  RangeIndex others, terminators;
  EFI_STATUS status = BuildRangeIndex(view, FALSE, TRUE, &others);
  if (EFI_ERROR(status)) return status;
  status = BuildRangeIndex(view, TRUE, FALSE, &terminators);
  if (EFI_ERROR(status)) {
    FreeRangeIndex(&others);
    return status;
  }
  status = CheckPatchChain(view, Image, ImageSize, others, terminators, Result, Dropped);
  FreeRangeIndex(&terminators);
  FreeRangeIndex(&others);
  return status;
}

namespace {

EFI_STATUS CheckPatchChain(const DatabaseView &View, UINT8 *Image, UINTN ImageSize, const RangeIndex &Others,
                           const RangeIndex &Terminators, PcdValidationResult *Result, PcdDroppedBlocks *Dropped) {
  const DatabaseHeader &h = View.Header;
  for (UINT64 at = AlignUpToPatchBlock(h.ImageSize); at < ImageSize;) {
    UINT32 blockIndex = (UINT32)at;
    if (at + SKU_PATCH_BLOCK_HEAD_SIZE > ImageSize) {
      return Fail(Result, PcdCheckPatchBlockHead, blockIndex, at);
    }
    UINT32 blockLength = LoadLe32(Image + at + __builtin_offsetof(SkuPatchBlock, BlockLength));
    // Every patch that starts before the block's end is taken, so a length that is not a
    // whole number of patches lets the last one run on past the block; it must still lie
    // in the image (it then lies in the gap before the next block's alignment).
    UINT64 patchesEnd =
        at + SKU_PATCH_BLOCK_HEAD_SIZE +
        ((UINT64)blockLength - SKU_PATCH_BLOCK_HEAD_SIZE + SKU_PATCH_SIZE - 1) / SKU_PATCH_SIZE * SKU_PATCH_SIZE;
    if (blockLength < SKU_PATCH_BLOCK_HEAD_SIZE || at + blockLength > ImageSize || patchesEnd > ImageSize) {
      return Fail(Result, PcdCheckPatchBlockLength, blockIndex, at + 16);
    }
    // Blocks relative to another SKU are never applied; only their shape matters.
    if (LoadLe64(Image + at + __builtin_offsetof(SkuPatchBlock, BaseSku)) == 0) {
      PcdValidationResult fault = {PcdCheckPassed, blockIndex, 0};
      for (UINT64 p = at + SKU_PATCH_BLOCK_HEAD_SIZE; p < at + blockLength; p += SKU_PATCH_SIZE) {
        UINT32 patch = LoadLe32(Image + p);
        UINT64 offset = patch & SKU_PATCH_OFFSET_MASK;
        UINT8 value = (UINT8)(patch >> SKU_PATCH_VALUE_SHIFT);
        if (offset >= View.Storage) {
          fault.Check = PcdCheckPatchOffset;
        } else if (TouchesTables(View, offset, 1, TRUE) || PatchTouchesTokens(Others, Terminators, offset, value)) {
          fault.Check = PcdCheckPatchStructure;
        } else {
          continue;
        }
        fault.Offset = p;
        break;
      }
      // One SKU that may never be chosen does not take the database down: its block is
      // made one for the default SKU, which is never applied, so the SKU counts as absent.
      if (fault.Check != PcdCheckPassed) {
        StoreLe64(Image + at, 0);
        if (Dropped != nullptr) {
          if (Dropped->Count < Dropped->Capacity) Dropped->Reasons[Dropped->Count] = fault;
          ++Dropped->Count;
        }
      }
    }
    at = AlignUpToPatchBlock(at + blockLength);
  }
  return EFI_SUCCESS;
}

}  // namespace

}  // namespace vesk::test::reference
