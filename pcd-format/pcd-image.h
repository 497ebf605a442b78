// The PCD database image: the records the PCD driver reads and writes, the vesk tool
// builds and dumps, and the platform patches (the mapped-area base), and the format-level
// accessors over the two databases the driver holds.
//
// A database is a byte area that starts with an 80-byte header; every offset in it is a
// byte offset from that header. Nothing here assumes alignment: records are read and
// written through byte-exact loads and stores, so a database may lie anywhere (a HOB's
// data, a pool block, a test's buffer).
//
// The accessors trust the database they are given: run ValidatePcdDatabase and
// ValidatePcdSkuPatches (pcd-validation.h) on outside input first. They still refuse
// token numbers outside 1 .. P + D and pointer-size requests on fixed-size tokens.
#pragma once

#include "uefi/base.h"
#include "uefi/pcd.h"
#include "uefi/status.h"

// The token space of the mapped-area base address token.
constexpr EFI_GUID MAPPED_AREA_TOKEN_SPACE_GUID = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
constexpr UINT32 MAPPED_AREA_BASE_TOKEN_NUMBER = 0x00030006;

// ---------------------------------------------------------------------------------------
// Records

struct DatabaseHeader {
  UINT8 Producer[16];  // the producer's identification; never read
  UINT32 Reserved16;
  UINT32 ImageSize;  // header, tables and items; patch blocks not counted
  UINT64 ActiveSku;  // 0 = the default SKU
  UINT32 Reserved32;
  UINT32 ZeroFillSize;  // zero-initialised bytes that follow the database in memory
  UINT32 TokenListOffset;
  UINT32 GuidMapOffset;
  UINT32 GuidListOffset;
  UINT32 StringPoolOffset;
  UINT32 SizeListOffset;
  UINT32 SkuListOffset;
  UINT32 NameListOffset;  // 0 = no token names
  UINT16 TokenListCount;
  UINT16 GuidMapCount;
  UINT16 GuidListCount;
  UINT8 Reserved74[6];
};
EFI_ASSERT_SIZE(DatabaseHeader, 80);
EFI_ASSERT_OFFSET(DatabaseHeader, ImageSize, 20);
EFI_ASSERT_OFFSET(DatabaseHeader, ActiveSku, 24);
EFI_ASSERT_OFFSET(DatabaseHeader, ZeroFillSize, 36);
EFI_ASSERT_OFFSET(DatabaseHeader, TokenListOffset, 40);
EFI_ASSERT_OFFSET(DatabaseHeader, GuidMapOffset, 44);
EFI_ASSERT_OFFSET(DatabaseHeader, GuidListOffset, 48);
EFI_ASSERT_OFFSET(DatabaseHeader, StringPoolOffset, 52);
EFI_ASSERT_OFFSET(DatabaseHeader, SizeListOffset, 56);
EFI_ASSERT_OFFSET(DatabaseHeader, SkuListOffset, 60);
EFI_ASSERT_OFFSET(DatabaseHeader, NameListOffset, 64);
EFI_ASSERT_OFFSET(DatabaseHeader, TokenListCount, 68);
EFI_ASSERT_OFFSET(DatabaseHeader, GuidMapCount, 70);
EFI_ASSERT_OFFSET(DatabaseHeader, GuidListCount, 72);
EFI_ASSERT_OFFSET(DatabaseHeader, Reserved74, 74);

constexpr UINT32 PCD_DATABASE_HEADER_SIZE = sizeof(DatabaseHeader);

// TokenEntry: one 32-bit word per local token.
constexpr UINT32 TOKEN_ITEM_OFFSET_MASK = 0x20EFFFFF;  // bits 0-19, 21-23 and 29
constexpr UINT32 TOKEN_BOOLEAN_FLAG = 0x00100000;      // meaningful with size code 1 only
constexpr UINT32 TOKEN_SIZE_CODE_MASK = 0x0F000000;
constexpr UINT32 TOKEN_SIZE_CODE_SHIFT = 24;
constexpr UINT32 TOKEN_STORAGE_MASK = 0xD0000000;  // bits 28, 30 and 31

constexpr UINT32 TOKEN_STORAGE_PLAIN = 0x00000000;
constexpr UINT32 TOKEN_STORAGE_STRING = 0x10000000;
constexpr UINT32 TOKEN_STORAGE_MAPPED = 0x40000000;
constexpr UINT32 TOKEN_STORAGE_VARIABLE = 0x80000000;
constexpr UINT32 TOKEN_STORAGE_VARIABLE_POOLED = 0x90000000;

