// Bounds checks over a PCD database and its SKU patch chain.
//
// All arithmetic is 64-bit: offsets are 32 bits and counts 16, so no sum below overflows.
// Reads go through DatabaseView, which answers zero beyond the readable bytes: for a DXE
// image those are the zero-filled storage of the driver's copy, exactly what the driver
// will see there.
//
// The cost is linear in the database's bytes, whatever an image makes its offsets share:
// every string's end is found once per database (the strings' starts sorted, each byte
// scanned at most once per kind of string), and the ranges later writes must stay off are
// worked out once into one sorted index that the written-bytes and patch checks query in
// logarithmic time. Beyond the scans, the work is a sort of at most three strings and six
// ranges per token.
#include "pcd-format/pcd-validation.h"

namespace {

// Every token has up to three strings: its space name and token name (when the database
// has a name table) and, when variable-backed, its variable name (UTF-16). String s of
// token-table entry i is string number 3 * i + s.
constexpr UINT32 STRINGS_PER_TOKEN = 3;
constexpr UINT32 VARIABLE_NAME_STRING = 2;
// A string's start and number sorted together as one key: its offset above its number.
// Offsets stay below 2^34.
constexpr UINT64 STRING_NUMBER_BITS = 18;
static_assert(0xFFFFull * STRINGS_PER_TOKEN < (1ull << STRING_NUMBER_BITS));

// The guarded ranges of every token, sorted by offset, for overlap queries in logarithmic
// time. A range is kept as one key, its offset above a terminator flag and its length, so
// that sorting the keys sorts the ranges by offset. Lengths stay below 2^7.
constexpr UINT64 RANGE_LENGTH_BITS = 8;
constexpr UINT64 RANGE_TERMINATOR_FLAG = 0x80;
constexpr UINT64 RANGE_LENGTH_MASK = 0x7F;
static_assert(__builtin_offsetof(VariableBinding, ValueOffset) <= RANGE_LENGTH_MASK);

struct RangeIndex {
  UINT64 *Keys;  // Count keys, sorted, in one block with the two MaxEnds arrays
  // MaxEnds[0][k]: the furthest end among range k and those sorted before it;
  // MaxEnds[1][k]: the same among them that are not terminators.
  UINT64 *MaxEnds[2];
  UINT64 Count;
};

struct DatabaseView {
  const UINT8 *Bytes;
  UINT64 Readable;  // bytes that come from Bytes; the rest of the storage reads as zero
  UINT64 Storage;   // PcdDatabaseStorageSize: every offset must stay below it
  DatabaseHeader Header;
  UINT32 PointerCount;
  BOOLEAN SkuListChecked;
  UINT64 SkuListSize;
  const PcdValidationScratch *Scratch;
  UINT64 *StringEnds;  // by string number: the end of the string (its terminator
                       // included), 0 when it has none inside the storage or is absent
  RangeIndex Ranges;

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

UINT64 PoolOffset(const DatabaseView &View, UINT32 Index) { return (UINT64)View.Header.StringPoolOffset + Index; }

UINT32 EntryAt(const DatabaseView &View, UINT32 EntryIndex) {
  return View.Load32((UINT64)View.Header.TokenListOffset + (UINT64)EntryIndex * 4);
}

// Where string Which of entry EntryIndex starts; FALSE when the token has no such string.
BOOLEAN StringStart(const DatabaseView &View, UINT32 EntryIndex, UINT32 Which, UINT64 *Start) {
  const DatabaseHeader &h = View.Header;
  UINT64 index;
  if (Which == VARIABLE_NAME_STRING) {
    UINT32 entry = EntryAt(View, EntryIndex);
    if ((entry & TOKEN_VARIABLE_BIT) == 0) return FALSE;
    index = TokenItemOffset(entry);
  } else {
    if (h.NameListOffset == 0) return FALSE;
    index = (UINT64)h.NameListOffset + (UINT64)EntryIndex * sizeof(TokenNameEntry) + (UINT64)Which * 4;
  }
  *Start = PoolOffset(View, View.Load32(index));
  return TRUE;
}

// Finds the end of every token's strings, each byte of the storage scanned at most once per
// kind of string (ASCII, and UTF-16 at even and at odd offsets): with the starts in
// ascending order, a string that starts inside the one found last ends where it ends.
// EFI_OUT_OF_RESOURCES when the scratch memory cannot be had.
EFI_STATUS FindStringEnds(DatabaseView &View) {
  UINT64 strings = (UINT64)View.Header.TokenListCount * STRINGS_PER_TOKEN;
  UINT64 *ends = nullptr;
  UINT64 *keys = nullptr;
  UINT64 count = 0;
  // Counted first: a database without names or variables needs no memory.
  for (int pass = 0; pass < 2; ++pass) {
    count = 0;
    for (UINT64 s = 0; s < strings; ++s) {
      UINT64 start;
      BOOLEAN present = StringStart(View, (UINT32)(s / STRINGS_PER_TOKEN), (UINT32)(s % STRINGS_PER_TOKEN), &start);
      if (pass == 1) {
        ends[s] = 0;
        if (present) keys[count] = start << STRING_NUMBER_BITS | s;
      }
      if (present) ++count;
    }
    if (count == 0) return EFI_SUCCESS;
    if (pass == 0) {
      ends = static_cast<UINT64 *>(View.Scratch->Allocate((strings + count) * sizeof(UINT64)));
      if (ends == nullptr) return EFI_OUT_OF_RESOURCES;
      View.StringEnds = ends;
      keys = ends + strings;
    }
  }
  SortPcdKeys(keys, count);
  // Per kind: below Known[kind] (and from the last start on) every string ends at End[kind].
  UINT64 known[3] = {0, 0, 0};
  UINT64 end[3] = {0, 0, 0};
  for (UINT64 k = 0; k < count; ++k) {
    UINT64 start = keys[k] >> STRING_NUMBER_BITS;
    UINT64 s = keys[k] & ((1ull << STRING_NUMBER_BITS) - 1);
    UINT32 width = s % STRINGS_PER_TOKEN == VARIABLE_NAME_STRING ? 2 : 1;
    UINT32 kind = width == 2 ? 1 + (UINT32)(start & 1) : 0;
    if (start >= known[kind]) {
      // The terminator must lie wholly inside the storage.
      UINT64 found = 0;
      for (UINT64 at = start; at + width <= View.Storage; at += width) {
        if (View.Load(at, width) == 0) {
          found = at + width;
          break;
        }
      }
      end[kind] = found;
      known[kind] = found != 0 ? found : ~0ull;
    }
    ends[s] = end[kind];
  }
  return EFI_SUCCESS;
}

UINT64 StringEnd(const DatabaseView &View, UINT32 EntryIndex, UINT32 Which) {
  if (View.StringEnds == nullptr) return 0;
  return View.StringEnds[(UINT64)EntryIndex * STRINGS_PER_TOKEN + Which];
}

TokenFacts FactsOf(const DatabaseView &View, UINT32 EntryIndex, UINT32 PointerSlot) {
  TokenFacts facts;
  facts.Entry = EntryAt(View, EntryIndex);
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
  UINT32 count = 0;
  if (T.Kind == TOKEN_STORAGE_STRING) Ranges[count++] = {T.Item, 4, FALSE};
  if ((T.Entry & TOKEN_VARIABLE_BIT) != 0) {
    Ranges[count++] = {T.Item, __builtin_offsetof(VariableBinding, ValueOffset), FALSE};
    if ((T.Entry & TOKEN_POOLED_BIT) != 0) Ranges[count++] = {View.Load32((UINT64)T.Item + 4), 4, FALSE};
  }
  // Absent strings have no end; a variable name's terminator is one UTF-16 unit.
  for (UINT32 which = 0; which < STRINGS_PER_TOKEN; ++which) {
    UINT64 end = StringEnd(View, EntryIndex, which);
    UINT64 width = which == VARIABLE_NAME_STRING ? 2 : 1;
    if (end != 0) Ranges[count++] = {end - width, width, TRUE};
  }
  return count;
}

UINT64 RangeEnd(UINT64 Key) { return (Key >> RANGE_LENGTH_BITS) + (Key & RANGE_LENGTH_MASK); }

// Collects the guarded ranges of every token into View.Ranges. Runs once every token has
// passed its own checks. EFI_OUT_OF_RESOURCES when the scratch memory cannot be had.
EFI_STATUS BuildRangeIndex(DatabaseView &View) {
  RangeIndex &index = View.Ranges;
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
        if (pass == 1) {
          index.Keys[filled] = ranges[r].Offset << RANGE_LENGTH_BITS |
                               (ranges[r].Terminator ? RANGE_TERMINATOR_FLAG : 0) | ranges[r].Length;
        }
        ++filled;
      }
    }
    if (pass == 0) {
      total = filled;
      if (total == 0) return EFI_SUCCESS;
      index.Keys = static_cast<UINT64 *>(View.Scratch->Allocate(total * 3 * sizeof(UINT64)));
      if (index.Keys == nullptr) return EFI_OUT_OF_RESOURCES;
      index.MaxEnds[0] = index.Keys + total;
      index.MaxEnds[1] = index.Keys + 2 * total;
    }
  }
  index.Count = total;
  SortPcdKeys(index.Keys, total);
  UINT64 maxEnd[2] = {0, 0};
  for (UINT64 k = 0; k < total; ++k) {
    UINT64 end = RangeEnd(index.Keys[k]);
    if (end > maxEnd[0]) maxEnd[0] = end;
    if ((index.Keys[k] & RANGE_TERMINATOR_FLAG) == 0 && end > maxEnd[1]) maxEnd[1] = end;
    index.MaxEnds[0][k] = maxEnd[0];
    index.MaxEnds[1][k] = maxEnd[1];
  }
  return EFI_SUCCESS;
}

