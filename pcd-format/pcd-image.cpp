// Format-level accessors over the PEI and DXE databases.
#include "pcd-format/pcd-image.h"

#include "support/memory.h"

namespace {

// Writes the patches of the block at BlockOffset of image into database, skipping any
// whose offset lies outside the database's storage (validation refuses such images; the
// skip keeps a database that was never validated from being written outside).
void WritePatches(const UINT8 *Image, UINTN ImageSize, UINTN BlockOffset, UINT8 *Database) {
  UINT32 blockLength = LoadLe32(Image + BlockOffset + __builtin_offsetof(SkuPatchBlock, BlockLength));
  // Taken once, before the first write: a patch may hit the header's own size fields, and the
  // bound must not move with them. The zero-filled storage counts too, so patches can reach items
  // there.
  UINT64 storage = PcdDatabaseStorageSize(Database);
  UINT64 end = (UINT64)BlockOffset + blockLength;
  // Patches fill the block after its 20-byte head, so a length of 28 holds two. A patch that would
  // cross the end of the image stops the loop, whatever length the block gives.
  for (UINT64 at = BlockOffset + SKU_PATCH_BLOCK_HEAD_SIZE; at < end; at += SKU_PATCH_SIZE) {
    if (at + SKU_PATCH_SIZE > ImageSize) break;
    UINT32 patch = LoadLe32(Image + at);
    // The low 24 bits are the target offset and the top byte is the new value: 0x5A000123 stores
    // 0x5A at offset 0x123.
    UINT32 offset = patch & SKU_PATCH_OFFSET_MASK;
    if (offset >= storage) continue;
    Database[offset] = (UINT8)(patch >> SKU_PATCH_VALUE_SHIFT);
  }
}

// Restores the max-heap below Root by swapping its key with the larger child until neither child
// is larger. Both subtrees of Root must already be heaps. Keys at End and beyond are left alone,
// which lets the sort keep its finished tail there.
void SiftDown(UINT64 *Keys, UINTN Root, UINTN End) {
  for (UINTN child; (child = 2 * Root + 1) < End; Root = child) {
    if (child + 1 < End && Keys[child] < Keys[child + 1]) ++child;
    if (Keys[Root] >= Keys[child]) return;
    UINT64 swap = Keys[Root];
    Keys[Root] = Keys[child];
    Keys[child] = swap;
  }
}

}  // namespace

void SortPcdKeys(UINT64 *Keys, UINTN Count) {
  // Builds the heap from the last parent back to the root, so the subtrees are heaps before their
  // parent is sifted. The loop below then moves the largest remaining key to the end of a
  // shrinking heap. Neither loop body runs for a Count of 0 or 1.
  for (UINTN i = Count / 2; i-- > 0;) SiftDown(Keys, i, Count);
  for (UINTN end = Count; end-- > 1;) {
    UINT64 top = Keys[0];
    Keys[0] = Keys[end];
    Keys[end] = top;
    SiftDown(Keys, 0, end);
  }
}

UINT64 PcdDatabaseStorageSize(const UINT8 *Database) {
  // Summed in 64 bits because two 32-bit header fields can exceed 32 bits together.
  UINT64 size = (UINT64)PCD_HEADER_FIELD_32(Database, ImageSize) + PCD_HEADER_FIELD_32(Database, ZeroFillSize);
  return size < PCD_DATABASE_HEADER_SIZE ? PCD_DATABASE_HEADER_SIZE : size;
}

UINT32 TokenEntryAt(const UINT8 *Database, UINT32 EntryIndex) {
  UINT32 table = PCD_HEADER_FIELD_32(Database, TokenListOffset);
  return LoadLe32(Database + table + (UINT64)EntryIndex * sizeof(UINT32));
}

UINT8 *PointerSizeEntryAt(UINT8 *Database, UINT32 EntryIndex) {
  if (TokenSizeCode(TokenEntryAt(Database, EntryIndex)) != 0) return nullptr;
  // No index is stored: the slot is the number of pointer tokens before this one.
  UINT32 slot = 0;
  // With size codes 4, 0, 1, 0, entry 3 gets slot 1, since entry 1 is the one pointer token before
  // it. The size list must therefore keep the order of the token table, and the cost grows with
  // EntryIndex.
  for (UINT32 i = 0; i < EntryIndex; ++i) {
    if (TokenSizeCode(TokenEntryAt(Database, i)) == 0) ++slot;
  }
  UINT32 table = PCD_HEADER_FIELD_32(Database, SizeListOffset);
  return Database + table + (UINT64)slot * sizeof(PointerSizeEntry);
}