// The single-bit tests some scans make instead of comparing the whole kind.
constexpr UINT32 TOKEN_VARIABLE_BIT = 0x80000000;  // variable-backed (bit 31)
constexpr UINT32 TOKEN_MAPPED_BIT = 0x40000000;    // mapped, for the pointer-size rules (bit 30)
constexpr UINT32 TOKEN_POOLED_BIT = 0x10000000;    // the default is reached through the pool

inline UINT32 TokenSizeCode(UINT32 entry) {
  return (entry & TOKEN_SIZE_CODE_MASK) >> TOKEN_SIZE_CODE_SHIFT;
}
inline UINT32 TokenStorageKind(UINT32 entry) { return entry & TOKEN_STORAGE_MASK; }
inline UINT32 TokenItemOffset(UINT32 entry) { return entry & TOKEN_ITEM_OFFSET_MASK; }

struct GuidMapEntry {
  UINT32 GuidTokenNumber;  // the number within the token space
  UINT16 LocalToken;       // global token number
  UINT16 GuidIndex;        // into this database's GUID table
};
EFI_ASSERT_SIZE(GuidMapEntry, 8);
EFI_ASSERT_OFFSET(GuidMapEntry, LocalToken, 4);
EFI_ASSERT_OFFSET(GuidMapEntry, GuidIndex, 6);

struct PointerSizeEntry {
  UINT16 MaximumSize;
  UINT16 CurrentSize;
};
EFI_ASSERT_SIZE(PointerSizeEntry, 4);
EFI_ASSERT_OFFSET(PointerSizeEntry, CurrentSize, 2);

struct TokenNameEntry {
  UINT32 SpaceNameIndex;  // string-pool index of the token-space name (ASCII)
  UINT32 TokenNameIndex;  // string-pool index of the token name (ASCII)
};
EFI_ASSERT_SIZE(TokenNameEntry, 8);
EFI_ASSERT_OFFSET(TokenNameEntry, TokenNameIndex, 4);

// The item of a variable-backed token. Only its first 17 bytes belong to the item: the
// structure's tail padding may be another item's bytes, so read it with ReadVariableBinding.
struct VariableBinding {
  UINT32 NameIndex;      // string-pool index of the variable name (UTF-16, NUL-terminated)
  UINT32 DefaultOffset;  // the default buffer, or (pooled) a u32 string-pool index of it
  UINT16 GuidIndex;      // vendor GUID, in the token's own database's GUID table
  UINT16 ValueOffset;    // the value's offset inside the variable's data
  UINT32 VarAttributes;  // 0 = none given
  UINT8 Flags;
};
EFI_ASSERT_OFFSET(VariableBinding, DefaultOffset, 4);
EFI_ASSERT_OFFSET(VariableBinding, GuidIndex, 8);
EFI_ASSERT_OFFSET(VariableBinding, ValueOffset, 10);
EFI_ASSERT_OFFSET(VariableBinding, VarAttributes, 12);
EFI_ASSERT_OFFSET(VariableBinding, Flags, 16);
constexpr UINT32 VARIABLE_BINDING_SIZE = 17;
constexpr UINT8 VARIABLE_BINDING_READ_ONLY = 0x01;

// Head of a SKU patch block; 20 bytes in the image (the structure has 4 bytes of tail
// padding), followed by 32-bit patches.
struct SkuPatchBlock {
  UINT64 TargetSku;
  UINT64 BaseSku;
  UINT32 BlockLength;  // the whole block, this head included
};
EFI_ASSERT_OFFSET(SkuPatchBlock, BaseSku, 8);
EFI_ASSERT_OFFSET(SkuPatchBlock, BlockLength, 16);
constexpr UINT32 SKU_PATCH_BLOCK_HEAD_SIZE = 20;
constexpr UINT32 SKU_PATCH_SIZE = 4;
constexpr UINT32 SKU_PATCH_OFFSET_MASK = 0x00FFFFFF;
constexpr UINT32 SKU_PATCH_VALUE_SHIFT = 24;
constexpr UINT32 SKU_PATCH_ALIGNMENT = 8;

// ---------------------------------------------------------------------------------------
// Byte-exact loads and stores (little-endian, any alignment)

