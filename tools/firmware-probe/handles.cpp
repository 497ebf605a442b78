// Snapshots of the handle database, the HII database and the configuration table, and
// the report of what changed between two of them.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/device-path-protocols.h"
#include "uefi/driver-binding.h"
#include "uefi/driver-health.h"
#include "uefi/firmware-volume2.h"
#include "uefi/graphics-output.h"
#include "uefi/hii-config-access.h"
#include "uefi/hii-package.h"
#include "uefi/loaded-image.h"
#include "uefi/managed-network.h"
#include "uefi/pcd.h"
#include "uefi/simple-network.h"
#include "uefi/vlan-config.h"

namespace {

// Records which protocols sit on which handles, which HII package lists are registered and which
// configuration tables are installed, then works out and prints what a later record has that an
// earlier one lacks. TakeSnapshot fills a HandleSnapshot, TakeDifference reduces two of them to
// the additions, MergeSnapshot joins results, and the report functions print them. A snapshot owns
// its three pool arrays until FreeSnapshot; the handles and table pointers stored in them still
// refer to the firmware's own objects. The package list and driver binding reports query those
// live objects again, so they have to run while the objects still exist.
struct NamedProtocol {
  const EFI_GUID *Guid;
  const CHAR8 *Name;
};

// The protocols the four drivers install, use or are offered; the names `vesk boot`
// prints for them.
const NamedProtocol KNOWN_PROTOCOLS[] = {
    {&PCD_NATIVE_PROTOCOL_GUID, "PcdNative"},
    {&EFI_PCD_PROTOCOL_GUID, "Pcd"},
    {&PCD_NATIVE_INFO_PROTOCOL_GUID, "PcdNativeInfo"},
    {&EFI_GET_PCD_INFO_PROTOCOL_GUID, "GetPcdInfo"},
    {&EFI_DRIVER_BINDING_PROTOCOL_GUID, "DriverBinding"},
    {&EFI_COMPONENT_NAME_PROTOCOL_GUID, "ComponentName"},
    {&EFI_COMPONENT_NAME2_PROTOCOL_GUID, "ComponentName2"},
    {&EFI_DEVICE_PATH_PROTOCOL_GUID, "DevicePath"},
    {&EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, "HiiConfigAccess"},
    {&EFI_DRIVER_HEALTH_PROTOCOL_GUID, "DriverHealth"},
    {&EFI_VLAN_CONFIG_PROTOCOL_GUID, "VlanConfig"},
    {&EFI_SIMPLE_NETWORK_PROTOCOL_GUID, "SimpleNetwork"},
    {&EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, "ManagedNetworkServiceBinding"},
    {&EFI_MANAGED_NETWORK_PROTOCOL_GUID, "ManagedNetwork"},
    {&EFI_LOADED_IMAGE_PROTOCOL_GUID, "LoadedImage"},
    {&EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, "LoadedImageDevicePath"},
    {&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, "FirmwareVolume2"},
    {&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "GraphicsOutput"},
    {&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "SimpleFileSystem"},
};

// A null Protocol matches whatever pair the handle has, which is how ReportProtocols asks whether
// a handle was known at all.
BOOLEAN Holds(const HandleSnapshot *Snapshot, EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  for (UINTN I = 0; I < Snapshot->Count; ++I) {
    if (Snapshot->Pairs[I].Handle == Handle &&
        (Protocol == nullptr || GuidEquals(&Snapshot->Pairs[I].Protocol, Protocol))) {
      return TRUE;
    }
  }
  return FALSE;
}

// Both the GUID and the pointer must match, so a table replaced under the same GUID counts as an
// addition.
BOOLEAN HoldsTable(const HandleSnapshot *Snapshot, const EFI_CONFIGURATION_TABLE *Table) {
  for (UINTN I = 0; I < Snapshot->TableCount; ++I) {
    if (GuidEquals(&Snapshot->Tables[I].VendorGuid, &Table->VendorGuid) &&
        Snapshot->Tables[I].VendorTable == Table->VendorTable) {
      return TRUE;
    }
  }
  return FALSE;
}

// Lists are compared by handle value alone, so changed contents behind the same handle do not show
// up as a difference.
BOOLEAN HoldsPackageList(const HandleSnapshot *Snapshot, EFI_HII_HANDLE List) {
  for (UINTN I = 0; I < Snapshot->PackageListCount; ++I)
    if (Snapshot->PackageLists[I] == List) return TRUE;
  return FALSE;
}

EFI_HII_DATABASE_PROTOCOL *HiiDatabase() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(PlatformBinding.BootServices->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_HII_DATABASE_PROTOCOL *>(Interface);
}

// Leaves the list null and its count zero on each failure path. TakeSnapshot is not told, so a
// firmware without an HII database still gives a usable snapshot.
VOID TakePackageLists(HandleSnapshot *Snapshot) {
  EFI_HII_DATABASE_PROTOCOL *Hii = HiiDatabase();
  if (Hii == nullptr) return;
  UINTN Size = 0;
  // The call with no buffer only asks for the size in bytes; a database with no lists does not get
  // past the check below.
  EFI_STATUS Status = Hii->ListPackageLists(Hii, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) return;
  Snapshot->PackageLists = static_cast<EFI_HII_HANDLE *>(PoolAllocateZeroed(Size));
  if (Snapshot->PackageLists == nullptr) return;
  if (EFI_ERROR(Hii->ListPackageLists(Hii, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Snapshot->PackageLists))) {
    PoolFree(Snapshot->PackageLists);
    Snapshot->PackageLists = nullptr;
    return;
  }
  // The count comes from the size the second call left, in bytes: with 8-byte handles, 24 bytes
  // are 3 lists.
  Snapshot->PackageListCount = Size / sizeof(EFI_HII_HANDLE);
}

VOID AddProtocolName(LineBuilder *Line, const EFI_GUID *Protocol) {
  // A protocol that is not in the table is printed as its GUID, so no addition goes unnamed.
  const CHAR8 *Name = ProtocolName(Protocol);
  if (Name != nullptr) {
    LineAdd(Line, "%a", Name);
  } else {
    LineAdd(Line, "%g", Protocol);
  }
}

}  // namespace

