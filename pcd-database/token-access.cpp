// Reading and writing token values, by global token number and by token space.
//
// Every read returns a pointer into storage the driver owns (a database, its string pool,
// the mapped area); the typed reads copy from it no more bytes than the token's item holds.
#include "pcd-database/pcd-driver.h"
#include "support/memory.h"

namespace {

// Before the mapped-area base is known (only notifications that run during start-up can
// read then) a mapped token reads as zeros: the base is still 0, and address 0 plus the
// token's offset is nobody's memory.
BOOLEAN MappedBeforeBase(UINT32 entry) {
  return PcdDriver.MappedAreaBase == 0 && TokenStorageKind(entry) == TOKEN_STORAGE_MAPPED;
}

UINTN MapInDatabase(const UINT8 *database, const EFI_GUID *guid, UINT32 number) {
  UINT16 guidIndex = 0;
  if (!FindGuidIndex(database, guid, &guidIndex)) return 0;
  UINT32 j = FindGuidMapEntry(database, 0, guidIndex, number);
  return j < PcdGuidMapCount(database) ? GuidMapEntryAt(database, j).LocalToken : 0;
}

// Whether a write of size bytes has no data to take them from. Out of line: the write paths
// are not copied for a null buffer of size 0.
__attribute__((noinline)) BOOLEAN BufferMissing(const VOID *data, UINTN size) {
  return data == nullptr && size != 0;
}

// A typed read of width bytes: at most the token's capacity is read (and, for a
// variable-backed token, refreshed from its variable), zero-extended to 64 bits.
UINT64 ReadTyped(UINTN tokenNumber, UINTN width) {
  PcdTokenLocation location;
  if (!FindTokenEntry(&PcdDriver.Databases, tokenNumber, &location) || MappedBeforeBase(location.Entry)) {
    return 0;
  }
  UINTN capacity = TokenSizeCode(location.Entry);
  if (capacity == 0) capacity = TokenValueCapacity(tokenNumber);
  UINTN count = width < capacity ? width : capacity;
  if (count == 0) return 0;
  const VOID *value = ReadToken(tokenNumber, count);
  if (value == nullptr) return 0;
  UINT64 result = 0;
  MemoryCopy(&result, value, count);
  return result;
}

UINT64 ReadTypedByGuid(const EFI_GUID *guid, UINTN number, UINTN width) {
  return ReadTyped(MapGuidToken(guid, (UINT32)number), width);
}

// Step 4 of a write: stores the checked value by storage kind. Lock held.
EFI_STATUS StoreValue(const PcdTokenLocation &location, UINTN tokenNumber, const VOID *data,
                      UINTN *size, BOOLEAN isPointer) {
  UINT8 *database = location.Database;
  UINT8 *item = ItemAddress(database, location.Entry);
  UINT32 kind = TokenStorageKind(location.Entry);
  switch (kind) {
    case TOKEN_STORAGE_MAPPED:
      return EFI_INVALID_PARAMETER;
    case TOKEN_STORAGE_STRING:
    case TOKEN_STORAGE_VARIABLE:
    case TOKEN_STORAGE_VARIABLE_POOLED:
    case TOKEN_STORAGE_PLAIN:
      break;
    default:
      return EFI_NOT_FOUND;
  }
  // A pointer write records its size first. A string token without a size code records
  // it on every write; a fixed-size string value has no size entry, its size was checked.
  BOOLEAN recordSize = kind == TOKEN_STORAGE_STRING ? TokenSizeCode(location.Entry) == 0 : isPointer;
  if (recordSize && !WritePointerSize(&PcdDriver.Databases, tokenNumber, size)) return EFI_INVALID_PARAMETER;
  if ((kind & TOKEN_VARIABLE_BIT) != 0) {
    return StoreVariableValue(database, location.Entry, ReadVariableBinding(database, location.Entry), data, *size);
  }
  if (kind == TOKEN_STORAGE_STRING) {
    item = StringPoolAddress(database) + PcdLoad32(item);
  } else if (!isPointer && *size != 1 && *size != 2 && *size != 4 && *size != 8) {
    return EFI_NOT_FOUND;
  }
  MemoryCopy(item, data, *size);
  return EFI_SUCCESS;
}

// WriteToken with the choice of calling a plain token's callbacks: a GUID-qualified write
// has called them already, with its own arguments.
EFI_STATUS WriteTokenValue(UINTN tokenNumber, const VOID *data, UINTN *size, BOOLEAN isPointer,
                           BOOLEAN callPlainCallbacks) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  PcdTokenLocation location;
  if (!FindTokenEntry(&PcdDriver.Databases, tokenNumber, &location)) return EFI_NOT_FOUND;