VariableBinding ReadVariableBinding(const UINT8 *Database, UINT32 Entry) {
  VariableBinding binding = {};
  __builtin_memcpy(&binding, Database + TokenItemOffset(Entry), VARIABLE_BINDING_SIZE);
  return binding;
}

UINT8 *StringPoolAddress(UINT8 *Database) { return Database + PCD_HEADER_FIELD_32(Database, StringPoolOffset); }

BOOLEAN TokenNamesAt(UINT8 *Database, UINT32 EntryIndex, const CHAR8 **SpaceName, const CHAR8 **TokenName) {
  *SpaceName = nullptr;
  *TokenName = nullptr;
  UINT32 table = PCD_HEADER_FIELD_32(Database, NameListOffset);
  if (table == 0) return FALSE;
  const UINT8 *at = Database + table + (UINT64)EntryIndex * sizeof(TokenNameEntry);
  const UINT8 *pool = StringPoolAddress(Database);
  *SpaceName = reinterpret_cast<const CHAR8 *>(pool + LoadLe32(at));
  *TokenName =
      reinterpret_cast<const CHAR8 *>(pool + LoadLe32(at + __builtin_offsetof(TokenNameEntry, TokenNameIndex)));
  return TRUE;
}

BOOLEAN FindTokenEntry(const PcdDatabaseSet *Set, UINTN TokenNumber, PcdTokenLocation *Location) {
  // With 10 PEI tokens, 5 missing and 20 DXE tokens, number 10 is PEI entry 9, numbers 11 to 15
  // are refused, 16 is DXE entry 0 and 35 is DXE entry 19. The test against dxeBase comes before
  // the subtraction, which would otherwise wrap. Location is written on success only.
  UINTN peiCount = PcdTokenCount(Set->PeiDatabase);
  UINTN dxeBase = peiCount + Set->MissingPeiTokens;
  if (TokenNumber == 0) return FALSE;
  if (TokenNumber <= peiCount) {
    Location->Database = Set->PeiDatabase;
    Location->EntryIndex = (UINT32)(TokenNumber - 1);
  } else if (TokenNumber > dxeBase && TokenNumber - dxeBase <= PcdTokenCount(Set->DxeDatabase)) {
    Location->Database = Set->DxeDatabase;
    Location->EntryIndex = (UINT32)(TokenNumber - dxeBase - 1);
  } else {
    return FALSE;
  }
  Location->Entry = TokenEntryAt(Location->Database, Location->EntryIndex);
  return TRUE;
}

UINT8 *ItemAddress(UINT8 *Database, UINT32 Entry) { return Database + TokenItemOffset(Entry); }

UINT8 *PointerSizeSlot(const PcdDatabaseSet *Set, UINTN TokenNumber) {
  PcdTokenLocation location;
  if (!FindTokenEntry(Set, TokenNumber, &location)) return nullptr;
  return PointerSizeEntryAt(location.Database, location.EntryIndex);
}

