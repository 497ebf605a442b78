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
BOOLEAN MappedBeforeBase(UINT32 Entry) {
  return PcdDriver.MappedAreaBase == 0 && TokenStorageKind(Entry) == TOKEN_STORAGE_MAPPED;
}

UINTN MapInDatabase(const UINT8 *Database, const EFI_GUID *Guid, UINT32 Number) {
  UINT16 guidIndex = 0;
  if (!FindGuidIndex(Database, Guid, &guidIndex)) return 0;
  UINT32 j = FindGuidMapEntry(Database, 0, guidIndex, Number);
  return j < PcdGuidMapCount(Database) ? GuidMapEntryAt(Database, j).LocalToken : 0;
}

// Whether a write of Size bytes has no data to take them from. Out of line: the write paths
// are not copied for a null buffer of size 0.
__attribute__((noinline)) BOOLEAN BufferMissing(const VOID *Data, UINTN Size) { return Data == nullptr && Size != 0; }

// A typed read of width bytes: at most the token's capacity is read (and, for a
// variable-backed token, refreshed from its variable), zero-extended to 64 bits.
UINT64 ReadTyped(UINTN TokenNumber, UINTN Width) {
  PcdTokenLocation location;
  if (!FindTokenEntry(&PcdDriver.Databases, TokenNumber, &location) || MappedBeforeBase(location.Entry)) {
    return 0;
  }
  UINTN capacity = TokenSizeCode(location.Entry);
  if (capacity == 0) capacity = TokenValueCapacity(TokenNumber);
  UINTN count = Width < capacity ? Width : capacity;
  if (count == 0) return 0;
  const VOID *value = ReadToken(TokenNumber, count);
  if (value == nullptr) return 0;
  UINT64 result = 0;
  MemoryCopy(&result, value, count);
  return result;
}

UINT64 ReadTypedByGuid(const EFI_GUID *Guid, UINTN Number, UINTN Width) {
  return ReadTyped(MapGuidToken(Guid, (UINT32)Number), Width);
}

// Step 4 of a write: stores the checked value by storage kind. Lock held.
EFI_STATUS StoreValue(const PcdTokenLocation &Location, UINTN TokenNumber, const VOID *Data, UINTN *Size,
                      BOOLEAN IsPointer) {
  UINT8 *database = Location.Database;
  UINT8 *item = ItemAddress(database, Location.Entry);
  UINT32 kind = TokenStorageKind(Location.Entry);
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
  BOOLEAN recordSize = kind == TOKEN_STORAGE_STRING ? TokenSizeCode(Location.Entry) == 0 : IsPointer;
  if (recordSize && !WritePointerSize(&PcdDriver.Databases, TokenNumber, Size)) return EFI_INVALID_PARAMETER;
  if ((kind & TOKEN_VARIABLE_BIT) != 0) {
    return StoreVariableValue(database, Location.Entry, ReadVariableBinding(database, Location.Entry), Data, *Size);
  }
  if (kind == TOKEN_STORAGE_STRING) {
    item = StringPoolAddress(database) + LoadLe32(item);
  } else if (!IsPointer && *Size != 1 && *Size != 2 && *Size != 4 && *Size != 8) {
    return EFI_NOT_FOUND;
  }
  MemoryCopy(item, Data, *Size);
  return EFI_SUCCESS;
}

// WriteToken with the choice of calling a plain token's callbacks: a GUID-qualified write
// has called them already, with its own arguments.
EFI_STATUS WriteTokenValue(UINTN TokenNumber, const VOID *Data, UINTN *Size, BOOLEAN IsPointer,
                           BOOLEAN CallPlainCallbacks) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  PcdTokenLocation location;
  if (!FindTokenEntry(&PcdDriver.Databases, TokenNumber, &location)) return EFI_NOT_FOUND;

  // Size checks come before anything is touched.
  if (IsPointer) {
    UINTN current = 0;
    UINTN maximum = 0;
    // A fixed-size token has no size entry of its own; a pointer write to it is refused.
    if (!ReadPointerSize(&PcdDriver.Databases, TokenNumber, &current, &maximum)) {
      return EFI_INVALID_PARAMETER;
    }
    if (*Size > maximum) {
      *Size = maximum;
      return EFI_INVALID_PARAMETER;
    }
  } else if (*Size != TokenSize(&PcdDriver.Databases, TokenNumber)) {
    return EFI_INVALID_PARAMETER;
  }
  if (BufferMissing(Data, *Size)) return EFI_INVALID_PARAMETER;

  // Before the lock and before the store: a callback sees the old value in place, and is
  // called even when the store is then refused.
  if (CallPlainCallbacks && IsPlainToken(TokenNumber)) {
    InvokeSetCallbacks(TokenNumber, nullptr, TokenNumber, Data, *Size);
  }

  AcquireDatabaseLock();
  EFI_STATUS status = StoreValue(location, TokenNumber, Data, Size, IsPointer);
  ReleaseDatabaseLock();
  return status;
}

// A typed write of Width bytes. The value travels zero-extended; its first Width bytes
// (little-endian) are the value itself, so the callbacks and the store see exactly them.
EFI_STATUS WriteTyped(UINTN TokenNumber, UINT64 Value, UINTN Width) {
  UINTN size = Width;
  return WriteTokenValue(TokenNumber, &Value, &size, FALSE, TRUE);
}

}  // namespace

