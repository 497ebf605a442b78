// Format-level accessors over the PEI and DXE databases.
#include "pcd-format/pcd-image.h"

#include "support/memory.h"

namespace {

// Writes the patches of the block at blockOffset of image into database, skipping any
// whose offset lies outside the database's storage (validation refuses such images; the
// skip keeps a database that was never validated from being written outside).
void WritePatches(const UINT8 *image, UINTN imageSize, UINTN blockOffset, UINT8 *database) {
  UINT32 blockLength = PcdLoad32(image + blockOffset + __builtin_offsetof(SkuPatchBlock, BlockLength));
  UINT64 storage = PcdDatabaseStorageSize(database);
  UINT64 end = (UINT64)blockOffset + blockLength;
  for (UINT64 at = blockOffset + SKU_PATCH_BLOCK_HEAD_SIZE; at < end; at += SKU_PATCH_SIZE) {
    if (at + SKU_PATCH_SIZE > imageSize) break;
    UINT32 patch = PcdLoad32(image + at);
    UINT32 offset = patch & SKU_PATCH_OFFSET_MASK;
    if (offset >= storage) continue;
    database[offset] = (UINT8)(patch >> SKU_PATCH_VALUE_SHIFT);
  }
}

void SiftDown(UINT64 *keys, UINTN root, UINTN end) {
  for (UINTN child; (child = 2 * root + 1) < end; root = child) {
    if (child + 1 < end && keys[child] < keys[child + 1]) ++child;
    if (keys[root] >= keys[child]) return;
    UINT64 swap = keys[root];
    keys[root] = keys[child];
    keys[child] = swap;
  }
}

}  // namespace

void SortPcdKeys(UINT64 *keys, UINTN count) {
  for (UINTN i = count / 2; i-- > 0;) SiftDown(keys, i, count);
  for (UINTN end = count; end-- > 1;) {
    UINT64 top = keys[0];
    keys[0] = keys[end];
    keys[end] = top;
    SiftDown(keys, 0, end);
  }
}

UINT64 PcdDatabaseStorageSize(const UINT8 *database) {
  UINT64 size = (UINT64)PCD_HEADER_FIELD_32(database, ImageSize) +
                PCD_HEADER_FIELD_32(database, ZeroFillSize);
  return size < PCD_DATABASE_HEADER_SIZE ? PCD_DATABASE_HEADER_SIZE : size;
}

UINT32 TokenEntryAt(const UINT8 *database, UINT32 entryIndex) {
  UINT32 table = PCD_HEADER_FIELD_32(database, TokenListOffset);
  return PcdLoad32(database + table + (UINT64)entryIndex * sizeof(UINT32));
}

UINT8 *PointerSizeEntryAt(UINT8 *database, UINT32 entryIndex) {
  if (TokenSizeCode(TokenEntryAt(database, entryIndex)) != 0) return nullptr;
  // No index is stored: the slot is the number of pointer tokens before this one.
  UINT32 slot = 0;
  for (UINT32 i = 0; i < entryIndex; ++i) {
    if (TokenSizeCode(TokenEntryAt(database, i)) == 0) ++slot;
  }
  UINT32 table = PCD_HEADER_FIELD_32(database, SizeListOffset);
  return database + table + (UINT64)slot * sizeof(PointerSizeEntry);
}

VariableBinding ReadVariableBinding(const UINT8 *database, UINT32 entry) {
  VariableBinding binding = {};
  __builtin_memcpy(&binding, database + TokenItemOffset(entry), VARIABLE_BINDING_SIZE);
  return binding;
}

UINT8 *StringPoolAddress(UINT8 *database) {
  return database + PCD_HEADER_FIELD_32(database, StringPoolOffset);
}

BOOLEAN TokenNamesAt(UINT8 *database, UINT32 entryIndex, const CHAR8 **spaceName,
                     const CHAR8 **tokenName) {
  *spaceName = nullptr;
  *tokenName = nullptr;
  UINT32 table = PCD_HEADER_FIELD_32(database, NameListOffset);
  if (table == 0) return FALSE;
  const UINT8 *at = database + table + (UINT64)entryIndex * sizeof(TokenNameEntry);
  const UINT8 *pool = StringPoolAddress(database);
  *spaceName = reinterpret_cast<const CHAR8 *>(pool + PcdLoad32(at));
  *tokenName = reinterpret_cast<const CHAR8 *>(
      pool + PcdLoad32(at + __builtin_offsetof(TokenNameEntry, TokenNameIndex)));
  return TRUE;
}