inline UINT16 PcdLoad16(const UINT8 *p) {
  UINT16 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline UINT32 PcdLoad32(const UINT8 *p) {
  UINT32 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline UINT64 PcdLoad64(const UINT8 *p) {
  UINT64 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void PcdStore16(UINT8 *p, UINT16 v) { __builtin_memcpy(p, &v, sizeof v); }
inline void PcdStore32(UINT8 *p, UINT32 v) { __builtin_memcpy(p, &v, sizeof v); }
inline void PcdStore64(UINT8 *p, UINT64 v) { __builtin_memcpy(p, &v, sizeof v); }

// A copy of a database's header (the database needs at least 80 readable bytes).
inline DatabaseHeader ReadDatabaseHeader(const UINT8 *database) {
  DatabaseHeader header;
  __builtin_memcpy(&header, database, sizeof header);
  return header;
}

#define PCD_HEADER_FIELD_16(database, field) \
  PcdLoad16((database) + __builtin_offsetof(DatabaseHeader, field))
#define PCD_HEADER_FIELD_32(database, field) \
  PcdLoad32((database) + __builtin_offsetof(DatabaseHeader, field))
#define PCD_HEADER_FIELD_64(database, field) \
  PcdLoad64((database) + __builtin_offsetof(DatabaseHeader, field))

inline UINT16 PcdTokenCount(const UINT8 *database) {
  return PCD_HEADER_FIELD_16(database, TokenListCount);
}
inline UINT16 PcdGuidMapCount(const UINT8 *database) {
  return PCD_HEADER_FIELD_16(database, GuidMapCount);
}
inline UINT64 PcdActiveSku(const UINT8 *database) {
  return PCD_HEADER_FIELD_64(database, ActiveSku);
}
inline void PcdSetActiveSku(UINT8 *database, UINT64 sku) {
  PcdStore64(database + __builtin_offsetof(DatabaseHeader, ActiveSku), sku);
}

// The bytes a database occupies in memory: its image and the zero-filled storage after it,
// never less than the header. The driver's writable DXE copy has this size.
UINT64 PcdDatabaseStorageSize(const UINT8 *database);

// Database-local views, by token-table index (0-based); the index must be below
// TokenListCount.
UINT32 TokenEntryAt(const UINT8 *database, UINT32 entryIndex);
// The PointerSizeEntry of entry entryIndex, found by counting the pointer tokens before it;
// none when that entry is not a pointer token (size code not 0).
UINT8 *PointerSizeEntryAt(UINT8 *database, UINT32 entryIndex);
// The GUID map entry at mapIndex (below GuidMapCount).
inline GuidMapEntry GuidMapEntryAt(const UINT8 *database, UINT32 mapIndex) {
  const UINT8 *at = database + PCD_HEADER_FIELD_32(database, GuidMapOffset) + (UINT64)mapIndex * sizeof(GuidMapEntry);
  GuidMapEntry entry;
  __builtin_memcpy(&entry, at, sizeof entry);
  return entry;
}

// Read as one little-endian 64-bit word, a map entry is GuidTokenNumber | LocalToken << 32 |
// GuidIndex << 48: one masked comparison matches number and space together.
constexpr UINT64 GUID_MAP_KEY_MASK = 0xFFFF0000FFFFFFFFull;
inline UINT64 GuidMapKey(UINT16 guidIndex, UINT32 number) { return number | ((UINT64)guidIndex << 48); }

// Sorts count 64-bit keys into ascending order in place. Heap sort: no recursion, no
// extra memory, n log n whatever the input order. Validation's range index and the
// driver's duplicate checks share it.
void SortPcdKeys(UINT64 *keys, UINTN count);

// The first map entry at or after index `from` whose GuidIndex and GuidTokenNumber are the
// given ones; GuidMapCount when there is none. The map is scanned sixteen entries at a
// time for the number alone (a compare and a branch per entry); an entry whose number
// matches is then checked for its space.
UINT32 FindGuidMapEntry(const UINT8 *database, UINT32 from, UINT16 guidIndex, UINT32 number);

// The first map entry at or after `from` of the space with GuidIndex guidIndex;
// GuidMapCount when there is none.
inline UINT32 NextGuidMapEntryOfSpace(const UINT8 *database, UINT32 from, UINT16 guidIndex) {
  const UINT8 *map = database + PCD_HEADER_FIELD_32(database, GuidMapOffset) + __builtin_offsetof(GuidMapEntry, GuidIndex);
  UINT32 count = PcdGuidMapCount(database);
  for (UINT32 j = from; j < count; ++j) {
    if (PcdLoad16(map + (UINT64)j * sizeof(GuidMapEntry)) == guidIndex) return j;
  }
  return count;
}
// A copy of the 17 bytes of a variable-backed token's binding.
VariableBinding ReadVariableBinding(const UINT8 *database, UINT32 entry);
// The string pool (index 0).
UINT8 *StringPoolAddress(UINT8 *database);
// The two ASCII names of entry entryIndex; FALSE (both none) when the database has no
// name table.
BOOLEAN TokenNamesAt(UINT8 *database, UINT32 entryIndex, const CHAR8 **spaceName,
                     const CHAR8 **tokenName);

// ---------------------------------------------------------------------------------------
// The two databases the driver holds

struct PcdDatabaseSet {
  UINT8 *PeiDatabase;          // the live PEI database (first hand-off HOB's data), or an
                               // empty 80-byte header when there is no hand-off
  const UINT8 *PeiFullImage;   // the second hand-off HOB's data; none when absent
  UINTN PeiFullImageSize;      // its size (the HOB's length - 24, taken as 16 bits)
  UINT8 *DxeDatabase;          // the writable copy of the DXE database
  const UINT8 *DxeImage;       // the raw section's data: database and SKU patch blocks
  UINTN DxeImageSize;
  // Numbers after the PEI tokens that no database holds: a DXE image built after PEI
  // tokens and booted without their hand-off keeps its own numbers. 0 with a hand-off.
  UINTN MissingPeiTokens;
};

// Where a token lives: its database, its TokenEntry and its index in that database's table.
struct PcdTokenLocation {
  UINT8 *Database;
  UINT32 Entry;
  UINT32 EntryIndex;
};

// Token n with 1 <= n <= P reads PEI entry n - 1; with B = P + MissingPeiTokens, B < n <=
// B + D reads DXE entry n - B - 1. FALSE for 0, the missing numbers and beyond B + D.
BOOLEAN FindTokenEntry(const PcdDatabaseSet *set, UINTN tokenNumber, PcdTokenLocation *location);

// The database's start plus the entry's item offset.
UINT8 *ItemAddress(UINT8 *database, UINT32 entry);

// The PointerSizeEntry of pointer token n in its own database; none for a fixed-size token
// or a number outside 1 .. P + D.
UINT8 *PointerSizeSlot(const PcdDatabaseSet *set, UINTN tokenNumber);

// The index of the first GUID of the database's GUID table equal to guid.
BOOLEAN FindGuidIndex(const UINT8 *database, const EFI_GUID *guid, UINT16 *guidIndex);

EFI_PCD_TYPE PcdTypeOf(UINT32 entry);

// Size in bytes of token n: the size code, or for a pointer token its present size
// (ReadPointerSize). 0 for a number outside 1 .. P + D.
UINTN TokenSize(const PcdDatabaseSet *set, UINTN tokenNumber);

// The present size and the MaximumSize of pointer token n. A mapped value always has its
// full size. The present size never exceeds MaximumSize, whatever the size word holds.
// FALSE (both 0) for a fixed-size token or an invalid number.
BOOLEAN ReadPointerSize(const PcdDatabaseSet *set, UINTN tokenNumber, UINTN *size,
                        UINTN *maximumSize);

// Takes *size as pointer token n's new CurrentSize. Refused for a mapped token (size left
// as it was), for a size above MaximumSize (*size set to MaximumSize), and for a fixed-size
// token or an invalid number (nothing touched).
BOOLEAN WritePointerSize(const PcdDatabaseSet *set, UINTN tokenNumber, UINTN *size);

// Finds the patch block of sku (relative to the default SKU) and writes its patches into
// the databases in use: the live PEI database from the full PEI image when includePei is
// set and that image is known, then the DXE copy from the DXE image. EFI_NOT_FOUND when a
// block is missing (a missing PEI block leaves the DXE database untouched). A DXE image
// that ends exactly at its database's ImageSize rounded up to 8 has no blocks, and every
// SKU counts as applied there.
EFI_STATUS ApplySkuPatches(const PcdDatabaseSet *set, UINT64 sku, BOOLEAN includePei);

// The first block of a patch chain that produces sku from the default SKU: the chain of
// image (imageSize bytes) starts at chainStart rounded up to 8. Returns the block's
// offset in the image, or imageSize when there is none (always for sku 0). The walk stops
// at a block whose head or length does not fit the image.
UINTN FindSkuPatchBlock(const UINT8 *image, UINTN imageSize, UINTN chainStart, UINT64 sku);

inline UINTN AlignUpToPatchBlock(UINT64 offset) {
  return (UINTN)((offset + (SKU_PATCH_ALIGNMENT - 1)) & ~(UINT64)(SKU_PATCH_ALIGNMENT - 1));
}
