// SKU choice, enumeration of tokens and token spaces, and token information.
//
// None of these takes the database lock: they read tables that never change after
// start-up (the SKU patches never touch them).
#include "pcd-database/pcd-driver.h"
#include "support/memory.h"

namespace {

// ---- SKU ---------------------------------------------------------------------------

UINT64 SkuListCount(const UINT8 *Database) {
  return LoadLe64(Database + PCD_HEADER_FIELD_32(Database, SkuListOffset));
}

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

// ---- Token spaces ------------------------------------------------------------------

const EFI_GUID *GuidAt(const UINT8 *Database, UINT16 Index) {
  const UINT8 *table = Database + PCD_HEADER_FIELD_32(Database, GuidListOffset);
  return reinterpret_cast<const EFI_GUID *>(table + (UINTN)Index * sizeof(EFI_GUID));
}

// The distinct spaces of a database's map, in order of first appearance, as pointers
// into its GUID table. Two entries name the same space when their GuidIndex is equal.
UINTN CollectSpaces(const UINT8 *Database, const EFI_GUID **Spaces) {
  UINTN count = 0;
  UINT16 mapCount = PcdGuidMapCount(Database);
  for (UINT32 j = 0; j < mapCount; ++j) {
    const EFI_GUID *guid = GuidAt(Database, GuidMapEntryAt(Database, j).GuidIndex);
    BOOLEAN seen = FALSE;
    for (UINTN k = 0; k < count && !seen; ++k) seen = Spaces[k] == guid;
    if (!seen) Spaces[count++] = guid;
  }
  return count;
}

// Fills TokenSpaceList: the PEI spaces, then each DXE space not already among them.
// On an allocation failure the list stays empty and the next call tries again.
EFI_STATUS BuildTokenSpaceList() {
  const EFI_GUID **peiSpaces = nullptr;
  const EFI_GUID **dxeSpaces = nullptr;
  if (!PcdDriver.PeiMapEmpty) {
    peiSpaces = static_cast<const EFI_GUID **>(PoolAllocateZeroed(PcdDriver.PeiMapCount * sizeof(EFI_GUID *)));
    if (peiSpaces == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  if (!PcdDriver.DxeMapEmpty) {
    dxeSpaces = static_cast<const EFI_GUID **>(PoolAllocateZeroed(PcdDriver.DxeMapCount * sizeof(EFI_GUID *)));
    if (dxeSpaces == nullptr) {
      PoolFree(peiSpaces);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  UINTN peiCount = peiSpaces != nullptr ? CollectSpaces(PcdDriver.Databases.PeiDatabase, peiSpaces) : 0;
  UINTN dxeCount = dxeSpaces != nullptr ? CollectSpaces(PcdDriver.Databases.DxeDatabase, dxeSpaces) : 0;

  UINTN length = 0;
  for (UINTN k = 0; k < peiCount; ++k) PcdDriver.TokenSpaceList[length++] = peiSpaces[k];
  for (UINTN k = 0; k < dxeCount; ++k) {
    BOOLEAN inPei = FALSE;
    for (UINTN m = 0; m < peiCount && !inPei; ++m) inPei = GuidEquals(peiSpaces[m], dxeSpaces[k]);
    if (!inPei) PcdDriver.TokenSpaceList[length++] = dxeSpaces[k];
  }
  PcdDriver.TokenSpaceCount = length;
  PoolFree(dxeSpaces);
  PoolFree(peiSpaces);
  return EFI_SUCCESS;
}

// ---- Tokens within a space ---------------------------------------------------------

EFI_STATUS NextTokenInSpace(const UINT8 *Database, const EFI_GUID *Guid, UINTN *Number) {
  UINT16 guidIndex = 0;
  if (!FindGuidIndex(Database, Guid, &guidIndex)) return EFI_NOT_FOUND;
  UINT32 count = PcdGuidMapCount(Database);
  UINT32 j = 0;
  while (j < count && GuidMapEntryAt(Database, j).GuidIndex != guidIndex) ++j;
  if (j == count) return EFI_NOT_FOUND;
  if (*Number == 0) {
    *Number = GuidMapEntryAt(Database, j).GuidTokenNumber;
    return EFI_SUCCESS;
  }
  UINT32 wanted = (UINT32)*Number;
  for (; j < count; ++j) {
    GuidMapEntry entry = GuidMapEntryAt(Database, j);
    if (entry.GuidIndex == guidIndex && entry.GuidTokenNumber == wanted) break;
  }
  if (j == count) return EFI_NOT_FOUND;
  for (++j; j < count; ++j) {
    GuidMapEntry entry = GuidMapEntryAt(Database, j);
    if (entry.GuidIndex == guidIndex) {
      *Number = entry.GuidTokenNumber;
      return EFI_SUCCESS;
    }
  }
  // Off the end: 0 lets the DXE walk that may follow in the same call start the space.
  *Number = 0;
  return EFI_NOT_FOUND;
}

// Beyond the plain tokens: a GUID-reachable PEI token, or past the last plain DXE token.
BOOLEAN OutsidePlainEnumeration(UINTN Number) {
  UINTN p = PcdDriver.PeiTokenCount;
  return (Number > PcdDriver.PeiPlainCount && Number <= p) || Number > p + PcdDriver.DxePlainCount;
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
  UINTN spaceSize = AsciiStringSize(spaceName);
  if (Form == NameForm::SpaceOnly) {
    auto *name = static_cast<CHAR8 *>(PoolAllocate(spaceSize));
    if (name != nullptr) MemoryCopy(name, spaceName, spaceSize);
    return name;
  }
  UINTN capacity = spaceSize + AsciiStringSize(tokenName);
  auto *name = static_cast<CHAR8 *>(PoolAllocateZeroed(capacity));
  if (name == nullptr) return nullptr;
  AsciiStringAppend(name, capacity, spaceName);
  name[spaceSize - 1] = '.';
  AsciiStringAppend(name, capacity, tokenName);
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
  UINT32 count = PcdGuidMapCount(Database);
  for (UINT32 j = 0; j < count; ++j) {
    GuidMapEntry entry = GuidMapEntryAt(Database, j);
    if (entry.GuidIndex != guidIndex) continue;
    if (Number == 0) {
      Info->PcdType = EFI_PCD_TYPE_8;
      Info->PcdSize = 0;
      Info->PcdName = BuildTokenName(NameForm::SpaceOnly, entry.LocalToken);
      return EFI_SUCCESS;
    }
    if (entry.GuidTokenNumber == (UINT32)Number) {
      FillInfo(Info, entry.LocalToken, NameForm::Full);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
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
    UINTN p = PcdDriver.PeiTokenCount;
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
  if (!PcdDriver.PeiMapEmpty) {
    EFI_STATUS status = NextTokenInSpace(PcdDriver.Databases.PeiDatabase, Guid, TokenNumber);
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
  if (*Guid == nullptr) {
    *Guid = PcdDriver.TokenSpaceList[0];
    return EFI_SUCCESS;
  }
  for (UINTN k = 0; k < PcdDriver.TokenSpaceCount; ++k) {
    if (!GuidEquals(PcdDriver.TokenSpaceList[k], *Guid)) continue;
    if (k + 1 == PcdDriver.TokenSpaceCount) {
      *Guid = nullptr;
      return EFI_NOT_FOUND;
    }
    *Guid = PcdDriver.TokenSpaceList[k + 1];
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
