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

// Every kind but plain and string values, out of line: the reads that make up most of the
// traffic stay short. Width as for ReadValue. Lock held.
__attribute__((noinline)) VOID *ReadIndirect(const PcdTokenLocation &Location, UINTN Width) {
  UINT32 kind = TokenStorageKind(Location.Entry);
  if (kind == TOKEN_STORAGE_VARIABLE || kind == TOKEN_STORAGE_VARIABLE_POOLED) {
    return LoadVariableValue(Location, ReadVariableBinding(Location.Database, Location.Entry), Width);
  }
  if (kind != TOKEN_STORAGE_MAPPED) return nullptr;
  if (!MappedBeforeBase(Location.Entry)) {
    return reinterpret_cast<VOID *>(
        (UINTN)(PcdDriver.MappedAreaBase + LoadLe32(ItemAddress(Location.Database, Location.Entry))));
  }
  // A typed read then reads nothing. A pointer read gets a fresh block each time: a
  // caller that writes through the pointer cannot change what the next reader sees. It is
  // never given back (the caller does not free what a read returns); only start-up
  // notifications get one.
  if (Width != 0) return nullptr;
  UINTN capacity = LocationCapacity(Location);
  return PoolAllocateZeroed(capacity != 0 ? capacity : 1);
}

// ReadToken and the typed reads in one: token n is looked up once, before the lock (the
// tables a lookup reads never change), and the lookup is handed down. Width 0 is a pointer
// read; otherwise *Count gets the bytes the typed read takes, at most the token's
// capacity.
VOID *ReadValue(UINTN TokenNumber, UINTN Width, UINTN *Count) {
  *Count = 0;
  PcdTokenLocation location;
  if (!FindTokenEntry(&PcdDriver.Databases, TokenNumber, &location)) return nullptr;
  if (Width != 0) {
    UINTN capacity = TokenSizeCode(location.Entry);
    if (capacity == 0) capacity = LocationCapacity(location);
    if (capacity < Width) Width = capacity;
    if (Width == 0) return nullptr;
    *Count = Width;
  }
  AcquireDatabaseLock();
  UINT8 *item = ItemAddress(location.Database, location.Entry);
  VOID *value = item;
  UINT32 kind = TokenStorageKind(location.Entry);
  if (kind == TOKEN_STORAGE_STRING) {
    value = StringPoolAddress(location.Database) + LoadLe32(item);
  } else if (kind != TOKEN_STORAGE_PLAIN) {
    value = ReadIndirect(location, Width);
  }
  ReleaseDatabaseLock();
  return value;
}

// A typed read of width bytes: at most the token's capacity is read (and, for a
// variable-backed token, refreshed from its variable), zero-extended to 64 bits.
UINT64 ReadTyped(UINTN TokenNumber, UINTN Width) {
  UINTN count = 0;
  const UINT8 *value = static_cast<const UINT8 *>(ReadValue(TokenNumber, Width, &count));
  if (value == nullptr) return 0;
  switch (count) {
    case 1:
      return *value;
    case 2:
      return LoadLe16(value);
    case 4:
      return LoadLe32(value);
    case 8:
      return LoadLe64(value);
    default: {
      // A pointer token shorter than the read.
      UINT64 result = 0;
      for (UINTN i = count; i-- != 0;) result = result << 8 | value[i];
      return result;
    }
  }
}

UINT64 ReadTypedByGuid(const EFI_GUID *Guid, UINTN Number, UINTN Width) {
  return ReadTyped(MapGuidToken(Guid, (UINT32)Number), Width);
}

// Step 4 of a write: stores the checked value by storage kind. SizeEntry: the token's
// PointerSizeEntry, or none for a fixed-size token. Lock held.
EFI_STATUS StoreValue(const PcdTokenLocation &Location, UINT8 *SizeEntry, const VOID *Data, UINTN *Size,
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
  BOOLEAN recordSize = kind == TOKEN_STORAGE_STRING ? SizeEntry != nullptr : IsPointer;
  if (recordSize) {
    // Mapped tokens were refused above; the size was checked against MaximumSize.
    StoreLe16(SizeEntry + __builtin_offsetof(PointerSizeEntry, CurrentSize), (UINT16)*Size);
  }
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
// has called them already, with its own arguments. The token is looked up once and its
// pointer-size entry counted once; both are handed down.
EFI_STATUS WriteTokenValue(UINTN TokenNumber, const VOID *Data, UINTN *Size, BOOLEAN IsPointer,
                           BOOLEAN CallPlainCallbacks) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  PcdTokenLocation location;
  if (!FindTokenEntry(&PcdDriver.Databases, TokenNumber, &location)) return EFI_NOT_FOUND;
  UINT8 *sizeEntry = PointerSizeEntryAt(location.Database, location.EntryIndex);

  // Size checks come before anything is touched.
  if (IsPointer) {
    // A fixed-size token has no size entry of its own; a pointer write to it is refused.
    if (sizeEntry == nullptr) return EFI_INVALID_PARAMETER;
    UINTN maximum = LoadLe16(sizeEntry);
    if (*Size > maximum) {
      *Size = maximum;
      return EFI_INVALID_PARAMETER;
    }
  } else if (*Size !=
             (sizeEntry != nullptr ? PresentPointerSize(location.Entry, sizeEntry) : TokenSizeCode(location.Entry))) {
    return EFI_INVALID_PARAMETER;
  }
  if (BufferMissing(Data, *Size)) return EFI_INVALID_PARAMETER;

  // Before the lock and before the store: a callback sees the old value in place, and is
  // called even when the store is then refused.
  if (CallPlainCallbacks && IsPlainToken(TokenNumber)) {
    InvokeSetCallbacks(TokenNumber, nullptr, TokenNumber, Data, *Size);
  }

  AcquireDatabaseLock();
  EFI_STATUS status = StoreValue(location, sizeEntry, Data, Size, IsPointer);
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
  UINTN count = 0;
  return ReadValue(TokenNumber, ExpectedSize, &count);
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