// From must not exceed GuidMapCount, or the distance to the end turns negative. From equal to the
// count is fine and returns the count, so a caller can resume at the last hit plus one.
UINT32 FindGuidMapEntry(const UINT8 *Database, UINT32 From, UINT16 GuidIndex, UINT32 Number) {
  constexpr UINTN GROUP = 16 * sizeof(GuidMapEntry);
  const UINT8 *map = Database + PCD_HEADER_FIELD_32(Database, GuidMapOffset);
  UINT32 count = PcdGuidMapCount(Database);
  const UINT8 *at = map + (UINT64)From * sizeof(GuidMapEntry);
  const UINT8 *end = map + (UINT64)count * sizeof(GuidMapEntry);
  // Rounded down to whole groups so that the unrolled compares stay inside the map: 35 entries
  // from index 0 give two groups, and the last loop takes the other three.
  const UINT8 *groupsEnd = at + (UINTN)(end - at) / GROUP * GROUP;
  UINT64 key = GuidMapKey(GuidIndex, Number);
  for (;;) {
    for (; at < groupsEnd; at += GROUP) {
      // Each break leaves at on the matching entry and skips the group step; the first entry needs
      // no adjustment.
      if (LoadLe32(at) == Number) break;
      if (LoadLe32(at + 8) == Number) {
        at += 8;
        break;
      }
      if (LoadLe32(at + 16) == Number) {
        at += 16;
        break;
      }
      if (LoadLe32(at + 24) == Number) {
        at += 24;
        break;
      }
      if (LoadLe32(at + 32) == Number) {
        at += 32;
        break;
      }
      if (LoadLe32(at + 40) == Number) {
        at += 40;
        break;
      }
      if (LoadLe32(at + 48) == Number) {
        at += 48;
        break;
      }
      if (LoadLe32(at + 56) == Number) {
        at += 56;
        break;
      }
      if (LoadLe32(at + 64) == Number) {
        at += 64;
        break;
      }
      if (LoadLe32(at + 72) == Number) {
        at += 72;
        break;
      }
      if (LoadLe32(at + 80) == Number) {
        at += 80;
        break;
      }
      if (LoadLe32(at + 88) == Number) {
        at += 88;
        break;
      }
      if (LoadLe32(at + 96) == Number) {
        at += 96;
        break;
      }
      if (LoadLe32(at + 104) == Number) {
        at += 104;
        break;
      }
      if (LoadLe32(at + 112) == Number) {
        at += 112;
        break;
      }
      if (LoadLe32(at + 120) == Number) {
        at += 120;
        break;
      }
    }
    // No number matched in the whole groups, so what is left is a tail of fewer than sixteen
    // entries.
    if (at >= groupsEnd) break;
    // The mask drops LocalToken. Index 3 with number 0x1234 gives the key 0x0003000000001234,
    // whatever token the entry maps to.
    if ((LoadLe64(at) & GUID_MAP_KEY_MASK) == key) return (UINT32)((at - map) / sizeof(GuidMapEntry));
    at += sizeof(GuidMapEntry);
    // Realign the groups to the entry after the one that matched in number only.
    groupsEnd = at + (UINTN)(end - at) / GROUP * GROUP;
  }
  for (; at < end; at += sizeof(GuidMapEntry)) {
    if ((LoadLe64(at) & GUID_MAP_KEY_MASK) == key) return (UINT32)((at - map) / sizeof(GuidMapEntry));
  }
  return count;
}

BOOLEAN FindGuidIndex(const UINT8 *Database, const EFI_GUID *Guid, UINT16 *GuidIndex) {
  UINT16 count = PCD_HEADER_FIELD_16(Database, GuidListCount);
  const UINT8 *table = Database + PCD_HEADER_FIELD_32(Database, GuidListOffset);
  for (UINT16 i = 0; i < count; ++i) {
    if (GuidEquals(reinterpret_cast<const EFI_GUID *>(table + (UINTN)i * sizeof(EFI_GUID)), Guid)) {
      *GuidIndex = i;
      // The first match wins if the table holds a GUID twice. GuidIndex is left unwritten when
      // nothing matches.
      return TRUE;
    }
  }
  return FALSE;
}

EFI_PCD_TYPE PcdTypeOf(UINT32 Entry) {
  switch (TokenSizeCode(Entry)) {
    case 0:
      return EFI_PCD_TYPE_PTR;
    case 1:
      // The boolean flag is consulted for one-byte tokens alone, because other sizes give that bit
      // no meaning.
      return (Entry & TOKEN_BOOLEAN_FLAG) != 0 ? EFI_PCD_TYPE_BOOL : EFI_PCD_TYPE_8;
    case 2:
      return EFI_PCD_TYPE_16;
    case 4:
      return EFI_PCD_TYPE_32;
    case 8:
      return EFI_PCD_TYPE_64;
    default:
      return EFI_PCD_TYPE_8;
  }
}

UINTN TokenSize(const PcdDatabaseSet *Set, UINTN TokenNumber) {
  PcdTokenLocation location;
  if (!FindTokenEntry(Set, TokenNumber, &location)) return 0;
  UINT32 sizeCode = TokenSizeCode(location.Entry);
  // Fixed-size tokens are answered from the entry itself, without the counting walk to the size
  // table.
  if (sizeCode != 0) return sizeCode;
  UINTN size = 0;
  UINTN maximumSize = 0;
  ReadPointerSize(Set, TokenNumber, &size, &maximumSize);
  return size;
}

BOOLEAN ReadPointerSize(const PcdDatabaseSet *Set, UINTN TokenNumber, UINTN *Size, UINTN *MaximumSize) {
  *Size = 0;
  *MaximumSize = 0;
  PcdTokenLocation location;
  if (!FindTokenEntry(Set, TokenNumber, &location)) return FALSE;
  UINT8 *slot = PointerSizeEntryAt(location.Database, location.EntryIndex);
  if (slot == nullptr) return FALSE;
  *MaximumSize = LoadLe16(slot);
  *Size = PresentPointerSize(location.Entry, slot);
  return TRUE;
}

