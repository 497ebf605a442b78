// Tokens whose value lives in a field of a UEFI variable.
//
// The token's default value buffer in the database doubles as the cache of the value
// last read from the variable: a read refreshes it when it can, and returns it either way.
#include "pcd-database/pcd-driver.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "uefi/read-only-variable.h"
#include "uefi/runtime-services.h"

namespace {

constexpr UINT32 DEFAULT_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Names are UTF-16 in the string pool at any alignment: compared unit by unit through
// byte loads.
BOOLEAN SameVariableName(const UINT8 *First, const UINT8 *Second) {
  // Tokens of one variable share its pooled name.
  if (First == Second) return TRUE;
  for (UINTN at = 0;; at += 2) {
    UINT16 a = LoadLe16(First + at);
    if (a != LoadLe16(Second + at)) return FALSE;
    if (a == 0) return TRUE;
  }
}

const CHAR16 *AsName(const UINT8 *Name) { return reinterpret_cast<const CHAR16 *>(Name); }

// The size query: EFI_BUFFER_TOO_SMALL and the data size when the variable exists.
EFI_STATUS QueryVariableSize(const UINT8 *Name, const EFI_GUID *Guid, UINTN *Size) {
  *Size = 0;
  return PlatformBinding.RuntimeServices->GetVariable(AsName(Name), Guid, nullptr, Size, nullptr);
}

}  // namespace

const UINT8 *BindingVariableName(UINT8 *Database, const VariableBinding &Binding) {
  return StringPoolAddress(Database) + Binding.NameIndex;
}

const EFI_GUID *BindingVendorGuid(const UINT8 *Database, const VariableBinding &Binding) {
  const UINT8 *table = Database + PCD_HEADER_FIELD_32(Database, GuidListOffset);
  return reinterpret_cast<const EFI_GUID *>(table + (UINTN)Binding.GuidIndex * sizeof(EFI_GUID));
}

UINT8 *BindingDefaultBuffer(UINT8 *Database, UINT32 Entry, const VariableBinding &Binding) {
  if ((Entry & TOKEN_POOLED_BIT) != 0) {
    return StringPoolAddress(Database) + LoadLe32(Database + Binding.DefaultOffset);
  }
  return Database + Binding.DefaultOffset;
}

UINT8 *LoadVariableValue(const PcdTokenLocation &Location, const VariableBinding &Binding, UINTN ExpectedSize) {
  UINT8 *defaults = BindingDefaultBuffer(Location.Database, Location.Entry, Binding);
  const UINT8 *name = BindingVariableName(Location.Database, Binding);
  const EFI_GUID *guid = BindingVendorGuid(Location.Database, Binding);

  UINTN size = 0;
  if (QueryVariableSize(name, guid, &size) != EFI_BUFFER_TOO_SMALL || size == 0) return defaults;
  UINT8 *data = static_cast<UINT8 *>(PoolAllocate(size));
  if (data == nullptr) return defaults;
  UINTN dataSize = size;
  EFI_STATUS status = PlatformBinding.RuntimeServices->GetVariable(AsName(name), guid, nullptr, &dataSize, data);
  if (!EFI_ERROR(status) && dataSize <= size) {
    UINTN offset = Binding.ValueOffset;
    if (dataSize >= offset + ExpectedSize) {
      UINTN count = ExpectedSize;
      if (count == 0) {
        // A pointer read takes what the variable holds, up to the token's maximum; the
        // token's present size is not changed by a read.
        UINTN capacity = LocationCapacity(Location);
        count = dataSize - offset < capacity ? dataSize - offset : capacity;
      }
      MemoryCopy(defaults, data + offset, count);
    }
  }
  PoolFree(data);
  return defaults;
}