const CHAR8 *ProtocolName(const EFI_GUID *Protocol) {
  for (const NamedProtocol &Known : KNOWN_PROTOCOLS)
    if (GuidEquals(Known.Guid, Protocol)) return Known.Name;
  return nullptr;
}

// Overwrites the snapshot without freeing it, so one already in use must go through FreeSnapshot
// first. After an error the snapshot can already own its tables and package lists, which
// FreeSnapshot gives back.
EFI_STATUS TakeSnapshot(HandleSnapshot *Snapshot) {
  *Snapshot = HandleSnapshot{};
  EFI_BOOT_SERVICES *Bs = PlatformBinding.BootServices;
  const UINTN Tables = PlatformBinding.SystemTable->NumberOfTableEntries;
  Snapshot->Tables = static_cast<EFI_CONFIGURATION_TABLE *>(PoolAllocateCopy(
      (Tables + 1) * sizeof(EFI_CONFIGURATION_TABLE), PlatformBinding.SystemTable->ConfigurationTable));
  // The count is set only once the copy exists, so a failed copy reads as no tables and does not
  // fail the snapshot.
  if (Snapshot->Tables != nullptr) Snapshot->TableCount = Tables;
  TakePackageLists(Snapshot);
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) return Status;
  // Two passes: count, then record.
  for (int Pass = 0; Pass < 2; ++Pass) {
    // Both passes count from zero over the same handle array, so the second pass gives each pair
    // the index the first one counted for it as long as the handles' protocols have not changed.
    UINTN Count = 0;
    for (UINTN H = 0; H < HandleCount; ++H) {
      EFI_GUID **Guids = nullptr;
      UINTN GuidCount = 0;
      // A handle whose protocols cannot be listed, for instance because it has gone since the
      // handles were collected, adds no pairs.
      if (EFI_ERROR(Bs->ProtocolsPerHandle(Handles[H], &Guids, &GuidCount))) continue;
      for (UINTN G = 0; G < GuidCount; ++G, ++Count) {
        // The bound keeps the second pass within the array sized by the first if a handle has
        // gained protocols in between. The GUID is stored by value, so the pair does not depend on
        // the array freed below.
        if (Pass == 1 && Count < Snapshot->Count) Snapshot->Pairs[Count] = {Handles[H], *Guids[G]};
      }
      Bs->FreePool(Guids);
    }
    if (Pass == 0) {
      // The extra element keeps the request above zero bytes when there are no pairs, so a null
      // result means that memory ran out.
      Snapshot->Pairs = static_cast<HandleProtocolPair *>(PoolAllocateZeroed((Count + 1) * sizeof(HandleProtocolPair)));
      if (Snapshot->Pairs == nullptr) {
        Bs->FreePool(Handles);
        return EFI_OUT_OF_RESOURCES;
      }
      Snapshot->Count = Count;
    }
  }
  Bs->FreePool(Handles);
  return EFI_SUCCESS;
}

