// Format-level accessors over the PEI and DXE databases.
#include "pcd-format/pcd-image.h"

#include "support/memory.h"

namespace {

// Writes the patches of the block at blockOffset of image into database, skipping any
// whose offset lies outside the database's storage (validation refuses such images; the
// skip keeps a database that was never validated from being written outside).
void WritePatches(const UINT8 *image, UINTN imageSize, UINTN blockOffset, UINT8 *database) {
  UINT32 blockLength = LoadLe32(image + blockOffset + __builtin_offsetof(SkuPatchBlock, BlockLength));
  UINT64 storage = PcdDatabaseStorageSize(database);
  UINT64 end = (UINT64)blockOffset + blockLength;
  for (UINT64 at = blockOffset + SKU_PATCH_BLOCK_HEAD_SIZE; at < end; at += SKU_PATCH_SIZE) {
    if (at + SKU_PATCH_SIZE > imageSize) break;
    UINT32 patch = LoadLe32(image + at);
    UINT32 offset = patch & SKU_PATCH_OFFSET_MASK;
    if (offset >= storage) continue;
    database[offset] = (UINT8)(patch >> SKU_PATCH_VALUE_SHIFT);
  }
}

}  // namespace

UINT64 PcdDatabaseStorageSize(const UINT8 *database) {
  UINT64 size = (UINT64)PCD_HEADER_FIELD_32(database, ImageSize) +
                PCD_HEADER_FIELD_32(database, ZeroFillSize);
  return size < PCD_DATABASE_HEADER_SIZE ? PCD_DATABASE_HEADER_SIZE : size;
}

UINT32 TokenEntryAt(const UINT8 *database, UINT32 entryIndex) {
  UINT32 table = PCD_HEADER_FIELD_32(database, TokenListOffset);
  return LoadLe32(database + table + (UINT64)entryIndex * sizeof(UINT32));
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

GuidMapEntry GuidMapEntryAt(const UINT8 *database, UINT32 mapIndex) {
  const UINT8 *at = database + PCD_HEADER_FIELD_32(database, GuidMapOffset) +
                    (UINT64)mapIndex * sizeof(GuidMapEntry);
  GuidMapEntry entry;
  entry.GuidTokenNumber = LoadLe32(at);
  entry.LocalToken = LoadLe16(at + __builtin_offsetof(GuidMapEntry, LocalToken));
  entry.GuidIndex = LoadLe16(at + __builtin_offsetof(GuidMapEntry, GuidIndex));
  return entry;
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
  *spaceName = reinterpret_cast<const CHAR8 *>(pool + LoadLe32(at));
  *tokenName = reinterpret_cast<const CHAR8 *>(
      pool + LoadLe32(at + __builtin_offsetof(TokenNameEntry, TokenNameIndex)));
  return TRUE;
}

BOOLEAN FindTokenEntry(const PcdDatabaseSet *set, UINTN tokenNumber, PcdTokenLocation *location) {
  UINTN peiCount = PcdTokenCount(set->PeiDatabase);
  UINTN dxeCount = PcdTokenCount(set->DxeDatabase);
  if (tokenNumber == 0 || tokenNumber > peiCount + dxeCount) return FALSE;
  if (tokenNumber <= peiCount) {
    location->Database = set->PeiDatabase;
    location->EntryIndex = (UINT32)(tokenNumber - 1);
  } else {
    location->Database = set->DxeDatabase;
    location->EntryIndex = (UINT32)(tokenNumber - peiCount - 1);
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

BOOLEAN FindGuidIndex(const UINT8 *database, const EFI_GUID *guid, UINT16 *guidIndex) {
  UINT16 count = PCD_HEADER_FIELD_16(database, GuidListCount);
  const UINT8 *table = database + PCD_HEADER_FIELD_32(database, GuidListOffset);
  for (UINT16 i = 0; i < count; ++i) {
    if (GuidEquals(reinterpret_cast<const EFI_GUID *>(table + (UINTN)i * sizeof(EFI_GUID)), guid)) {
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
  UINT16 maximum = LoadLe16(slot);
  UINT16 current = LoadLe16(slot + __builtin_offsetof(PointerSizeEntry, CurrentSize));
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
  UINT16 maximum = LoadLe16(slot);
  if (*size > maximum) {
    *size = maximum;
    return FALSE;
  }
  StoreLe16(slot + __builtin_offsetof(PointerSizeEntry, CurrentSize), (UINT16)*size);
  return TRUE;
}

UINTN FindSkuPatchBlock(const UINT8 *image, UINTN imageSize, UINTN chainStart, UINT64 sku) {
  UINT64 at = AlignUpToPatchBlock(chainStart);
  while (at < imageSize) {
    if (at + SKU_PATCH_BLOCK_HEAD_SIZE > imageSize) break;
    UINT32 blockLength = LoadLe32(image + at + __builtin_offsetof(SkuPatchBlock, BlockLength));
    // A block shorter than its head would make the walk stand still.
    if (blockLength < SKU_PATCH_BLOCK_HEAD_SIZE || at + blockLength > imageSize) break;
    if (LoadLe64(image + at) == sku &&
        LoadLe64(image + at + __builtin_offsetof(SkuPatchBlock, BaseSku)) == 0) {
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