BOOLEAN FindTokenEntry(const PcdDatabaseSet *set, UINTN tokenNumber, PcdTokenLocation *location) {
  UINTN peiCount = PcdTokenCount(set->PeiDatabase);
  UINTN dxeBase = peiCount + set->MissingPeiTokens;
  if (tokenNumber == 0) return FALSE;
  if (tokenNumber <= peiCount) {
    location->Database = set->PeiDatabase;
    location->EntryIndex = (UINT32)(tokenNumber - 1);
  } else if (tokenNumber > dxeBase && tokenNumber - dxeBase <= PcdTokenCount(set->DxeDatabase)) {
    location->Database = set->DxeDatabase;
    location->EntryIndex = (UINT32)(tokenNumber - dxeBase - 1);
  } else {
    return FALSE;
  }
  location->Entry = TokenEntryAt(location->Database, location->EntryIndex);
  return TRUE;
}

UINT8 *ItemAddress(UINT8 *database, UINT32 entry) { return database + TokenItemOffset(entry); }

UINT8 *PointerSizeSlot(const PcdDatabaseSet *set, UINTN tokenNumber) {
  PcdTokenLocation location;
  if (!FindTokenEntry(set, tokenNumber, &location)) return nullptr;
  return PointerSizeEntryAt(location.Database, location.EntryIndex);
}

UINT32 FindGuidMapEntry(const UINT8 *database, UINT32 from, UINT16 guidIndex, UINT32 number) {
  constexpr UINTN GROUP = 16 * sizeof(GuidMapEntry);
  const UINT8 *map = database + PCD_HEADER_FIELD_32(database, GuidMapOffset);
  UINT32 count = PcdGuidMapCount(database);
  const UINT8 *at = map + (UINT64)from * sizeof(GuidMapEntry);
  const UINT8 *end = map + (UINT64)count * sizeof(GuidMapEntry);
  const UINT8 *groupsEnd = at + (UINTN)(end - at) / GROUP * GROUP;
  UINT64 key = GuidMapKey(guidIndex, number);
  for (;;) {
    for (; at < groupsEnd; at += GROUP) {
      if (PcdLoad32(at) == number) break;
      if (PcdLoad32(at + 8) == number) {
        at += 8;
        break;
      }
      if (PcdLoad32(at + 16) == number) {
        at += 16;
        break;
      }
      if (PcdLoad32(at + 24) == number) {
        at += 24;
        break;
      }
      if (PcdLoad32(at + 32) == number) {
        at += 32;
        break;
      }
      if (PcdLoad32(at + 40) == number) {
        at += 40;
        break;
      }
      if (PcdLoad32(at + 48) == number) {
        at += 48;
        break;
      }
      if (PcdLoad32(at + 56) == number) {
        at += 56;
        break;
      }
      if (PcdLoad32(at + 64) == number) {
        at += 64;
        break;
      }
      if (PcdLoad32(at + 72) == number) {
        at += 72;
        break;
      }
      if (PcdLoad32(at + 80) == number) {
        at += 80;
        break;
      }
      if (PcdLoad32(at + 88) == number) {
        at += 88;
        break;
      }
      if (PcdLoad32(at + 96) == number) {
        at += 96;
        break;
      }
      if (PcdLoad32(at + 104) == number) {
        at += 104;
        break;
      }
      if (PcdLoad32(at + 112) == number) {
        at += 112;
        break;
      }
      if (PcdLoad32(at + 120) == number) {
        at += 120;
        break;
      }
    }
    if (at >= groupsEnd) break;
    if ((PcdLoad64(at) & GUID_MAP_KEY_MASK) == key) return (UINT32)((at - map) / sizeof(GuidMapEntry));
    at += sizeof(GuidMapEntry);
    // Realign the groups to the entry after the one that matched in number only.
    groupsEnd = at + (UINTN)(end - at) / GROUP * GROUP;
  }
  for (; at < end; at += sizeof(GuidMapEntry)) {
    if ((PcdLoad64(at) & GUID_MAP_KEY_MASK) == key) return (UINT32)((at - map) / sizeof(GuidMapEntry));
  }
  return count;
}

BOOLEAN FindGuidIndex(const UINT8 *database, const EFI_GUID *guid, UINT16 *guidIndex) {
  UINT16 count = PCD_HEADER_FIELD_16(database, GuidListCount);
  const UINT8 *table = database + PCD_HEADER_FIELD_32(database, GuidListOffset);
  for (UINT16 i = 0; i < count; ++i) {
    const UINT8 *entry = table + (UINTN)i * sizeof(EFI_GUID);
    if (PcdLoad64(entry) == PcdLoad64(reinterpret_cast<const UINT8 *>(guid)) &&
        PcdLoad64(entry + 8) == PcdLoad64(reinterpret_cast<const UINT8 *>(guid) + 8)) {
      *guidIndex = i;
      return TRUE;
    }
  }
  return FALSE;
}