UINTN MapGuidToken(const EFI_GUID *Guid, UINT32 Number) {
  if (Guid == nullptr) return 0;
  if (PcdDriver.PeiTokenCount != 0) {
    UINTN token = MapInDatabase(PcdDriver.Databases.PeiDatabase, Guid, Number);
    if (token != 0) return token;
  }
  return MapInDatabase(PcdDriver.Databases.DxeDatabase, Guid, Number);
}

VOID *ReadToken(UINTN TokenNumber, UINTN ExpectedSize) {
  AcquireDatabaseLock();
  VOID *value = nullptr;
  PcdTokenLocation location;
  if (FindTokenEntry(&PcdDriver.Databases, TokenNumber, &location)) {
    UINT8 *database = location.Database;
    UINT8 *item = ItemAddress(database, location.Entry);
    switch (TokenStorageKind(location.Entry)) {
      case TOKEN_STORAGE_MAPPED:
        if (MappedBeforeBase(location.Entry)) {
          // A fresh block each time: a caller that writes through the pointer cannot
          // change what the next reader sees. It is never given back (the caller does not
          // free what a read returns); only start-up notifications get one.
          UINTN capacity = TokenValueCapacity(TokenNumber);
          value = PoolAllocateZeroed(capacity != 0 ? capacity : 1);
        } else {
          value = reinterpret_cast<VOID *>((UINTN)(PcdDriver.MappedAreaBase + LoadLe32(item)));
        }
        break;
      case TOKEN_STORAGE_VARIABLE:
      case TOKEN_STORAGE_VARIABLE_POOLED:
        value = LoadVariableValue(database, location.Entry, ReadVariableBinding(database, location.Entry), TokenNumber,
                                  ExpectedSize);
        break;
      case TOKEN_STORAGE_STRING:
        value = StringPoolAddress(database) + LoadLe32(item);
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

EFI_STATUS WriteToken(UINTN TokenNumber, const VOID *Data, UINTN *Size, BOOLEAN IsPointer) {
  return WriteTokenValue(TokenNumber, Data, Size, IsPointer, TRUE);
}

EFI_STATUS WriteGuidToken(UINT32 Number, const EFI_GUID *Guid, const VOID *Data, UINTN *Size, BOOLEAN IsPointer) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  // The callbacks read the data they are handed, so a missing buffer is refused before
  // them; every other check comes after.
  if (BufferMissing(Data, *Size)) return EFI_INVALID_PARAMETER;
  UINTN tokenNumber = MapGuidToken(Guid, Number);
  // Before the size checks, with the caller's space and number.
  InvokeSetCallbacks(tokenNumber, Guid, Number, Data, *Size);
  return WriteTokenValue(tokenNumber, Data, Size, IsPointer, FALSE);
}

namespace {

EFI_STATUS WriteTypedByGuid(const EFI_GUID *Guid, UINTN Number, UINT64 Value, UINTN Width) {
  UINTN size = Width;
  return WriteGuidToken((UINT32)Number, Guid, &Value, &size, FALSE);
}

}  // namespace

// ---- Protocol entry points -----------------------------------------------------------

UINT8 EFIAPI PcdTokenGet8(UINTN TokenNumber) { return (UINT8)ReadTyped(TokenNumber, 1); }
UINT16 EFIAPI PcdTokenGet16(UINTN TokenNumber) { return (UINT16)ReadTyped(TokenNumber, 2); }
UINT32 EFIAPI PcdTokenGet32(UINTN TokenNumber) { return (UINT32)ReadTyped(TokenNumber, 4); }
UINT64 EFIAPI PcdTokenGet64(UINTN TokenNumber) { return ReadTyped(TokenNumber, 8); }
VOID *EFIAPI PcdTokenGetPtr(UINTN TokenNumber) { return ReadToken(TokenNumber, 0); }
UINTN EFIAPI PcdTokenGetSize(UINTN TokenNumber) { return TokenSize(&PcdDriver.Databases, TokenNumber); }

UINT8 EFIAPI PcdGet8(const EFI_GUID *Guid, UINTN TokenNumber) { return (UINT8)ReadTypedByGuid(Guid, TokenNumber, 1); }
UINT16 EFIAPI PcdGet16(const EFI_GUID *Guid, UINTN TokenNumber) {
  return (UINT16)ReadTypedByGuid(Guid, TokenNumber, 2);
}
UINT32 EFIAPI PcdGet32(const EFI_GUID *Guid, UINTN TokenNumber) {
  return (UINT32)ReadTypedByGuid(Guid, TokenNumber, 4);
}
UINT64 EFIAPI PcdGet64(const EFI_GUID *Guid, UINTN TokenNumber) { return ReadTypedByGuid(Guid, TokenNumber, 8); }
VOID *EFIAPI PcdGetPtr(const EFI_GUID *Guid, UINTN TokenNumber) {
  return ReadToken(MapGuidToken(Guid, (UINT32)TokenNumber), 0);
}
UINTN EFIAPI PcdGetSize(const EFI_GUID *Guid, UINTN TokenNumber) {
  return TokenSize(&PcdDriver.Databases, MapGuidToken(Guid, (UINT32)TokenNumber));
}

// The typed writes keep the size in a local: an adjusted size never reaches the caller.
EFI_STATUS EFIAPI PcdTokenSet8(UINTN TokenNumber, UINT8 Value) { return WriteTyped(TokenNumber, Value, sizeof Value); }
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
EFI_STATUS EFIAPI PcdSetPtr(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer) {
  return WriteGuidToken((UINT32)TokenNumber, Guid, Buffer, SizeOfBuffer, TRUE);
}