// Whether [offset, offset + length) overlaps a guarded range: any of them, or with
// OthersOnly one that is not a terminator.
BOOLEAN IndexOverlaps(const DatabaseView &View, UINT64 Offset, UINT64 Length, BOOLEAN OthersOnly) {
  const RangeIndex &index = View.Ranges;
  if (Length == 0 || index.Count == 0) return FALSE;
  // The ranges that start before `end` are a prefix of the sorted list (their keys are
  // below the key of `end` with length 0); one of them overlaps exactly when the furthest
  // any of them reaches lies beyond `offset`.
  UINT64 endKey = (Offset + Length) << RANGE_LENGTH_BITS;
  UINT64 low = 0, high = index.Count;
  while (low < high) {
    UINT64 mid = low + (high - low) / 2;
    if (index.Keys[mid] < endKey) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low != 0 && index.MaxEnds[OthersOnly ? 1 : 0][low - 1] > Offset;
}

// Whether a patch writing value at offset would change what the per-token checks relied
// on. Writing zero into a terminator only ends its string earlier.
BOOLEAN PatchTouchesTokens(const DatabaseView &View, UINT64 Offset, UINT8 Value) {
  return IndexOverlaps(View, Offset, 1, Value == 0);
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
// every range below lies inside the storage; builds the range index the patch checks
// use too.
EFI_STATUS CheckWrittenBytes(DatabaseView &View, BOOLEAN IsPei, PcdValidationResult *Result) {
  constexpr UINT64 activeSku = __builtin_offsetof(DatabaseHeader, ActiveSku);
  if (!IsPei && TouchesTables(View, activeSku, sizeof(UINT64), FALSE)) {
    return Fail(Result, PcdCheckWrittenHeaderOverlaps, 0, activeSku);
  }
  EFI_STATUS status = BuildRangeIndex(View);
  if (EFI_ERROR(status)) return status;
  if (!IsPei && IndexOverlaps(View, activeSku, sizeof(UINT64), FALSE)) {
    return Fail(Result, PcdCheckWrittenHeaderOverlaps, 0, activeSku);
  }
  UINT32 slot = 0;
  for (UINT32 i = 0; i < View.Header.TokenListCount; ++i) {
    TokenFacts t = FactsOf(View, i, slot);
    if (TokenSizeCode(t.Entry) == 0) {
      // A mapped token's size word is never written.
      UINT64 sizeWord = (UINT64)View.Header.SizeListOffset + (UINT64)slot++ * sizeof(PointerSizeEntry) +
                        __builtin_offsetof(PointerSizeEntry, CurrentSize);
      if ((t.Entry & TOKEN_MAPPED_BIT) == 0 && (TouchesTables(View, sizeWord, sizeof(UINT16), TRUE) ||
                                                IndexOverlaps(View, sizeWord, sizeof(UINT16), FALSE))) {
        return Fail(Result, PcdCheckSizeWordOverlaps, i, sizeWord);
      }
    }
    UINT64 offset = 0;
    if (t.ValueSize == 0 || !WrittenValueOf(View, t, &offset)) continue;
    if (IndexOverlaps(View, offset, t.ValueSize, FALSE)) {
      return Fail(Result, PcdCheckValueOverlapsIndices, i, offset);
    }
  }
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
  if (StringEnd(View, Index, VARIABLE_NAME_STRING) == 0) {
    return Fail(Result, PcdCheckVariableName, Index, PoolOffset(View, View.Load32(T.Item)));
  }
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

// The number of pointer tokens of the (checked) token table, and the size of the SKU list
// the checks guard.
VOID CountTables(DatabaseView &View, BOOLEAN IsPei) {
  View.PointerCount = 0;
  for (UINT32 i = 0; i < View.Header.TokenListCount; ++i) {
    if (TokenSizeCode(EntryAt(View, i)) == 0) ++View.PointerCount;
  }
  View.SkuListChecked = !IsPei;
  View.SkuListSize = IsPei ? 0 : 8 + View.Load64(View.Header.SkuListOffset) * 8;
}

// Every check of the database itself, in order, up to the written bytes; the string ends
// and the range index stay in the view for the patch checks.
EFI_STATUS CheckDatabase(DatabaseView &view, UINTN AvailableSize, BOOLEAN IsPei, UINTN TokenBase,
                         PcdValidationResult *Result) {
  const DatabaseHeader &h = view.Header;
  UINT64 storage = (UINT64)h.ImageSize + h.ZeroFillSize;
  // The driver adds the two sizes as 32-bit values to size its copy.
  if (storage > 0xFFFFFFFFull) return Fail(Result, PcdCheckStorageSizeOverflow, 0, storage);
  if (h.ImageSize > AvailableSize) return Fail(Result, PcdCheckImageSizeBeyondImage, 0, h.ImageSize);
  if (IsPei) {
    // Used in place: the header and the zero-filled storage are the hand-off's own bytes.
    if (view.Storage > AvailableSize) {
      return Fail(Result, PcdCheckZeroFillBeyondHandOff, 0, view.Storage);
    }
  } else if (h.ImageSize < PCD_DATABASE_HEADER_SIZE) {
    // The copy holds ImageSize bytes of the image; a shorter image would leave the copy's
    // header partly zero, unlike the one checked here.
    return Fail(Result, PcdCheckImageSizeBelowHeader, 0, h.ImageSize);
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

  // Only now are the tables known to lie in the readable bytes.
  CountTables(view, IsPei);
  if (view.PointerCount != 0 && !view.Inside(h.SizeListOffset, (UINT64)view.PointerCount * sizeof(PointerSizeEntry))) {
    return Fail(Result, PcdCheckSizeTable, 0, h.SizeListOffset);
  }

  if (!IsPei) {
    if (!view.Inside(h.SkuListOffset, 8)) return Fail(Result, PcdCheckSkuList, 0, h.SkuListOffset);
    UINT64 count = view.Load64(h.SkuListOffset);
    if (count > (view.Storage - h.SkuListOffset - 8) / 8) {
      return Fail(Result, PcdCheckSkuList, 0, h.SkuListOffset);
    }
  }

  if (h.StringPoolOffset > view.Storage) {
    return Fail(Result, PcdCheckStringPool, 0, h.StringPoolOffset);
  }

  BOOLEAN names = h.NameListOffset != 0 && h.TokenListCount != 0;
  if (names && !view.Inside(h.NameListOffset, (UINT64)h.TokenListCount * sizeof(TokenNameEntry))) {
    return Fail(Result, PcdCheckNameTable, 0, h.NameListOffset);
  }
  EFI_STATUS status = FindStringEnds(view);
  if (EFI_ERROR(status)) return status;
  for (UINT32 i = 0; names && i < h.TokenListCount; ++i) {
    for (UINT32 which = 0; which < VARIABLE_NAME_STRING; ++which) {
      UINT64 name = 0;
      StringStart(view, i, which, &name);
      if (StringEnd(view, i, which) == 0) return Fail(Result, PcdCheckNameString, i, name);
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
    status = CheckToken(view, i, t, Result);
    if (EFI_ERROR(status)) return status;
  }
  return CheckWrittenBytes(view, IsPei, Result);
}

EFI_STATUS CheckPatchChain(const DatabaseView &View, UINT8 *Image, UINTN ImageSize, PcdValidationResult *Result,
                           PcdDroppedBlocks *Dropped);

// The view of a database whose header has been read; nothing past the header is read
// until the checks have shown where the readable bytes end.
VOID OpenView(DatabaseView &View, const UINT8 *Database, BOOLEAN IsPei, const PcdValidationScratch *Scratch) {
  View = {};
  View.Bytes = Database;
  View.Scratch = Scratch;
  View.Header = ReadDatabaseHeader(Database);
  View.Storage = PcdDatabaseStorageSize(Database);
  View.Readable = IsPei ? View.Storage : View.Header.ImageSize;
}

VOID CloseView(DatabaseView &View) {
  if (View.StringEnds != nullptr) View.Scratch->Free(View.StringEnds);
  if (View.Ranges.Keys != nullptr) View.Scratch->Free(View.Ranges.Keys);
}

VOID ClearResult(PcdValidationResult *Result) {
  Result->Check = PcdCheckPassed;
  Result->Index = 0;
  Result->Offset = 0;
}

}  // namespace

EFI_STATUS ValidatePcdImage(const UINT8 *Database, UINTN AvailableSize, BOOLEAN IsPei, UINTN TokenBase,
                            UINT8 *PatchImage, UINTN PatchImageSize, const PcdValidationScratch *Scratch,
                            PcdValidationResult *Result, PcdDroppedBlocks *Dropped) {
  if (Database == nullptr || Scratch == nullptr || Result == nullptr) return EFI_INVALID_PARAMETER;
  ClearResult(Result);
  // Only the header's bytes may be read before the size is known to cover them.
  if (AvailableSize < PCD_DATABASE_HEADER_SIZE) return Fail(Result, PcdCheckHeaderTruncated, 0, AvailableSize);
  DatabaseView view;
  OpenView(view, Database, IsPei, Scratch);
  EFI_STATUS status = CheckDatabase(view, AvailableSize, IsPei, TokenBase, Result);
  if (!EFI_ERROR(status) && PatchImage != nullptr) {
    status = CheckPatchChain(view, PatchImage, PatchImageSize, Result, Dropped);
  }
  CloseView(view);
  return status;
}

EFI_STATUS ValidatePcdDatabase(const UINT8 *Database, UINTN AvailableSize, BOOLEAN IsPei, UINTN TokenBase,
                               const PcdValidationScratch *Scratch, PcdValidationResult *Result) {
  return ValidatePcdImage(Database, AvailableSize, IsPei, TokenBase, nullptr, 0, Scratch, Result, nullptr);
}

EFI_STATUS ValidatePcdSkuPatches(UINT8 *Image, UINTN ImageSize, const UINT8 *Database, BOOLEAN IsPei,
                                 const PcdValidationScratch *Scratch, PcdValidationResult *Result,
                                 PcdDroppedBlocks *Dropped) {
  if (Image == nullptr || Database == nullptr || Scratch == nullptr || Result == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ClearResult(Result);
  DatabaseView view;
  OpenView(view, Database, IsPei, Scratch);
  CountTables(view, IsPei);
  EFI_STATUS status = FindStringEnds(view);
  if (!EFI_ERROR(status)) status = BuildRangeIndex(view);
  if (!EFI_ERROR(status)) status = CheckPatchChain(view, Image, ImageSize, Result, Dropped);
  CloseView(view);
  return status;
}

const CHAR8 *PcdValidationCheckName(UINT32 Check) {
  switch (Check) {
    case PcdCheckPassed:
      return "passed";
    case PcdCheckHeaderTruncated:
      return "header truncated (fewer than 80 bytes)";
    case PcdCheckImageSizeBeyondImage:
      return "ImageSize beyond the end of the image";
    case PcdCheckImageSizeBelowHeader:
      return "ImageSize smaller than the header";
    case PcdCheckStorageSizeOverflow:
      return "ImageSize + ZeroFillSize does not fit 32 bits";
    case PcdCheckZeroFillBeyondHandOff:
      return "zero-filled storage beyond the hand-off data";
    case PcdCheckTokenTable:
      return "token table outside the database";
    case PcdCheckGuidTable:
      return "GUID table outside the database";
    case PcdCheckGuidMapTable:
      return "GUID map outside the database";
    case PcdCheckGuidMapCount:
      return "GuidMapCount larger than TokenListCount";
    case PcdCheckGuidMapGuidIndex:
      return "GUID map entry's GuidIndex beyond the GUID table";
    case PcdCheckGuidMapLocalToken:
      return "GUID map entry's LocalToken outside its database";
    case PcdCheckSizeTable:
      return "pointer-size table outside the database";
    case PcdCheckPointerCurrentSize:
      return "pointer token's CurrentSize above its MaximumSize";
    case PcdCheckSkuList:
      return "SKU id list outside the database";
    case PcdCheckStringPool:
      return "string pool outside the database";
    case PcdCheckNameTable:
      return "token name table outside the database";
    case PcdCheckNameString:
      return "token name not terminated inside the database";
    case PcdCheckItem:
      return "token item outside the database";
    case PcdCheckStringValue:
      return "string value outside the database";
    case PcdCheckVariableName:
      return "variable name not terminated inside the database";
    case PcdCheckVariableGuidIndex:
      return "variable binding's GuidIndex beyond the GUID table";
    case PcdCheckVariableDefault:
      return "variable default value outside the database";
    case PcdCheckValueOverlapsTables:
      return "token value overlaps the header or the tables";
    case PcdCheckPatchBlockHead:
      return "SKU patch block head past the end of the image";
    case PcdCheckPatchBlockLength:
      return "SKU patch block length invalid";
    case PcdCheckPatchOffset:
      return "SKU patch outside the database";
    case PcdCheckPatchStructure:
      return "SKU patch on the database's tables or indices";
    case PcdCheckValueOverlapsIndices:
      return "token value overlaps an index or a string terminator";
    case PcdCheckSizeWordOverlaps:
      return "pointer size word overlaps the tables, an index or a terminator";
    case PcdCheckWrittenHeaderOverlaps:
      return "ActiveSku overlaps the tables, an index or a terminator";
    default:
      return "unknown check";
  }
}

UINTN PcdImpliedTokenBase(const UINT8 *Image, UINTN ImageSize) {
  if (Image == nullptr || ImageSize < PCD_DATABASE_HEADER_SIZE) return 0;
  DatabaseHeader h = ReadDatabaseHeader(Image);
  if ((UINT64)h.GuidMapOffset + (UINT64)h.GuidMapCount * sizeof(GuidMapEntry) > ImageSize) return 0;
  UINTN largest = 0;
  for (UINT32 j = 0; j < h.GuidMapCount; ++j) {
    UINT16 localToken = LoadLe16(Image + h.GuidMapOffset + (UINT64)j * sizeof(GuidMapEntry) +
                                 __builtin_offsetof(GuidMapEntry, LocalToken));
    if (localToken > largest) largest = localToken;
  }
  return largest > h.TokenListCount ? largest - h.TokenListCount : 0;
}

namespace {

EFI_STATUS CheckPatchChain(const DatabaseView &View, UINT8 *Image, UINTN ImageSize, PcdValidationResult *Result,
                           PcdDroppedBlocks *Dropped) {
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
        } else if (TouchesTables(View, offset, 1, TRUE) || PatchTouchesTokens(View, offset, value)) {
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