EFI_PCD_TYPE PcdTypeOf(UINT32 entry) {
  switch (TokenSizeCode(entry)) {
    case 0:
      return EFI_PCD_TYPE_PTR;
    case 1:
      return (entry & TOKEN_BOOLEAN_FLAG) != 0 ? EFI_PCD_TYPE_BOOL : EFI_PCD_TYPE_8;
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

UINTN TokenSize(const PcdDatabaseSet *set, UINTN tokenNumber) {
  PcdTokenLocation location;
  if (!FindTokenEntry(set, tokenNumber, &location)) return 0;
  UINT32 sizeCode = TokenSizeCode(location.Entry);
  if (sizeCode != 0) return sizeCode;
  UINTN size = 0;
  UINTN maximumSize = 0;
  ReadPointerSize(set, tokenNumber, &size, &maximumSize);
  return size;
}

BOOLEAN ReadPointerSize(const PcdDatabaseSet *set, UINTN tokenNumber, UINTN *size,
                        UINTN *maximumSize) {
  *size = 0;
  *maximumSize = 0;
  PcdTokenLocation location;
  if (!FindTokenEntry(set, tokenNumber, &location)) return FALSE;
  UINT8 *slot = PointerSizeEntryAt(location.Database, location.EntryIndex);
  if (slot == nullptr) return FALSE;
  UINT16 maximum = PcdLoad16(slot);
  UINT16 current = PcdLoad16(slot + __builtin_offsetof(PointerSizeEntry, CurrentSize));
  *maximumSize = maximum;
  // A SKU patch may rewrite the size word; a caller reading the value must never be told
  // of more bytes than the item holds.
  *size = ((location.Entry & TOKEN_MAPPED_BIT) != 0 || current > maximum) ? maximum : current;
  return TRUE;
}

BOOLEAN WritePointerSize(const PcdDatabaseSet *set, UINTN tokenNumber, UINTN *size) {
  PcdTokenLocation location;
  if (!FindTokenEntry(set, tokenNumber, &location)) return FALSE;
  UINT8 *slot = PointerSizeEntryAt(location.Database, location.EntryIndex);
  if (slot == nullptr) return FALSE;
  if ((location.Entry & TOKEN_MAPPED_BIT) != 0) return FALSE;
  UINT16 maximum = PcdLoad16(slot);
  if (*size > maximum) {
    *size = maximum;
    return FALSE;
  }
  PcdStore16(slot + __builtin_offsetof(PointerSizeEntry, CurrentSize), (UINT16)*size);
  return TRUE;
}

UINTN FindSkuPatchBlock(const UINT8 *image, UINTN imageSize, UINTN chainStart, UINT64 sku) {
  // The default SKU's values are the database itself: no block produces it, and blocks
  // that validation dropped are marked as producing it.
  if (sku == 0) return imageSize;
  UINT64 at = AlignUpToPatchBlock(chainStart);
  while (at < imageSize) {
    if (at + SKU_PATCH_BLOCK_HEAD_SIZE > imageSize) break;
    UINT32 blockLength = PcdLoad32(image + at + __builtin_offsetof(SkuPatchBlock, BlockLength));
    // A block shorter than its head would make the walk stand still.
    if (blockLength < SKU_PATCH_BLOCK_HEAD_SIZE || at + blockLength > imageSize) break;
    if (PcdLoad64(image + at) == sku &&
        PcdLoad64(image + at + __builtin_offsetof(SkuPatchBlock, BaseSku)) == 0) {
      return (UINTN)at;
    }
    at = AlignUpToPatchBlock(at + blockLength);
  }
  return imageSize;
}

EFI_STATUS ApplySkuPatches(const PcdDatabaseSet *set, UINT64 sku, BOOLEAN includePei) {
  if (includePei && set->PeiFullImage != nullptr) {
    UINTN chainStart = PCD_HEADER_FIELD_32(set->PeiDatabase, ImageSize);
    UINTN block = FindSkuPatchBlock(set->PeiFullImage, set->PeiFullImageSize, chainStart, sku);
    if (block >= set->PeiFullImageSize) return EFI_NOT_FOUND;
    WritePatches(set->PeiFullImage, set->PeiFullImageSize, block, set->PeiDatabase);
  }

  UINTN chainStart = PCD_HEADER_FIELD_32(set->DxeDatabase, ImageSize);
  if (AlignUpToPatchBlock(chainStart) == set->DxeImageSize) return EFI_SUCCESS;
  UINTN block = FindSkuPatchBlock(set->DxeImage, set->DxeImageSize, chainStart, sku);
  if (block >= set->DxeImageSize) return EFI_NOT_FOUND;
  WritePatches(set->DxeImage, set->DxeImageSize, block, set->DxeDatabase);
  return EFI_SUCCESS;
}
