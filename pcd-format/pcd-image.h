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

#include "support/memory.h"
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

inline UINT32 TokenSizeCode(UINT32 Entry) { return (Entry & TOKEN_SIZE_CODE_MASK) >> TOKEN_SIZE_CODE_SHIFT; }
inline UINT32 TokenStorageKind(UINT32 Entry) { return Entry & TOKEN_STORAGE_MASK; }
inline UINT32 TokenItemOffset(UINT32 Entry) { return Entry & TOKEN_ITEM_OFFSET_MASK; }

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

// Records are read and written with LoadLe16 .. StoreLe64 of support/memory.h.

// A copy of a database's header (the database needs at least 80 readable bytes).
inline DatabaseHeader ReadDatabaseHeader(const UINT8 *Database) {
  DatabaseHeader header;
  __builtin_memcpy(&header, Database, sizeof header);
  return header;
}

#define PCD_HEADER_FIELD_16(database, field) LoadLe16((database) + __builtin_offsetof(DatabaseHeader, field))
#define PCD_HEADER_FIELD_32(database, field) LoadLe32((database) + __builtin_offsetof(DatabaseHeader, field))
#define PCD_HEADER_FIELD_64(database, field) LoadLe64((database) + __builtin_offsetof(DatabaseHeader, field))

inline UINT16 PcdTokenCount(const UINT8 *Database) { return PCD_HEADER_FIELD_16(Database, TokenListCount); }
inline UINT16 PcdGuidMapCount(const UINT8 *Database) { return PCD_HEADER_FIELD_16(Database, GuidMapCount); }
inline UINT64 PcdActiveSku(const UINT8 *Database) { return PCD_HEADER_FIELD_64(Database, ActiveSku); }
inline void PcdSetActiveSku(UINT8 *Database, UINT64 Sku) {
  StoreLe64(Database + __builtin_offsetof(DatabaseHeader, ActiveSku), Sku);
}

// The bytes a database occupies in memory: its image and the zero-filled storage after it,
// never less than the header. The driver's writable DXE copy has this size.
UINT64 PcdDatabaseStorageSize(const UINT8 *Database);

// Database-local views, by token-table index (0-based); the index must be below
// TokenListCount.
UINT32 TokenEntryAt(const UINT8 *Database, UINT32 EntryIndex);
// The PointerSizeEntry of entry EntryIndex, found by counting the pointer tokens before it;
// none when that entry is not a pointer token (size code not 0).
UINT8 *PointerSizeEntryAt(UINT8 *Database, UINT32 EntryIndex);
// The GUID map entry at MapIndex (below GuidMapCount).
inline GuidMapEntry GuidMapEntryAt(const UINT8 *Database, UINT32 MapIndex) {
  const UINT8 *at = Database + PCD_HEADER_FIELD_32(Database, GuidMapOffset) + (UINT64)MapIndex * sizeof(GuidMapEntry);
  GuidMapEntry entry;
  __builtin_memcpy(&entry, at, sizeof entry);
  return entry;
}

// Read as one little-endian 64-bit word, a map entry is GuidTokenNumber | LocalToken << 32 |
// GuidIndex << 48: one masked comparison matches number and space together.
constexpr UINT64 GUID_MAP_KEY_MASK = 0xFFFF0000FFFFFFFFull;
inline UINT64 GuidMapKey(UINT16 GuidIndex, UINT32 Number) { return Number | ((UINT64)GuidIndex << 48); }

// Sorts count 64-bit keys into ascending order in place. Heap sort: no recursion, no
// extra memory, n log n whatever the input order. Validation's range index and the
// driver's duplicate checks share it.
void SortPcdKeys(UINT64 *Keys, UINTN Count);

// The first map entry at or after index `from` whose GuidIndex and GuidTokenNumber are the
// given ones; GuidMapCount when there is none. The map is scanned sixteen entries at a
// time for the number alone (a compare and a branch per entry); an entry whose number
// matches is then checked for its space.
UINT32 FindGuidMapEntry(const UINT8 *Database, UINT32 From, UINT16 GuidIndex, UINT32 Number);