EFI_STATUS StoreVariableValue(UINT8 *Database, UINT32 Entry, const VariableBinding &Binding, const VOID *Data,
                              UINTN DataSize) {
  const UINT8 *name = BindingVariableName(Database, Binding);
  const EFI_GUID *guid = BindingVendorGuid(Database, Binding);
  UINTN offset = Binding.ValueOffset;
  UINTN fieldEnd = offset + DataSize;

  UINTN existingSize = 0;
  EFI_STATUS status = QueryVariableSize(name, guid, &existingSize);
  // An existing variable grows when the field reaches past its end; it never shrinks. A
  // new one is made from every bound token's default. The writer's own field always fits,
  // whatever the other bindings say; the gap before it stays zero.
  UINTN size = 0;
  if (status == EFI_BUFFER_TOO_SMALL) {
    size = existingSize;
  } else if (status == EFI_NOT_FOUND) {
    size = BuildVariableDefaults(guid, name, nullptr);
  } else {
    return status;
  }
  if (size < fieldEnd) size = fieldEnd;
  UINT8 *buffer = static_cast<UINT8 *>(PoolAllocateZeroed(size));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 attributes = Binding.VarAttributes;

  if (status == EFI_BUFFER_TOO_SMALL) {
    UINT32 existingAttributes = 0;
    UINTN readSize = size;
    status = PlatformBinding.RuntimeServices->GetVariable(AsName(name), guid, &existingAttributes, &readSize, buffer);
    if (EFI_ERROR(status)) {
      PoolFree(buffer);
      return status;
    }
    // What the variable holds now, and the field.
    size = readSize > fieldEnd ? readSize : fieldEnd;
    if (attributes == 0) attributes = existingAttributes;
  } else {
    BuildVariableDefaults(guid, name, buffer);
    if (attributes == 0) attributes = DEFAULT_VARIABLE_ATTRIBUTES;
  }

  MemoryCopy(buffer + offset, Data, DataSize);
  status = PlatformBinding.RuntimeServices->SetVariable(AsName(name), guid, attributes, size, buffer);
  PoolFree(buffer);
  return status;
}

UINTN BuildVariableDefaults(const EFI_GUID *Guid, const UINT8 *Name, UINT8 *Buffer) {
  UINTN size = 0;
  // Every token in increasing number, PEI first; each pointer token's size entry is
  // counted on the way, once for the whole walk.
  UINT8 *const databases[] = {PcdDriver.Databases.PeiDatabase, PcdDriver.Databases.DxeDatabase};
  for (UINT8 *database : databases) {
    UINT8 *sizeEntry = database + PCD_HEADER_FIELD_32(database, SizeListOffset);
    for (UINT32 i = 0; i < PcdTokenCount(database); ++i) {
      UINT32 entry = TokenEntryAt(database, i);
      UINTN fieldSize = TokenSizeCode(entry);
      if (fieldSize == 0) {
        fieldSize = PresentPointerSize(entry, sizeEntry);
        sizeEntry += sizeof(PointerSizeEntry);
      }
      if ((entry & TOKEN_VARIABLE_BIT) == 0) continue;
      VariableBinding binding = ReadVariableBinding(database, entry);
      if (!GuidEquals(BindingVendorGuid(database, binding), Guid)) continue;
      if (!SameVariableName(BindingVariableName(database, binding), Name)) continue;
      UINTN fieldEnd = (UINTN)binding.ValueOffset + fieldSize;
      if (fieldEnd > size) size = fieldEnd;
      // Later tokens overwrite earlier ones where their fields overlap.
      if (Buffer != nullptr) {
        MemoryCopy(Buffer + binding.ValueOffset, BindingDefaultBuffer(database, entry, binding), fieldSize);
      }
    }
  }
  return size;
}

VOID EFIAPI ProtectReadOnlyVariables(EFI_EVENT Event, VOID *Context) {
  VOID *interface = nullptr;
  if (EFI_ERROR(PlatformBinding.BootServices->LocateProtocol(&READ_ONLY_VARIABLE_PROTOCOL_GUID, nullptr, &interface)) ||
      interface == nullptr) {
    return;
  }
  auto *protocol = static_cast<READ_ONLY_VARIABLE_PROTOCOL *>(interface);
  // No memory of earlier runs: every installation of the service gets the whole list,
  // one call per read-only token, PEI tokens first.
  for (UINTN n = 1; n <= PcdDriver.DxeTokenBase + PcdDriver.DxeTokenCount; ++n) {
    PcdTokenLocation location;
    if (!FindTokenEntry(&PcdDriver.Databases, n, &location)) continue;
    if ((location.Entry & TOKEN_VARIABLE_BIT) == 0) continue;
    VariableBinding binding = ReadVariableBinding(location.Database, location.Entry);
    if ((binding.Flags & VARIABLE_BINDING_READ_ONLY) == 0) continue;
    protocol->MarkReadOnly(protocol, AsName(BindingVariableName(location.Database, binding)),
                           BindingVendorGuid(location.Database, binding));
  }
}