  // Size checks come before anything is touched.
  if (isPointer) {
    UINTN current = 0;
    UINTN maximum = 0;
    // A fixed-size token has no size entry of its own; a pointer write to it is refused.
    if (!ReadPointerSize(&PcdDriver.Databases, tokenNumber, &current, &maximum)) {
      return EFI_INVALID_PARAMETER;
    }
    if (*size > maximum) {
      *size = maximum;
      return EFI_INVALID_PARAMETER;
    }
  } else if (*size != TokenSize(&PcdDriver.Databases, tokenNumber)) {
    return EFI_INVALID_PARAMETER;
  }
  if (BufferMissing(data, *size)) return EFI_INVALID_PARAMETER;

  // Before the lock and before the store: a callback sees the old value in place, and is
  // called even when the store is then refused.
  if (callPlainCallbacks && IsPlainToken(tokenNumber)) {
    InvokeSetCallbacks(tokenNumber, nullptr, tokenNumber, data, *size);
  }

  AcquireDatabaseLock();
  EFI_STATUS status = StoreValue(location, tokenNumber, data, size, isPointer);
  ReleaseDatabaseLock();
  return status;
}

// A typed write of width bytes. The value travels zero-extended; its first width bytes
// (little-endian) are the value itself, so the callbacks and the store see exactly them.
EFI_STATUS WriteTyped(UINTN tokenNumber, UINT64 value, UINTN width) {
  UINTN size = width;
  return WriteTokenValue(tokenNumber, &value, &size, FALSE, TRUE);
}

}  // namespace

UINTN MapGuidToken(const EFI_GUID *guid, UINT32 number) {
  if (guid == nullptr) return 0;
  if (PcdDriver.PeiTokenCount != 0) {
    UINTN token = MapInDatabase(PcdDriver.Databases.PeiDatabase, guid, number);
    if (token != 0) return token;
  }
  return MapInDatabase(PcdDriver.Databases.DxeDatabase, guid, number);
}

VOID *ReadToken(UINTN tokenNumber, UINTN expectedSize) {
  AcquireDatabaseLock();
  VOID *value = nullptr;
  PcdTokenLocation location;
  if (FindTokenEntry(&PcdDriver.Databases, tokenNumber, &location)) {
    UINT8 *database = location.Database;
    UINT8 *item = ItemAddress(database, location.Entry);
    switch (TokenStorageKind(location.Entry)) {
      case TOKEN_STORAGE_MAPPED:
        if (MappedBeforeBase(location.Entry)) {
          // A fresh block each time: a caller that writes through the pointer cannot
          // change what the next reader sees. It is never given back (the caller does not
          // free what a read returns); only start-up notifications get one.
          UINTN capacity = TokenValueCapacity(tokenNumber);
          value = PoolAllocateZeroed(capacity != 0 ? capacity : 1);
        } else {
          value = reinterpret_cast<VOID *>((UINTN)(PcdDriver.MappedAreaBase + PcdLoad32(item)));
        }
        break;
      case TOKEN_STORAGE_VARIABLE:
      case TOKEN_STORAGE_VARIABLE_POOLED:
        value = LoadVariableValue(database, location.Entry, ReadVariableBinding(database, location.Entry),
                                  tokenNumber, expectedSize);
        break;
      case TOKEN_STORAGE_STRING:
        value = StringPoolAddress(database) + PcdLoad32(item);
        break;
      case TOKEN_STORAGE_PLAIN:
        value = item;
        break;
      default:
        break;
    }
  }
  ReleaseDatabaseLock();
  return value;
}

EFI_STATUS WriteToken(UINTN tokenNumber, const VOID *data, UINTN *size, BOOLEAN isPointer) {
  return WriteTokenValue(tokenNumber, data, size, isPointer, TRUE);
}

EFI_STATUS WriteGuidToken(UINT32 number, const EFI_GUID *guid, const VOID *data, UINTN *size,
                          BOOLEAN isPointer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  // The callbacks read the data they are handed, so a missing buffer is refused before
  // them; every other check comes after.
  if (BufferMissing(data, *size)) return EFI_INVALID_PARAMETER;
  UINTN tokenNumber = MapGuidToken(guid, number);
  // Before the size checks, with the caller's space and number.
  InvokeSetCallbacks(tokenNumber, guid, number, data, *size);
  return WriteTokenValue(tokenNumber, data, size, isPointer, FALSE);
}