VOID FreeSnapshot(HandleSnapshot *Snapshot) {
  PoolFree(Snapshot->Pairs);
  PoolFree(Snapshot->PackageLists);
  PoolFree(Snapshot->Tables);
  *Snapshot = HandleSnapshot{};
}

// Added must be a different object from After and Before, since it is cleared first, and whatever
// it owned must already be freed. Only additions are found: if Before has (A, DevicePath) and
// After has (A, DriverHealth) and (B, Pcd), Added gets the latter two and the lost DevicePath is
// not mentioned.
EFI_STATUS TakeDifference(const HandleSnapshot *After, const HandleSnapshot *Before, HandleSnapshot *Added) {
  *Added = HandleSnapshot{};
  // Each array has room for everything in After, the case where nothing was there before, so the
  // loops below need no bounds check.
  Added->Pairs = static_cast<HandleProtocolPair *>(PoolAllocateZeroed((After->Count + 1) * sizeof(HandleProtocolPair)));
  Added->PackageLists =
      static_cast<EFI_HII_HANDLE *>(PoolAllocateZeroed((After->PackageListCount + 1) * sizeof(EFI_HII_HANDLE)));
  Added->Tables = static_cast<EFI_CONFIGURATION_TABLE *>(
      PoolAllocateZeroed((After->TableCount + 1) * sizeof(EFI_CONFIGURATION_TABLE)));
  if (Added->Pairs == nullptr || Added->PackageLists == nullptr || Added->Tables == nullptr) {
    FreeSnapshot(Added);
    return EFI_OUT_OF_RESOURCES;
  }
  // Entries keep the order they have in After, which later sets the order of the report lines.
  for (UINTN I = 0; I < After->Count; ++I)
    if (!Holds(Before, After->Pairs[I].Handle, &After->Pairs[I].Protocol))
      Added->Pairs[Added->Count++] = After->Pairs[I];
  for (UINTN I = 0; I < After->PackageListCount; ++I)
    if (!HoldsPackageList(Before, After->PackageLists[I]))
      Added->PackageLists[Added->PackageListCount++] = After->PackageLists[I];
  for (UINTN I = 0; I < After->TableCount; ++I)
    if (!HoldsTable(Before, &After->Tables[I])) Added->Tables[Added->TableCount++] = After->Tables[I];
  return EFI_SUCCESS;
}