UINT16 PresentPointerSize(UINT32 Entry, const UINT8 *SizeEntry) {
  UINT16 maximum = LoadLe16(SizeEntry);
  UINT16 current = LoadLe16(SizeEntry + __builtin_offsetof(PointerSizeEntry, CurrentSize));
  // A SKU patch may rewrite the size word; a caller reading the value must never be told
  // of more bytes than the item holds.
  return ((Entry & TOKEN_MAPPED_BIT) != 0 || current > maximum) ? maximum : current;
}

BOOLEAN WritePointerSize(const PcdDatabaseSet *Set, UINTN TokenNumber, UINTN *Size) {
  PcdTokenLocation location;
  if (!FindTokenEntry(Set, TokenNumber, &location)) return FALSE;
  UINT8 *slot = PointerSizeEntryAt(location.Database, location.EntryIndex);
  if (slot == nullptr) return FALSE;
  // Tested before the limit so that a refused mapped token leaves *Size as the caller passed it.
  if ((location.Entry & TOKEN_MAPPED_BIT) != 0) return FALSE;
  UINT16 maximum = LoadLe16(slot);
  // Compared at full width before the cast below: 0x10004 is refused rather than stored as 4. The
  // caller gets the limit back in *Size and nothing is written to the slot.
  if (*Size > maximum) {
    *Size = maximum;
    return FALSE;
  }
  StoreLe16(slot + __builtin_offsetof(PointerSizeEntry, CurrentSize), (UINT16)*Size);
  return TRUE;
}

UINTN FindSkuPatchBlock(const UINT8 *Image, UINTN ImageSize, UINTN ChainStart, UINT64 Sku) {
  // The default SKU's values are the database itself: no block produces it, and blocks
  // that validation dropped are marked as producing it.
  if (Sku == 0) return ImageSize;
  // Blocks start on 8-byte boundaries, so a chain start of 0x123 becomes 0x128.
  UINT64 at = AlignUpToPatchBlock(ChainStart);
  while (at < ImageSize) {
    if (at + SKU_PATCH_BLOCK_HEAD_SIZE > ImageSize) break;
    UINT32 blockLength = LoadLe32(Image + at + __builtin_offsetof(SkuPatchBlock, BlockLength));
    // A block shorter than its head would make the walk stand still.
    if (blockLength < SKU_PATCH_BLOCK_HEAD_SIZE || at + blockLength > ImageSize) break;
    // A block that builds on another SKU is passed over, since its patches assume that SKU's
    // values are already in place.
    if (LoadLe64(Image + at) == Sku && LoadLe64(Image + at + __builtin_offsetof(SkuPatchBlock, BaseSku)) == 0) {
      return (UINTN)at;
    }
    // A block at 0x128 of length 28 ends at 0x144, so the next one is looked for at 0x148.
    at = AlignUpToPatchBlock(at + blockLength);
  }
  return ImageSize;
}

EFI_STATUS ApplySkuPatches(const PcdDatabaseSet *Set, UINT64 Sku, BOOLEAN IncludePei) {
  if (IncludePei && Set->PeiFullImage != nullptr) {
    // The chain start comes from the live database's header while the blocks are read from the
    // full image, so both must describe the same layout.
    UINTN chainStart = PCD_HEADER_FIELD_32(Set->PeiDatabase, ImageSize);
    UINTN block = FindSkuPatchBlock(Set->PeiFullImage, Set->PeiFullImageSize, chainStart, Sku);
    // Returns before any write, so neither database has changed at this point.
    if (block >= Set->PeiFullImageSize) return EFI_NOT_FOUND;
    WritePatches(Set->PeiFullImage, Set->PeiFullImageSize, block, Set->PeiDatabase);
  }

  UINTN chainStart = PCD_HEADER_FIELD_32(Set->DxeDatabase, ImageSize);
  // A database of 0x7D bytes in an image of 0x80 has no chain, and this succeeds before the search
  // could report EFI_NOT_FOUND.
  if (AlignUpToPatchBlock(chainStart) == Set->DxeImageSize) return EFI_SUCCESS;
  UINTN block = FindSkuPatchBlock(Set->DxeImage, Set->DxeImageSize, chainStart, Sku);
  if (block >= Set->DxeImageSize) return EFI_NOT_FOUND;
  WritePatches(Set->DxeImage, Set->DxeImageSize, block, Set->DxeDatabase);
  return EFI_SUCCESS;
}