namespace {

EFI_STATUS WriteTypedByGuid(const EFI_GUID *guid, UINTN number, UINT64 value, UINTN width) {
  UINTN size = width;
  return WriteGuidToken((UINT32)number, guid, &value, &size, FALSE);
}

}  // namespace

// ---- Protocol entry points -----------------------------------------------------------

UINT8 EFIAPI PcdTokenGet8(UINTN TokenNumber) { return (UINT8)ReadTyped(TokenNumber, 1); }
UINT16 EFIAPI PcdTokenGet16(UINTN TokenNumber) { return (UINT16)ReadTyped(TokenNumber, 2); }
UINT32 EFIAPI PcdTokenGet32(UINTN TokenNumber) { return (UINT32)ReadTyped(TokenNumber, 4); }
UINT64 EFIAPI PcdTokenGet64(UINTN TokenNumber) { return ReadTyped(TokenNumber, 8); }
VOID *EFIAPI PcdTokenGetPtr(UINTN TokenNumber) { return ReadToken(TokenNumber, 0); }
UINTN EFIAPI PcdTokenGetSize(UINTN TokenNumber) {
  return TokenSize(&PcdDriver.Databases, TokenNumber);
}

UINT8 EFIAPI PcdGet8(const EFI_GUID *Guid, UINTN TokenNumber) {
  return (UINT8)ReadTypedByGuid(Guid, TokenNumber, 1);
}
UINT16 EFIAPI PcdGet16(const EFI_GUID *Guid, UINTN TokenNumber) {
  return (UINT16)ReadTypedByGuid(Guid, TokenNumber, 2);
}
UINT32 EFIAPI PcdGet32(const EFI_GUID *Guid, UINTN TokenNumber) {
  return (UINT32)ReadTypedByGuid(Guid, TokenNumber, 4);
}
UINT64 EFIAPI PcdGet64(const EFI_GUID *Guid, UINTN TokenNumber) {
  return ReadTypedByGuid(Guid, TokenNumber, 8);
}
VOID *EFIAPI PcdGetPtr(const EFI_GUID *Guid, UINTN TokenNumber) {
  return ReadToken(MapGuidToken(Guid, (UINT32)TokenNumber), 0);
}
UINTN EFIAPI PcdGetSize(const EFI_GUID *Guid, UINTN TokenNumber) {
  return TokenSize(&PcdDriver.Databases, MapGuidToken(Guid, (UINT32)TokenNumber));
}

// The typed writes keep the size in a local: an adjusted size never reaches the caller.
EFI_STATUS EFIAPI PcdTokenSet8(UINTN TokenNumber, UINT8 Value) {
  return WriteTyped(TokenNumber, Value, sizeof Value);
}
EFI_STATUS EFIAPI PcdTokenSet16(UINTN TokenNumber, UINT16 Value) {
  return WriteTyped(TokenNumber, Value, sizeof Value);
}
EFI_STATUS EFIAPI PcdTokenSet32(UINTN TokenNumber, UINT32 Value) {
  return WriteTyped(TokenNumber, Value, sizeof Value);
}
EFI_STATUS EFIAPI PcdTokenSet64(UINTN TokenNumber, UINT64 Value) {
  return WriteTyped(TokenNumber, Value, sizeof Value);
}
EFI_STATUS EFIAPI PcdTokenSetPtr(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer) {
  return WriteToken(TokenNumber, Buffer, SizeOfBuffer, TRUE);
}

EFI_STATUS EFIAPI PcdSet8(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value) {
  return WriteTypedByGuid(Guid, TokenNumber, Value, sizeof Value);
}
EFI_STATUS EFIAPI PcdSet16(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value) {
  return WriteTypedByGuid(Guid, TokenNumber, Value, sizeof Value);
}
EFI_STATUS EFIAPI PcdSet32(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value) {
  return WriteTypedByGuid(Guid, TokenNumber, Value, sizeof Value);
}
EFI_STATUS EFIAPI PcdSet64(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value) {
  return WriteTypedByGuid(Guid, TokenNumber, Value, sizeof Value);
}
EFI_STATUS EFIAPI PcdSetPtr(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer,
                            VOID *Buffer) {
  return WriteGuidToken((UINT32)TokenNumber, Guid, Buffer, SizeOfBuffer, TRUE);
}
