#include "support/platform-binding.h"

#include "support/memory.h"
#include "uefi/loaded-image.h"

// Zero-initialised at load time: no constructor runs before the entry point.
PlatformBindingRecord PlatformBinding = {};

namespace {

// LocateProtocol into a PlatformBinding field, whatever the status. The interface passes
// through an untyped local so that the platform's write through VOID ** does not alias
// the typed field; the field ends up holding exactly what the platform left there.
template <typename Protocol>
VOID LocateInto(const EFI_GUID &Guid, Protocol **Field) {
  VOID *Interface = *Field;
  PlatformBinding.BootServices->LocateProtocol(&Guid, nullptr, &Interface);
  *Field = static_cast<Protocol *>(Interface);
}

VOID LocateHiiProtocols() {
  LocateInto(EFI_HII_STRING_PROTOCOL_GUID, &PlatformBinding.HiiString);
  LocateInto(EFI_HII_DATABASE_PROTOCOL_GUID, &PlatformBinding.HiiDatabase);
  LocateInto(EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, &PlatformBinding.HiiConfigRouting);
  LocateInto(EFI_HII_FONT_PROTOCOL_GUID, &PlatformBinding.HiiFont);
  LocateInto(EFI_HII_IMAGE_PROTOCOL_GUID, &PlatformBinding.HiiImage);
}

VOID RecordTables(EFI_SYSTEM_TABLE *SystemTable) {
  PlatformBinding.SystemTable = SystemTable;
  PlatformBinding.BootServices = SystemTable->BootServices;
}

}  // namespace

VOID RunPcdDatabasePrologue(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  PlatformBinding.ImageHandle = ImageHandle;
  RecordTables(SystemTable);
  LocateInto(EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, &PlatformBinding.DevicePathUtilities);
  PlatformBinding.RuntimeServices = SystemTable->RuntimeServices;
  LookupHobList();
}

VOID RunPlatformSetupPrologue(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(SystemTable);
  PlatformBinding.RuntimeServices = SystemTable->RuntimeServices;
  LocateInto(EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, &PlatformBinding.DevicePathUtilities);
  LocateHiiProtocols();
  LookupHobList();
}

VOID RunHealthManagerPrologue(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(SystemTable);
  LocateInto(EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, &PlatformBinding.DevicePathUtilities);
  PlatformBinding.RuntimeServices = SystemTable->RuntimeServices;
  if (PlatformBinding.HobList == nullptr) FindConfigurationTable(&EFI_HOB_LIST_GUID, &PlatformBinding.HobList);
  LocateHiiProtocols();
  FindConfigurationTable(&DXE_SERVICES_TABLE_GUID, &PlatformBinding.DxeServices);
}

EFI_STATUS RunVlanConfigPrologue(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                 EFI_DRIVER_BINDING_PROTOCOL *DriverBinding, EFI_COMPONENT_NAME_PROTOCOL *ComponentName,
                                 EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2) {
  RecordTables(SystemTable);
  LocateInto(EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, &PlatformBinding.DevicePathUtilities);
  LocateHiiProtocols();
  return PublishDriverModel(ImageHandle, DriverBinding, ComponentName, ComponentName2);
}

EFI_STATUS PublishDriverModel(EFI_HANDLE ImageHandle, EFI_DRIVER_BINDING_PROTOCOL *DriverBinding,
                              EFI_COMPONENT_NAME_PROTOCOL *ComponentName,
                              EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  // Without a loaded-image record the image simply cannot be unloaded; publication
  // goes on either way.
  VOID *Interface = nullptr;
  if (!EFI_ERROR(BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface)) &&
      Interface != nullptr) {
    static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface)->Unload = UnloadDriverModelImage;
  }
  DriverBinding->ImageHandle = ImageHandle;
  DriverBinding->DriverBindingHandle = ImageHandle;
  return BootServices->InstallMultipleProtocolInterfaces(
      &DriverBinding->DriverBindingHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, DriverBinding,
      &EFI_COMPONENT_NAME_PROTOCOL_GUID, ComponentName, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, ComponentName2,
      static_cast<const EFI_GUID *>(nullptr));
}