// Appends From's entries to Into without looking for duplicates. From is left as it was and still
// has to be freed by its owner.
EFI_STATUS MergeSnapshot(HandleSnapshot *Into, const HandleSnapshot *From) {
  auto *Pairs = static_cast<HandleProtocolPair *>(
      PoolAllocateZeroed((Into->Count + From->Count + 1) * sizeof(HandleProtocolPair)));
  auto *Lists = static_cast<EFI_HII_HANDLE *>(
      PoolAllocateZeroed((Into->PackageListCount + From->PackageListCount + 1) * sizeof(EFI_HII_HANDLE)));
  auto *Tables = static_cast<EFI_CONFIGURATION_TABLE *>(
      PoolAllocateZeroed((Into->TableCount + From->TableCount + 1) * sizeof(EFI_CONFIGURATION_TABLE)));
  // All three allocations are settled before Into is touched, so on failure it keeps its old
  // arrays and counts.
  if (Pairs == nullptr || Lists == nullptr || Tables == nullptr) {
    PoolFree(Pairs);
    PoolFree(Lists);
    PoolFree(Tables);
    return EFI_OUT_OF_RESOURCES;
  }
  MemoryCopy(Tables, Into->Tables, Into->TableCount * sizeof(EFI_CONFIGURATION_TABLE));
  // Into's old count is the offset where From's entries begin, so the count may grow only after
  // this copy. With 2 and 3 tables, From's land at indexes 2 to 4 and the count becomes 5.
  MemoryCopy(Tables + Into->TableCount, From->Tables, From->TableCount * sizeof(EFI_CONFIGURATION_TABLE));
  PoolFree(Into->Tables);
  Into->Tables = Tables;
  Into->TableCount += From->TableCount;
  MemoryCopy(Pairs, Into->Pairs, Into->Count * sizeof(HandleProtocolPair));
  MemoryCopy(Pairs + Into->Count, From->Pairs, From->Count * sizeof(HandleProtocolPair));
  MemoryCopy(Lists, Into->PackageLists, Into->PackageListCount * sizeof(EFI_HII_HANDLE));
  MemoryCopy(Lists + Into->PackageListCount, From->PackageLists, From->PackageListCount * sizeof(EFI_HII_HANDLE));
  PoolFree(Into->Pairs);
  PoolFree(Into->PackageLists);
  Into->Pairs = Pairs;
  Into->Count += From->Count;
  Into->PackageLists = Lists;
  Into->PackageListCount += From->PackageListCount;
  return EFI_SUCCESS;
}

// Returns the number of pairs, not of lines. The pairs (H1, A), (H2, B), (H1, C) print one line
// for H1 with A and C and one for H2 with B, and give 3.
UINTN ReportProtocols(const CHAR8 *What, const HandleSnapshot *Added, const HandleSnapshot *Before, EFI_HANDLE Image) {
  for (UINTN I = 0; I < Added->Count; ++I) {
    EFI_HANDLE Handle = Added->Pairs[I].Handle;
    // One line per handle, at its first pair.
    BOOLEAN Earlier = FALSE;
    for (UINTN J = 0; J < I && !Earlier; ++J) Earlier = Added->Pairs[J].Handle == Handle;
    if (Earlier) continue;
    LineBuilder Line;
    LineStart(&Line);
    // The image handle is tested first, so it gets its own wording whether or not Before already
    // held it.
    if (Handle == Image) {
      LineAdd(&Line, "%a on its image handle:", What);
    } else if (!Holds(Before, Handle, nullptr)) {
      LineAdd(&Line, "%a on a new handle:", What);
    } else {
      LineAdd(&Line, "%a on an existing handle:", What);
    }
    for (UINTN J = I; J < Added->Count; ++J) {
      if (Added->Pairs[J].Handle != Handle) continue;
      LineAdd(&Line, " ");
      AddProtocolName(&Line, &Added->Pairs[J].Protocol);
    }
    LineEnd(&Line);
  }
  return Added->Count;
}

UINTN ReportPackageLists(const CHAR8 *What, const HandleSnapshot *Added) {
  EFI_HII_DATABASE_PROTOCOL *Hii = HiiDatabase();
  for (UINTN I = 0; I < Added->PackageListCount && Hii != nullptr; ++I) {
    EFI_HII_HANDLE List = Added->PackageLists[I];
    // A buffer too small to hold any list, not a null one: U-Boot's database refuses a
    // null buffer even with a size of 0.
    UINT8 Empty[4];
    UINTN Size = 0;
    EFI_STATUS Status =
        Hii->ExportPackageLists(Hii, List, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Empty));
    EFI_HII_PACKAGE_LIST_HEADER *Exported = nullptr;
    if (Status == EFI_BUFFER_TOO_SMALL && Size >= sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
      Exported = static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(PoolAllocateZeroed(Size));
      Status = Exported == nullptr ? EFI_OUT_OF_RESOURCES : Hii->ExportPackageLists(Hii, List, &Size, Exported);
    }
    if (EFI_ERROR(Status) || Exported == nullptr) {
      Say("%a package list: export refused (%r)", What, Status);
    } else {
      Say("%a package list %g: %d bytes", What, &Exported->PackageListGuid, (UINTN)Exported->PackageLength);
    }
    PoolFree(Exported);
  }
  return Added->PackageListCount;
}

