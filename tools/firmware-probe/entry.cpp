// Entry point of the firmware probe.
//
// The probe plays the part of the DXE dispatcher and the boot manager for the four driver
// images it finds in \vesk\ on its own volume: it publishes the PEI hand-off, loads each
// image, gives the PCD driver a firmware volume on the device it was loaded from, offers
// the driver-model drivers their devices (the VLAN driver the firmware's network card),
// and prints what every step did. It then reports what the variable store kept from an
// earlier boot, reads the PCD tokens, drives the PCD protocols (writes, callbacks, a SKU),
// stores a resolution for the next boot, takes everything apart again in reverse order,
// checks that nothing was left behind, prints PROBE_PREFIX "done" and powers off.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/loaded-image.h"
#include "uefi/runtime-services.h"

namespace {

enum DriverKind { PCD_DATABASE, PLATFORM_SETUP, VLAN_CONFIG, HEALTH_MANAGER };

struct Driver {
  DriverKind Kind;
  const CHAR8 *Name;
  const CHAR16 *Path;
  EFI_HANDLE Image;
  EFI_STATUS LoadStatus;
  EFI_STATUS StartStatus;
  HandleSnapshot BeforeLoad;
  UINT64 ImageBase;  // where the image was loaded, for the tables it leaves behind
  UINT64 ImageSize;
};

// Dispatch order: the order of the drivers in the platform's firmware volume.
Driver Drivers[] = {
    {PCD_DATABASE, "pcd-database-driver", u"\\vesk\\pcd-database-driver.efi", nullptr, 0, 0, {}, 0, 0},
    {PLATFORM_SETUP, "platform-setup-driver", u"\\vesk\\platform-setup-driver.efi", nullptr, 0, 0, {}, 0, 0},
    {VLAN_CONFIG, "vlan-config-driver", u"\\vesk\\vlan-config-driver.efi", nullptr, 0, 0, {}, 0, 0},
    {HEALTH_MANAGER, "health-manager-driver", u"\\vesk\\health-manager-driver.efi", nullptr, 0, 0, {}, 0, 0},
};

EFI_HANDLE ProbeImage;
EFI_FILE_PROTOCOL *Root;
EFI_HANDLE OwnDevice;
EFI_HANDLE HealthHandle;
UINTN Faults;

VOID Fault(const CHAR8 *What, EFI_STATUS Status) {
  Say("fault: %a (%r)", What, Status);
  ++Faults;
}

// Reads the sample's PEI images and publishes the HOB list.
VOID PublishPeiHandOff() {
  VOID *Pei = nullptr, *PeiFull = nullptr;
  UINTN PeiSize = 0, PeiFullSize = 0;
  EFI_STATUS Status = ReadWholeFile(Root, u"\\vesk\\pcd\\pei.bin", &Pei, &PeiSize);
  if (!EFI_ERROR(Status)) Status = ReadWholeFile(Root, u"\\vesk\\pcd\\pei-full.bin", &PeiFull, &PeiFullSize);
  if (!EFI_ERROR(Status)) Status = PublishHobList(Pei, PeiSize, PeiFull, PeiFullSize);
  Say("hob list: PEI database %d bytes, full PEI image %d bytes: %r", PeiSize, PeiFullSize, Status);
  if (EFI_ERROR(Status)) Fault("no HOB list", Status);
  PoolFree(Pei);
  PoolFree(PeiFull);
}

// The firmware volume on the device the PCD driver was loaded from, as the DXE core
// would have it.
VOID SupplyPcdVolume(Driver &D) {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      PlatformBinding.BootServices->HandleProtocol(D.Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  EFI_HANDLE Device = EFI_ERROR(Status) ? nullptr : static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface)->DeviceHandle;
  if (Device == nullptr) {
    Fault("the PCD driver's loaded image names no device", Status);
    return;
  }
  VOID *Dxe = nullptr;
  UINTN DxeSize = 0;
  Status = ReadWholeFile(Root, u"\\vesk\\pcd\\dxe.bin", &Dxe, &DxeSize);
  if (!EFI_ERROR(Status)) Status = InstallPcdVolume(Device, Dxe, DxeSize);
  Say("firmware volume on the PCD driver's device handle%a: RAW section %d bytes: %r",
      Device == OwnDevice ? " (the probe's volume)" : "", DxeSize, Status);
  if (EFI_ERROR(Status)) {
    PoolFree(Dxe);
    Fault("no firmware volume", Status);
  }
  // On success the volume serves the block until the end of boot.
}

VOID LoadAndStart(Driver &D) {
  EFI_BOOT_SERVICES *Bs = PlatformBinding.BootServices;
  TakeSnapshot(&D.BeforeLoad);
  VOID *Image = nullptr;
  UINTN ImageSize = 0;
  D.LoadStatus = ReadWholeFile(Root, D.Path, &Image, &ImageSize);
  if (!EFI_ERROR(D.LoadStatus)) {
    EFI_DEVICE_PATH_PROTOCOL *FilePath = FileDevicePath(OwnDevice, D.Path);
    D.LoadStatus = Bs->LoadImage(FALSE, ProbeImage, FilePath, Image, ImageSize, &D.Image);
    PoolFree(FilePath);
  }
  PoolFree(Image);
  Say("load %a (%d bytes): %r", D.Name, ImageSize, D.LoadStatus);
  if (EFI_ERROR(D.LoadStatus)) {
    Fault("image not loaded", D.LoadStatus);
    return;
  }
  VOID *Loaded = nullptr;
  if (!EFI_ERROR(Bs->HandleProtocol(D.Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded))) {
    D.ImageBase = (UINT64)(UINTN) static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->ImageBase;
    D.ImageSize = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->ImageSize;
  }
  if (D.Kind == PCD_DATABASE) SupplyPcdVolume(D);
  if (D.Kind == HEALTH_MANAGER) Say("driver health instance: %r", InstallDriverHealth(&HealthHandle));

  HandleSnapshot Before, After;
  TakeSnapshot(&Before);
  WatchHiiRefusals(D.Name);
  D.StartStatus = Bs->StartImage(D.Image, nullptr, nullptr);
  EndHiiWatch();
  TakeSnapshot(&After);
  Say("start %a: %r", D.Name, D.StartStatus);
  ReportStep(D.Name, &Before, &After, D.Image, "installed nothing");
  FreeSnapshot(&Before);
  FreeSnapshot(&After);
  if (D.Kind == VLAN_CONFIG && !EFI_ERROR(D.StartStatus)) Faults += BindVlanDriverToCard(D.Name, D.Image);
}

// Everything a driver that cannot unload installed; the drivers checked after it (loaded
// before it) do not answer for it.
HandleSnapshot Staying;

VOID StopAndUnload(Driver &D) {
  EFI_BOOT_SERVICES *Bs = PlatformBinding.BootServices;
  if (D.Kind == VLAN_CONFIG && !EFI_ERROR(D.StartStatus)) Faults += UnbindVlanDriverFromCard();
  BOOLEAN Stays = FALSE;
  if (!EFI_ERROR(D.LoadStatus) && !EFI_ERROR(D.StartStatus)) {
    EFI_STATUS Status = Bs->UnloadImage(D.Image);
    Say("unload %a: %r", D.Name, Status);
    // A driver without an unload handler stays for the rest of boot, as on any firmware.
    Stays = Status == EFI_UNSUPPORTED;
  }
  if (D.Kind == HEALTH_MANAGER && HealthHandle != nullptr) UninstallDriverHealth(HealthHandle);
  if (D.Kind == PCD_DATABASE) UninstallPcdVolume();

  HandleSnapshot Now, Added, Left;
  TakeSnapshot(&Now);
  if (EFI_ERROR(TakeDifference(&Now, &D.BeforeLoad, &Added)) || EFI_ERROR(TakeDifference(&Added, &Staying, &Left))) {
    Fault("out of memory for the report", EFI_OUT_OF_RESOURCES);
    return;
  }
  if (Stays) {
    Say("%a stays for the rest of boot", D.Name);
    ReportProtocols("  keeps", &Left, &D.BeforeLoad, D.Image);
    MergeSnapshot(&Staying, &Left);
  } else {
    // A configuration table the driver published stays the platform's unless it points
    // into the image that has gone.
    UINTN Count = Left.Count + Left.PackageListCount;
    for (UINTN I = 0; I < Left.TableCount; ++I) {
      const UINT64 At = (UINT64)(UINTN)Left.Tables[I].VendorTable;
      if (D.ImageSize != 0 && At >= D.ImageBase && At - D.ImageBase < D.ImageSize) ++Count;
    }
    Say("%a left behind: %d", D.Name, Count);
    ReportProtocols("  still", &Left, &D.BeforeLoad, D.Image);
    ReportPackageLists("  still", &Left);
    ReportTables("  still published:", &Left, D.ImageBase, D.ImageSize);
  }
  FreeSnapshot(&Now);
  FreeSnapshot(&Added);
  FreeSnapshot(&Left);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FirmwareProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  PlatformBinding.ImageHandle = ImageHandle;
  PlatformBinding.SystemTable = SystemTable;
  PlatformBinding.BootServices = SystemTable->BootServices;
  PlatformBinding.RuntimeServices = SystemTable->RuntimeServices;
  ProbeImage = ImageHandle;
  // A firmware watchdog would end a slow run half-way.
  SystemTable->BootServices->SetWatchdogTimer(0, 0, 0, nullptr);

  Say("begin: firmware \"%s\" revision 0x%X, UEFI %d.%d", SystemTable->FirmwareVendor,
      (UINTN)SystemTable->FirmwareRevision, (UINTN)(SystemTable->Hdr.Revision >> 16),
      (UINTN)(SystemTable->Hdr.Revision & 0xFFFF) / 10);
  EFI_STATUS Status = OpenOwnVolume(ImageHandle, &Root, &OwnDevice);
  if (EFI_ERROR(Status)) {
    Fault("cannot open the probe's own volume", Status);
  } else {
    PublishPeiHandOff();
    for (Driver &D : Drivers) LoadAndStart(D);
    ReportStoredValues();
    UINTN Tokens = ReportPcdTokens();
    Say("pcd tokens: %d", Tokens);
    Faults += ExercisePcd();
    StoreResolution();
    for (UINTN I = sizeof Drivers / sizeof Drivers[0]; I-- > 0;) StopAndUnload(Drivers[I]);
    WithdrawHobList();
    Root->Close(Root);
  }
  Say("faults: %d", Faults);
  Say("done");
  PowerOff();
}