// The first map entry at or after From of the space whose GuidIndex is SpaceIndex;
// GuidMapCount when there is none.
inline UINT32 NextGuidMapEntryOfSpace(const UINT8 *Database, UINT32 From, UINT16 SpaceIndex) {
  const UINT8 *map =
      Database + PCD_HEADER_FIELD_32(Database, GuidMapOffset) + __builtin_offsetof(GuidMapEntry, GuidIndex);
  UINT32 count = PcdGuidMapCount(Database);
  for (UINT32 j = From; j < count; ++j) {
    if (LoadLe16(map + (UINT64)j * sizeof(GuidMapEntry)) == SpaceIndex) return j;
  }
  return count;
}
// A copy of the 17 bytes of a variable-backed token's binding.
VariableBinding ReadVariableBinding(const UINT8 *Database, UINT32 Entry);
// The string pool (index 0).
UINT8 *StringPoolAddress(UINT8 *Database);
// The two ASCII names of entry EntryIndex; FALSE (both none) when the database has no
// name table.
BOOLEAN TokenNamesAt(UINT8 *Database, UINT32 EntryIndex, const CHAR8 **SpaceName, const CHAR8 **TokenName);

// ---------------------------------------------------------------------------------------
// The two databases the driver holds

struct PcdDatabaseSet {
  UINT8 *PeiDatabase;         // the live PEI database (first hand-off HOB's data), or an
                              // empty 80-byte header when there is no hand-off
  const UINT8 *PeiFullImage;  // the second hand-off HOB's data; none when absent
  UINTN PeiFullImageSize;     // its size (the HOB's length - 24, taken as 16 bits)
  UINT8 *DxeDatabase;         // the writable copy of the DXE database
  const UINT8 *DxeImage;      // the raw section's data: database and SKU patch blocks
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
BOOLEAN FindTokenEntry(const PcdDatabaseSet *Set, UINTN TokenNumber, PcdTokenLocation *Location);

// The database's start plus the entry's item offset.
UINT8 *ItemAddress(UINT8 *Database, UINT32 Entry);

// The PointerSizeEntry of pointer token n in its own database; none for a fixed-size token
// or a number outside 1 .. P + D.
UINT8 *PointerSizeSlot(const PcdDatabaseSet *Set, UINTN TokenNumber);

// The index of the first GUID of the database's GUID table equal to guid.
BOOLEAN FindGuidIndex(const UINT8 *Database, const EFI_GUID *Guid, UINT16 *GuidIndex);

EFI_PCD_TYPE PcdTypeOf(UINT32 Entry);

// Size in bytes of token n: the size code, or for a pointer token its present size
// (ReadPointerSize). 0 for a number outside 1 .. P + D.
UINTN TokenSize(const PcdDatabaseSet *Set, UINTN TokenNumber);

// The present size recorded in a pointer token's PointerSizeEntry, as ReadPointerSize
// reports it: a mapped value always has its full size, and the present size never exceeds
// MaximumSize.
UINT16 PresentPointerSize(UINT32 Entry, const UINT8 *SizeEntry);

// The present size and the MaximumSize of pointer token n. A mapped value always has its
// full size. The present size never exceeds MaximumSize, whatever the size word holds.
// FALSE (both 0) for a fixed-size token or an invalid number.
BOOLEAN ReadPointerSize(const PcdDatabaseSet *Set, UINTN TokenNumber, UINTN *Size, UINTN *MaximumSize);

// Takes *size as pointer token n's new CurrentSize. Refused for a mapped token (size left
// as it was), for a size above MaximumSize (*size set to MaximumSize), and for a fixed-size
// token or an invalid number (nothing touched).
BOOLEAN WritePointerSize(const PcdDatabaseSet *Set, UINTN TokenNumber, UINTN *Size);

// Finds the patch block of sku (relative to the default SKU) and writes its patches into
// the databases in use: the live PEI database from the full PEI image when IncludePei is
// set and that image is known, then the DXE copy from the DXE image. EFI_NOT_FOUND when a
// block is missing (a missing PEI block leaves the DXE database untouched). A DXE image
// that ends exactly at its database's ImageSize rounded up to 8 has no blocks, and every
// SKU counts as applied there.
EFI_STATUS ApplySkuPatches(const PcdDatabaseSet *Set, UINT64 Sku, BOOLEAN IncludePei);

// The first block of a patch chain that produces sku from the default SKU: the chain of
// image (ImageSize bytes) starts at ChainStart rounded up to 8. Returns the block's
// offset in the image, or ImageSize when there is none (always for sku 0). The walk stops
// at a block whose head or length does not fit the image.
UINTN FindSkuPatchBlock(const UINT8 *Image, UINTN ImageSize, UINTN ChainStart, UINT64 Sku);

inline UINTN AlignUpToPatchBlock(UINT64 Offset) {
  return (UINTN)((Offset + (SKU_PATCH_ALIGNMENT - 1)) & ~(UINT64)(SKU_PATCH_ALIGNMENT - 1));
}
