// SKU choice, enumeration of tokens and token spaces, and token information.
//
// None of these takes the database lock: they read tables that never change after
// start-up (the SKU patches never touch them).
#include "pcd-database/pcd-driver.h"
#include "support/memory.h"

namespace {

// ---- SKU ---------------------------------------------------------------------------

UINT64 SkuListCount(const UINT8 *Database) { return LoadLe64(Database + PCD_HEADER_FIELD_32(Database, SkuListOffset)); }

UINT64 SkuListEntry(const UINT8 *Database, UINT64 Index) {
  return LoadLe64(Database + PCD_HEADER_FIELD_32(Database, SkuListOffset) + 8 + Index * 8);
}

// Whether applying sku would succeed on the DXE side: its image carries no patch blocks at
// all, or one for sku. The PEI side writes nothing unless its block is found, so with this
// checked first a SKU is applied to both databases or to neither; a half-applied SKU would
// leave PEI values of a SKU that is not in force, and mix them into the next one chosen.
BOOLEAN DxeSkuPatchesPresent(UINT64 Sku) {
  const PcdDatabaseSet &set = PcdDriver.Databases;
  UINTN chainStart = PCD_HEADER_FIELD_32(set.DxeDatabase, ImageSize);
  if (AlignUpToPatchBlock(chainStart) == set.DxeImageSize) return TRUE;
  return FindSkuPatchBlock(set.DxeImage, set.DxeImageSize, chainStart, Sku) < set.DxeImageSize;
}

// ---- Distinct keys -----------------------------------------------------------------

// A walk may resume from the entry it returned last only where the plain scan would find
// that same entry again: when no (space, number) pair, or no space GUID, occurs twice.
// Whether one does is found once, by sorting 64-bit digests of the keys (scratch memory,
// given back). Two keys with one digest count as a repeat: walks then rescan, which is
// slower but always right.
UINT64 KeyDigest(const EFI_GUID *Guid, UINT64 Number) {
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(Guid);
  return (LoadLe64(bytes) * 0x9E3779B97F4A7C15ull ^ LoadLe64(bytes + 8)) * 0xC2B2AE3D27D4EB4Full ^ Number;
}

// Sorted, then a look at neighbours.
BOOLEAN KeysDistinct(UINT64 *Keys, UINTN Count) {
  SortPcdKeys(Keys, Count);
  for (UINTN k = 1; k < Count; ++k) {
    if (Keys[k - 1] == Keys[k]) return FALSE;
  }
  return TRUE;
}

const EFI_GUID *GuidAt(const UINT8 *Database, UINT16 Index) {
  const UINT8 *table = Database + PCD_HEADER_FIELD_32(Database, GuidListOffset);
  return reinterpret_cast<const EFI_GUID *>(table + (UINTN)Index * sizeof(EFI_GUID));
}

// Called for each database; kept out of line so the image holds it once.
__attribute__((noinline)) UINTN AddMapKeys(const UINT8 *database, UINT64 *keys, UINTN count) {
  UINT16 mapCount = PcdGuidMapCount(database);
  for (UINT32 j = 0; j < mapCount; ++j) {
    GuidMapEntry entry = GuidMapEntryAt(database, j);
    keys[count++] = KeyDigest(GuidAt(database, entry.GuidIndex), entry.GuidTokenNumber);
  }
  return count;
}

// Whether every (space GUID, number) pair of both maps is there once. FALSE also when the
// scratch memory cannot be had.
BOOLEAN MapPairsDistinct() {
  if (PcdDriver.MapPairsChecked == 0) {
    UINTN total = PcdDriver.PeiMapCount + PcdDriver.DxeMapCount;
    auto *keys = static_cast<UINT64 *>(PoolAllocate(total * sizeof(UINT64)));
    PcdDriver.MapPairsChecked = 2;
    if (keys != nullptr) {
      UINTN count = AddMapKeys(PcdDriver.Databases.PeiDatabase, keys, 0);
      count = AddMapKeys(PcdDriver.Databases.DxeDatabase, keys, count);
      if (KeysDistinct(keys, count)) PcdDriver.MapPairsChecked = 1;
      PoolFree(keys);
    }
  }
  return PcdDriver.MapPairsChecked == 1;
}

// ---- Token spaces ------------------------------------------------------------------

// Appends the distinct spaces of a database's map to the list, in order of first
// appearance; two entries name the same space when their GuidIndex is equal. A bitmap over
// the GUID table marks the spaces already taken. With peiSpaces set (the DXE pass), a
// space whose GUID equals one of those PEI spaces is left out.
__attribute__((noinline)) EFI_STATUS CollectSpaces(const UINT8 *database, UINTN peiSpaces) {
  UINT16 guidCount = PCD_HEADER_FIELD_16(database, GuidListCount);
  auto *taken = static_cast<UINT8 *>(PoolAllocateZeroed(guidCount / 8 + 1));
  if (taken == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT16 mapCount = PcdGuidMapCount(database);
  for (UINT32 j = 0; j < mapCount; ++j) {
    UINT16 index = GuidMapEntryAt(database, j).GuidIndex;
    UINT8 bit = (UINT8)(1u << (index % 8));
    if ((taken[index / 8] & bit) != 0) continue;
    taken[index / 8] |= bit;
    const EFI_GUID *guid = GuidAt(database, index);
    BOOLEAN inPei = FALSE;
    for (UINTN m = 0; m < peiSpaces && !inPei; ++m) inPei = GuidEquals(PcdDriver.TokenSpaceList[m], guid);
    if (!inPei) PcdDriver.TokenSpaceList[PcdDriver.TokenSpaceCount++] = guid;
  }
  PoolFree(taken);
  return EFI_SUCCESS;
}

// Fills TokenSpaceList: the PEI spaces, then each DXE space not already among them.
// On an allocation failure the list stays empty and the next call tries again.
EFI_STATUS BuildTokenSpaceList() {
  PcdDriver.TokenSpaceCount = 0;
  EFI_STATUS status = EFI_SUCCESS;
  if (!PcdDriver.PeiMapEmpty) status = CollectSpaces(PcdDriver.Databases.PeiDatabase, 0);
  UINTN peiSpaces = PcdDriver.TokenSpaceCount;
  if (!EFI_ERROR(status) && !PcdDriver.DxeMapEmpty) {
    status = CollectSpaces(PcdDriver.Databases.DxeDatabase, peiSpaces);
  }
  if (EFI_ERROR(status)) {
    PcdDriver.TokenSpaceList[0] = nullptr;
    PcdDriver.TokenSpaceCount = PcdDriver.PeiMapCount + PcdDriver.DxeMapCount;
    return status;
  }
  // Without the scratch memory walks simply rescan the list.
  UINTN length = PcdDriver.TokenSpaceCount;
  auto *keys = static_cast<UINT64 *>(PoolAllocate(length * sizeof(UINT64)));
  if (keys != nullptr) {
    for (UINTN k = 0; k < length; ++k) keys[k] = KeyDigest(PcdDriver.TokenSpaceList[k], 0);
    PcdDriver.SpaceListDistinct = KeysDistinct(keys, length);
    PoolFree(keys);
  }
  return EFI_SUCCESS;
}

// ---- Tokens within a space ---------------------------------------------------------

// Remembers the entry a GetNextToken call returned, so that a walk passing it back goes on
// from there.
EFI_STATUS ReturnEntry(const UINT8 *Database, const EFI_GUID *Guid, UINT16 GuidIndex, UINT32 J, UINTN *Number) {
  PcdSpaceWalk &walk = PcdDriver.TokenWalk;
  walk.Database = Database;
  walk.Space = *Guid;
  walk.GuidIndex = GuidIndex;
  walk.Entry = J;
  walk.Number = GuidMapEntryAt(Database, J).GuidTokenNumber;
  *Number = walk.Number;
  return EFI_SUCCESS;
}

EFI_STATUS NextTokenInSpace(const UINT8 *Database, const EFI_GUID *Guid, UINTN *Number) {
  UINT16 guidIndex = 0;
  if (!FindGuidIndex(Database, Guid, &guidIndex)) return EFI_NOT_FOUND;
  UINT32 count = PcdGuidMapCount(Database);
  UINT32 j = NextGuidMapEntryOfSpace(Database, 0, guidIndex);
  if (j == count) return EFI_NOT_FOUND;
  if (*Number == 0) return ReturnEntry(Database, Guid, guidIndex, j, Number);
  j = FindGuidMapEntry(Database, j, guidIndex, (UINT32)*Number);
  if (j == count) return EFI_NOT_FOUND;
  j = NextGuidMapEntryOfSpace(Database, j + 1, guidIndex);
  if (j < count) return ReturnEntry(Database, Guid, guidIndex, j, Number);
  // Off the end: 0 lets the DXE walk that may follow in the same call start the space.
  *Number = 0;
  return EFI_NOT_FOUND;
}

// A walk that passes back the number it was given last, where every (space, number) pair
// is there once: the plain scans would find that same entry again (and, for a DXE entry,
// nothing in the PEI map), so the walk goes on from it.
BOOLEAN ResumeWalk(const EFI_GUID *Guid, UINTN *Number, EFI_STATUS *Status) {
  const PcdSpaceWalk &walk = PcdDriver.TokenWalk;
  if (walk.Database == nullptr || *Number == 0 || walk.Number != *Number || !GuidEquals(&walk.Space, Guid) ||
      !MapPairsDistinct()) {
    return FALSE;
  }
  const UINT8 *database = walk.Database;
  UINT32 j = NextGuidMapEntryOfSpace(database, walk.Entry + 1, walk.GuidIndex);
  if (j < PcdGuidMapCount(database)) {
    *Status = ReturnEntry(database, Guid, walk.GuidIndex, j, Number);
    return TRUE;
  }
  *Number = 0;
  *Status = EFI_NOT_FOUND;
  if (database == PcdDriver.Databases.PeiDatabase && !PcdDriver.DxeMapEmpty) {
    *Status = NextTokenInSpace(PcdDriver.Databases.DxeDatabase, Guid, Number);
  }
  return TRUE;
}

// Beyond the plain tokens: a GUID-reachable PEI token, or past the last plain DXE token.
BOOLEAN OutsidePlainEnumeration(UINTN Number) {
  UINTN base = PcdDriver.DxeTokenBase;
  return (Number > PcdDriver.PeiPlainCount && Number <= base) || Number > base + PcdDriver.DxePlainCount;
}

// ---- Information -------------------------------------------------------------------

enum class NameForm { SpaceOnly, Full };

// A fresh pool block with the token's space name, or "space.token"; null when its
// database has no names or the pool refuses.
CHAR8 *BuildTokenName(NameForm Form, UINTN TokenNumber) {
  PcdTokenLocation location;
  if (!FindTokenEntry(&PcdDriver.Databases, TokenNumber, &location)) return nullptr;
  const CHAR8 *spaceName = nullptr;
  const CHAR8 *tokenName = nullptr;
  if (!TokenNamesAt(location.Database, location.EntryIndex, &spaceName, &tokenName)) return nullptr;
  // Both sizes count the terminator: the space's becomes the dot.
  UINTN spaceSize = AsciiStringSize(spaceName);
  UINTN tokenSize = Form == NameForm::Full ? AsciiStringSize(tokenName) : 0;
  auto *name = static_cast<CHAR8 *>(PoolAllocate(spaceSize + tokenSize));
  if (name == nullptr) return nullptr;
  MemoryCopy(name, spaceName, spaceSize);
  if (tokenSize != 0) {
    name[spaceSize - 1] = '.';
    MemoryCopy(name + spaceSize, tokenName, tokenSize);
  }
  return name;
}

VOID FillInfo(EFI_PCD_INFO *Info, UINTN TokenNumber, NameForm Form) {
  PcdTokenLocation location;
  FindTokenEntry(&PcdDriver.Databases, TokenNumber, &location);
  Info->PcdSize = TokenSize(&PcdDriver.Databases, TokenNumber);
  Info->PcdType = PcdTypeOf(location.Entry);
  Info->PcdName = BuildTokenName(Form, TokenNumber);
}

EFI_STATUS InfoInSpace(const UINT8 *Database, const EFI_GUID *Guid, UINTN Number, EFI_PCD_INFO *Info) {
  UINT16 guidIndex = 0;
  if (!FindGuidIndex(Database, Guid, &guidIndex)) return EFI_NOT_FOUND;
  UINT32 j = Number == 0 ? NextGuidMapEntryOfSpace(Database, 0, guidIndex)
                         : FindGuidMapEntry(Database, 0, guidIndex, (UINT32)Number);
  if (j >= PcdGuidMapCount(Database)) return EFI_NOT_FOUND;
  UINTN token = GuidMapEntryAt(Database, j).LocalToken;
  if (Number == 0) {
    Info->PcdType = EFI_PCD_TYPE_8;
    Info->PcdSize = 0;
    Info->PcdName = BuildTokenName(NameForm::SpaceOnly, token);
  } else {
    FillInfo(Info, token, NameForm::Full);
  }
  return EFI_SUCCESS;
}

}  // namespace

VOID EFIAPI PcdSetSku(UINTN SkuId) {
  UINT8 *dxe = PcdDriver.Databases.DxeDatabase;
  // Chosen once: here, or inherited from the PEI phase at start-up.
  if (PcdActiveSku(dxe) != 0 || SkuId == 0) return;
  UINT64 count = SkuListCount(dxe);
  for (UINT64 k = 0; k < count; ++k) {
    if (SkuListEntry(dxe, k) != SkuId || !DxeSkuPatchesPresent(SkuId)) continue;
    if (ApplySkuPatches(&PcdDriver.Databases, SkuId, TRUE) == EFI_SUCCESS) {
      PcdSetActiveSku(dxe, SkuId);
      return;
    }
  }
}

UINTN EFIAPI PcdGetSku() { return PcdActiveSku(PcdDriver.Databases.DxeDatabase); }

EFI_STATUS EFIAPI PcdGetNextToken(const EFI_GUID *Guid, UINTN *TokenNumber) {
  if (TokenNumber == nullptr) return EFI_INVALID_PARAMETER;
  if (Guid == nullptr) {
    UINTN number = *TokenNumber;
    if (OutsidePlainEnumeration(number)) return EFI_NOT_FOUND;
    UINTN p = PcdDriver.DxeTokenBase;
    UINTN next = number + 1;
    if (next <= PcdDriver.PeiPlainCount) {
      *TokenNumber = next;
      return EFI_SUCCESS;
    }
    if (next <= p) {
      // Past the last plain PEI token: on to the first plain DXE token, if any.
      if (PcdDriver.DxePlainCount != 0) {
        *TokenNumber = p + 1;
        return EFI_SUCCESS;
      }
      *TokenNumber = 0;
      return EFI_NOT_FOUND;
    }
    if (next <= p + PcdDriver.DxePlainCount) {
      *TokenNumber = next;
      return EFI_SUCCESS;
    }
    *TokenNumber = 0;
    return EFI_NOT_FOUND;
  }

  if (PcdDriver.PeiMapEmpty && PcdDriver.DxeMapEmpty) return EFI_NOT_FOUND;
  EFI_STATUS status = EFI_NOT_FOUND;
  if (ResumeWalk(Guid, TokenNumber, &status)) return status;
  if (!PcdDriver.PeiMapEmpty) {
    status = NextTokenInSpace(PcdDriver.Databases.PeiDatabase, Guid, TokenNumber);
    if (status == EFI_SUCCESS) return status;
  }
  if (PcdDriver.DxeMapEmpty) return EFI_NOT_FOUND;
  return NextTokenInSpace(PcdDriver.Databases.DxeDatabase, Guid, TokenNumber);
}

EFI_STATUS EFIAPI PcdGetNextTokenSpace(const EFI_GUID **Guid) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (PcdDriver.PeiMapEmpty && PcdDriver.DxeMapEmpty) return EFI_NOT_FOUND;
  if (PcdDriver.TokenSpaceList[0] == nullptr) {
    EFI_STATUS status = BuildTokenSpaceList();
    if (EFI_ERROR(status)) return status;
  }
  const EFI_GUID **list = PcdDriver.TokenSpaceList;
  UINTN k = 0;
  if (*Guid == nullptr) {
    PcdDriver.SpaceWalkPosition = 0;
    *Guid = list[0];
    return EFI_SUCCESS;
  }
  // A walk passing back the pointer it was given goes on from there when no GUID is in
  // the list twice (the plain scan would find that same entry).
  UINTN last = PcdDriver.SpaceWalkPosition;
  if (PcdDriver.SpaceListDistinct && last < PcdDriver.TokenSpaceCount && list[last] == *Guid) k = last;
  for (; k < PcdDriver.TokenSpaceCount; ++k) {
    if (!GuidEquals(list[k], *Guid)) continue;
    if (k + 1 == PcdDriver.TokenSpaceCount) {
      *Guid = nullptr;
      return EFI_NOT_FOUND;
    }
    PcdDriver.SpaceWalkPosition = k + 1;
    *Guid = list[k + 1];
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PcdGetInfo(const EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo) {
  if (PcdInfo == nullptr) return EFI_INVALID_PARAMETER;
  if (Guid == nullptr) {
    if (OutsidePlainEnumeration(TokenNumber)) return EFI_NOT_FOUND;
    if (TokenNumber == 0) {
      PcdInfo->PcdType = EFI_PCD_TYPE_8;
      PcdInfo->PcdSize = 0;
      PcdInfo->PcdName = nullptr;
      return EFI_SUCCESS;
    }
    FillInfo(PcdInfo, TokenNumber, NameForm::Full);
    return EFI_SUCCESS;
  }

  if (PcdDriver.PeiMapEmpty && PcdDriver.DxeMapEmpty) return EFI_NOT_FOUND;
  if (!PcdDriver.PeiMapEmpty) {
    EFI_STATUS status = InfoInSpace(PcdDriver.Databases.PeiDatabase, Guid, TokenNumber, PcdInfo);
    if (status == EFI_SUCCESS) return status;
  }
  if (PcdDriver.DxeMapEmpty) return EFI_NOT_FOUND;
  return InfoInSpace(PcdDriver.Databases.DxeDatabase, Guid, TokenNumber, PcdInfo);
}

EFI_STATUS EFIAPI PcdTokenGetInfo(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo) {
  return PcdGetInfo(nullptr, TokenNumber, PcdInfo);
}