// Asks each added driver binding for its version and its driver name through both component name
// protocols, looked up on the same handle as the binding.
VOID ReportDriverBindings(const CHAR8 *What, const HandleSnapshot *Added) {
  EFI_BOOT_SERVICES *Bs = PlatformBinding.BootServices;
  for (UINTN I = 0; I < Added->Count; ++I) {
    const HandleProtocolPair &Pair = Added->Pairs[I];
    if (!GuidEquals(&Pair.Protocol, &EFI_DRIVER_BINDING_PROTOCOL_GUID)) continue;
    VOID *Interface = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Pair.Handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &Interface))) continue;
    Say("%a driver binding version 0x%X", What, (UINTN) static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface)->Version);
    CHAR16 *Name = nullptr;
    // Stays as the printed status when the handle has no such name protocol.
    EFI_STATUS Status = EFI_UNSUPPORTED;
    if (!EFI_ERROR(Bs->HandleProtocol(Pair.Handle, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &Interface))) {
      auto *Names = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(Interface);
      // The older protocol takes three-letter ISO 639-2 codes, while ComponentName2 below takes
      // RFC 4646 tags, hence "eng" here and "en" there.
      Status = Names->GetDriverName(Names, "eng", &Name);
    }
    if (EFI_ERROR(Status) || Name == nullptr) {
      Say("%a component name \"eng\": %r", What, Status);
    } else {
      Say("%a component name \"eng\": \"%s\"", What, Name);
    }
    // Without this reset, a missing ComponentName2 would be judged by the first protocol's status
    // and name.
    Name = nullptr;
    Status = EFI_UNSUPPORTED;
    if (!EFI_ERROR(Bs->HandleProtocol(Pair.Handle, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &Interface))) {
      auto *Names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Interface);
      Status = Names->GetDriverName(Names, "en", &Name);
    }
    if (EFI_ERROR(Status) || Name == nullptr) {
      Say("%a component name \"en\": %r", What, Status);
    } else {
      Say("%a component name \"en\": \"%s\"", What, Name);
    }
  }
}

// Returns only the number of tables that start inside the image range, not the number printed. A
// Size of zero turns the range test off.
UINTN ReportTables(const CHAR8 *What, const HandleSnapshot *Added, UINT64 Base, UINT64 Size) {
  UINTN Inside = 0;
  for (UINTN I = 0; I < Added->TableCount; ++I) {
    const UINT64 At = (UINT64)(UINTN)Added->Tables[I].VendorTable;
    // Subtracting after the lower bound check avoids computing Base + Size, which could wrap. For
    // Base 0x1000 and Size 0x200, 0x11FF is inside (0x1FF < 0x200) and 0x1200 is not.
    const BOOLEAN InImage = Size != 0 && At >= Base && At - Base < Size;
    Say("%a configuration table %g%a", What, &Added->Tables[I].VendorGuid, InImage ? " (inside the image)" : "");
    if (InImage) ++Inside;
  }
  return Inside;
}

VOID ReportStep(const CHAR8 *What, const HandleSnapshot *Before, const HandleSnapshot *After, EFI_HANDLE Image,
                const CHAR8 *Nothing) {
  HandleSnapshot Added;
  if (EFI_ERROR(TakeDifference(After, Before, &Added))) {
    Say("fault: out of memory for the report");
    return;
  }
  UINTN Reported = ReportProtocols(What, &Added, Before, Image);
  ReportDriverBindings(What, &Added);
  Reported += ReportPackageLists(What, &Added);
  ReportTables(What, &Added, 0, 0);
  if (Reported == 0 && Added.TableCount == 0) Say("%a %a", What, Nothing);
  FreeSnapshot(&Added);
}