namespace {

// TRUE when some handle of the list still has a protocol opened by Agent as a driver or
// for a child: the binding then still manages a controller. Handles that went away (a
// child removed with its controller) have nothing to report.
BOOLEAN StillManagesAController(const EFI_HANDLE *Handles, UINTN HandleCount, EFI_HANDLE Agent) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  BOOLEAN Managing = FALSE;
  for (UINTN Index = 0; Index < HandleCount && !Managing; ++Index) {
    EFI_GUID **Protocols = nullptr;
    UINTN ProtocolCount = 0;
    if (EFI_ERROR(BootServices->ProtocolsPerHandle(Handles[Index], &Protocols, &ProtocolCount))) continue;
    for (UINTN Protocol = 0; Protocol < ProtocolCount && !Managing; ++Protocol) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
      UINTN EntryCount = 0;
      if (EFI_ERROR(
              BootServices->OpenProtocolInformation(Handles[Index], Protocols[Protocol], &Entries, &EntryCount))) {
        continue;
      }
      for (UINTN Entry = 0; Entry < EntryCount; ++Entry) {
        if (Entries[Entry].AgentHandle == Agent &&
            (Entries[Entry].Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) != 0) {
          Managing = TRUE;
        }
      }
      if (Entries != nullptr) BootServices->FreePool(Entries);
    }
    if (Protocols != nullptr) BootServices->FreePool(Protocols);
  }
  return Managing;
}

}  // namespace

EFI_STATUS EFIAPI UnloadDriverModelImage(EFI_HANDLE ImageHandle) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) return Status;

  // The image may go only when nothing of it is left installed: the first failure is
  // the result, and the image then stays loaded.
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    EFI_HANDLE Handle = Handles[Index];
    VOID *Interface = nullptr;
    if (EFI_ERROR(BootServices->HandleProtocol(Handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &Interface)) ||
        Interface == nullptr) {
      continue;
    }
    auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface);
    if (Binding->ImageHandle != ImageHandle) continue;

    // Read before the uninstall: from then on the record is no longer reachable through
    // the handle database.
    EFI_HANDLE BindingHandle = Binding->DriverBindingHandle;
    // Firmware differs in what a disconnect from a controller the driver does not manage
    // answers (some call Stop anyway and report its refusal), so the statuses say
    // nothing; what is left open afterwards does.
    for (UINTN Controller = 0; Controller < HandleCount; ++Controller) {
      BootServices->DisconnectController(Handles[Controller], BindingHandle, nullptr);
    }
    // A controller that would not stop still runs this binding: withdrawing it would
    // leave that controller's state unreachable, so the binding stays for a later try.
    if (StillManagesAController(Handles, HandleCount, BindingHandle)) {
      if (!EFI_ERROR(Result)) Result = EFI_DEVICE_ERROR;
      continue;
    }
    Status = BootServices->UninstallProtocolInterface(BindingHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, Binding);
    if (EFI_ERROR(Status) && !EFI_ERROR(Result)) Result = Status;

    const EFI_GUID *const NameProtocols[] = {&EFI_COMPONENT_NAME_PROTOCOL_GUID, &EFI_COMPONENT_NAME2_PROTOCOL_GUID};
    for (const EFI_GUID *NameProtocol : NameProtocols) {
      VOID *Name = nullptr;
      if (EFI_ERROR(BootServices->HandleProtocol(Handle, NameProtocol, &Name))) continue;
      Status = BootServices->UninstallProtocolInterface(BindingHandle, NameProtocol, Name);
      if (EFI_ERROR(Status) && !EFI_ERROR(Result)) Result = Status;
    }
  }

  if (Handles != nullptr) BootServices->FreePool(Handles);
  return Result;
}

EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table) {
  *Table = nullptr;
  const EFI_SYSTEM_TABLE *SystemTable = PlatformBinding.SystemTable;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE &Entry = SystemTable->ConfigurationTable[Index];
    if (GuidEquals(&Entry.VendorGuid, Guid)) {
      *Table = Entry.VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID *LookupHobList() {
  if (PlatformBinding.HobList != nullptr) return PlatformBinding.HobList;
  VOID *HobList = nullptr;
  if (!EFI_ERROR(FindConfigurationTable(&EFI_HOB_LIST_GUID, &HobList))) PlatformBinding.HobList = HobList;
  return PlatformBinding.HobList;
}

EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle) {
  VOID *Path = nullptr;
  if (EFI_ERROR(PlatformBinding.BootServices->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path))) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}
