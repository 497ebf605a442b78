// Image entry point of the PCD database driver: assembles the PEI and DXE databases and
// installs the four PCD protocols on one new handle.
//
// The driver cannot serve without its databases, so anything that keeps them from being
// read, validated or allocated makes the entry point return an error with nothing
// installed and every block it allocated given back. After a successful start nothing is
// ever released: the databases, tables, protocols and event live until boot services end.
#include "pcd-database/pcd-driver.h"
#include "pcd-format/pcd-validation.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "uefi/firmware-volume2.h"
#include "uefi/hand-off.h"
#include "uefi/loaded-image.h"
#include "uefi/pi-hob.h"
#include "uefi/read-only-variable.h"

namespace {

// The data of a GUID extension HOB starts after its 24-byte head.
constexpr UINTN GUID_HOB_DATA_OFFSET = sizeof(EFI_HOB_GUID_TYPE);
constexpr UINTN HOB_LENGTH_OFFSET = __builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobLength);

// The raw section of the driver's own firmware file, read into a buffer the volume
// service allocates.
EFI_STATUS ReadDxeImage(EFI_HANDLE ImageHandle, VOID **Image, UINTN *ImageSize) {
  EFI_BOOT_SERVICES *bootServices = PlatformBinding.BootServices;
  VOID *interface = nullptr;
  EFI_STATUS status = bootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  if (interface == nullptr) return EFI_NOT_FOUND;
  EFI_HANDLE device = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface)->DeviceHandle;
  if (device == nullptr) return EFI_NOT_FOUND;
  interface = nullptr;
  status = bootServices->HandleProtocol(device, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  if (interface == nullptr) return EFI_NOT_FOUND;
  auto *volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(interface);
  *Image = nullptr;
  *ImageSize = 0;
  UINT32 authentication = 0;
  status = volume->ReadSection(volume, &PCD_DRIVER_FILE_GUID, EFI_SECTION_RAW, 0, Image, ImageSize, &authentication);
  if (EFI_ERROR(status)) {
    // A service that failed half-way may still have handed out a buffer.
    PoolFree(*Image);
    *Image = nullptr;
    return status;
  }
  if (*Image == nullptr) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

// Gives back everything a failed start-up allocated, in reverse order, and clears the
// record so that no stale pointer survives.
VOID DiscardStartup() {
  PoolFree(PcdDriver.SetCallbackTable);
  PoolFree(PcdDriver.TokenSpaceList);
  PoolFree(PcdDriver.EmptyPeiDatabase);
  PoolFree(PcdDriver.Databases.DxeDatabase);
  PoolFree(PcdDriver.DxeImageBuffer);
  PcdDriver = PcdDriverState{};
}

VOID DeriveCounts() {
  const UINT8 *pei = PcdDriver.Databases.PeiDatabase;
  const UINT8 *dxe = PcdDriver.Databases.DxeDatabase;
  PcdDriver.PeiTokenCount = PcdTokenCount(pei);
  PcdDriver.DxeTokenCount = PcdTokenCount(dxe);
  PcdDriver.PeiMapCount = PcdGuidMapCount(pei);
  PcdDriver.DxeMapCount = PcdGuidMapCount(dxe);
  PcdDriver.TotalTokens = PcdDriver.PeiTokenCount + PcdDriver.DxeTokenCount;
  PcdDriver.DxeTokenBase = PcdDriver.PeiTokenCount + PcdDriver.Databases.MissingPeiTokens;
  PcdDriver.PeiPlainCount = PcdDriver.PeiTokenCount - PcdDriver.PeiMapCount;
  PcdDriver.DxePlainCount = PcdDriver.DxeTokenCount - PcdDriver.DxeMapCount;
  PcdDriver.PeiMapEmpty = PcdDriver.PeiMapCount == 0;
  PcdDriver.DxeMapEmpty = PcdDriver.DxeMapCount == 0;
  PcdDriver.PeiDatabaseEmpty = PcdDriver.PeiTokenCount == 0;
}

// Finds the PEI hand-off and checks it. No hand-off is normal (P = 0); *PeiData stays null.
EFI_STATUS FindPeiHandOff(const UINT8 *HobList, UINT8 **PeiData, UINTN *PeiSize) {
  *PeiData = nullptr;
  *PeiSize = 0;
  const UINT8 *end = HobListEnd(HobList);
  const UINT8 *first = FindGuidHob(HobList, end, &PCD_HANDOFF_HOB_GUID);
  if (first == nullptr) return EFI_SUCCESS;
  // The PEI database is used where it lies, and written in place.
  *PeiData = const_cast<UINT8 *>(first) + GUID_HOB_DATA_OFFSET;
  *PeiSize = (UINT16)(LoadLe16(first + HOB_LENGTH_OFFSET) - GUID_HOB_DATA_OFFSET);
  const UINT8 *second = FindGuidHob(NextHob(first), end, &PCD_HANDOFF_HOB_GUID);
  if (second != nullptr) {
    PcdDriver.Databases.PeiFullImage = second + GUID_HOB_DATA_OFFSET;
    PcdDriver.Databases.PeiFullImageSize = (UINT16)(LoadLe16(second + HOB_LENGTH_OFFSET) - GUID_HOB_DATA_OFFSET);
  }
  // Dropped patch blocks are marked in the hand-off's own bytes, like every other change
  // the driver makes to the PEI database.
  PcdValidationResult result;
  return ValidatePcdImage(*PeiData, *PeiSize, TRUE, 0, const_cast<UINT8 *>(PcdDriver.Databases.PeiFullImage),
                          PcdDriver.Databases.PeiFullImageSize, &PoolValidationScratch, &result, nullptr);
}

EFI_STATUS AssembleDatabases(EFI_HANDLE ImageHandle) {
  const UINT8 *hobList = static_cast<const UINT8 *>(LookupHobList());
  if (hobList == nullptr) return EFI_NOT_FOUND;

  UINTN dxeImageSize = 0;
  EFI_STATUS status = ReadDxeImage(ImageHandle, &PcdDriver.DxeImageBuffer, &dxeImageSize);
  if (EFI_ERROR(status)) return status;
  const UINT8 *dxeImage = static_cast<const UINT8 *>(PcdDriver.DxeImageBuffer);
  PcdDriver.Databases.DxeImage = dxeImage;
  PcdDriver.Databases.DxeImageSize = dxeImageSize;

  UINT8 *peiData = nullptr;
  UINTN peiSize = 0;
  status = FindPeiHandOff(hobList, &peiData, &peiSize);
  if (EFI_ERROR(status)) return status;

  // The DXE map's numbers come after the P PEI tokens. Without a hand-off the image keeps
  // the numbers it was built with, after PEI tokens that are then simply unknown.
  UINTN dxeTokenBase = peiData != nullptr ? PcdTokenCount(peiData) : PcdImpliedTokenBase(dxeImage, dxeImageSize);
  PcdValidationResult result;
  // The image buffer is the driver's own: dropped patch blocks are marked in it.
  status = ValidatePcdImage(dxeImage, dxeImageSize, FALSE, dxeTokenBase, static_cast<UINT8 *>(PcdDriver.DxeImageBuffer),
                            dxeImageSize, &PoolValidationScratch, &result, nullptr);
  if (EFI_ERROR(status)) return status;
  if (peiData == nullptr) PcdDriver.Databases.MissingPeiTokens = dxeTokenBase;

  // The writable DXE copy: the image's database and its zero-filled storage (the two
  // 32-bit sizes add without overflow; validation checked it).
  UINT32 imageBytes = PCD_HEADER_FIELD_32(dxeImage, ImageSize);
  UINT32 storageBytes = imageBytes + PCD_HEADER_FIELD_32(dxeImage, ZeroFillSize);
  PcdDriver.Databases.DxeDatabase = static_cast<UINT8 *>(PoolAllocateZeroed(storageBytes));
  if (PcdDriver.Databases.DxeDatabase == nullptr) return EFI_OUT_OF_RESOURCES;
  MemoryCopy(PcdDriver.Databases.DxeDatabase, dxeImage, imageBytes);

  if (peiData != nullptr) {
    PcdDriver.Databases.PeiDatabase = peiData;
    UINT64 peiSku = PcdActiveSku(peiData);
    // The PEI phase chose the SKU; its values are already in the PEI database.
    if (peiSku != 0) ApplySkuPatches(&PcdDriver.Databases, peiSku, FALSE);
    PcdSetActiveSku(PcdDriver.Databases.DxeDatabase, peiSku);
  } else {
    PcdDriver.EmptyPeiDatabase = static_cast<UINT8 *>(PoolAllocateZeroed(PCD_DATABASE_HEADER_SIZE));
    if (PcdDriver.EmptyPeiDatabase == nullptr) return EFI_OUT_OF_RESOURCES;
    PcdDriver.Databases.PeiDatabase = PcdDriver.EmptyPeiDatabase;
  }

  DeriveCounts();

  // Never a zero-byte request: an empty table still gets one slot.
  UINTN spaces = PcdDriver.PeiMapCount + PcdDriver.DxeMapCount;
  PcdDriver.TokenSpaceList =
      static_cast<const EFI_GUID **>(PoolAllocateZeroed((spaces != 0 ? spaces : 1) * sizeof(EFI_GUID *)));
  if (PcdDriver.TokenSpaceList == nullptr) return EFI_OUT_OF_RESOURCES;
  PcdDriver.TokenSpaceCount = spaces;

  UINTN heads = PcdDriver.TotalTokens;
  PcdDriver.SetCallbackTable =
      static_cast<PcdListLink *>(PoolAllocateZeroed((heads != 0 ? heads : 1) * sizeof(PcdListLink)));
  if (PcdDriver.SetCallbackTable == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN n = 0; n < heads; ++n) {
    PcdDriver.SetCallbackTable[n].Forward = &PcdDriver.SetCallbackTable[n];
    PcdDriver.SetCallbackTable[n].Backward = &PcdDriver.SetCallbackTable[n];
  }
  PcdDriver.NextCallbackSerial = 1;
  PcdDriver.DatabaseLock.SavedTpl = TPL_APPLICATION;
  PcdDriver.DatabaseLock.Taken = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS InstallProtocols() {
  EFI_BOOT_SERVICES *bootServices = PlatformBinding.BootServices;
  PcdDriver.ProtocolHandle = nullptr;
  EFI_STATUS status = bootServices->InstallMultipleProtocolInterfaces(
      &PcdDriver.ProtocolHandle, &PCD_NATIVE_PROTOCOL_GUID, static_cast<VOID *>(&PcdNativeProtocol),
      &EFI_PCD_PROTOCOL_GUID, static_cast<VOID *>(&PcdPiProtocol), static_cast<const EFI_GUID *>(nullptr));
  // Without the token protocols the info protocols alone would report a driver that
  // serves nothing.
  if (EFI_ERROR(status)) return status;
  status = bootServices->InstallMultipleProtocolInterfaces(
      &PcdDriver.ProtocolHandle, &PCD_NATIVE_INFO_PROTOCOL_GUID, static_cast<VOID *>(&PcdNativeInfoProtocol),
      &EFI_GET_PCD_INFO_PROTOCOL_GUID, static_cast<VOID *>(&PcdGetInfoProtocol),
      static_cast<const EFI_GUID *>(nullptr));
  if (EFI_ERROR(status)) {
    bootServices->UninstallMultipleProtocolInterfaces(
        PcdDriver.ProtocolHandle, &PCD_NATIVE_PROTOCOL_GUID, static_cast<VOID *>(&PcdNativeProtocol),
        &EFI_PCD_PROTOCOL_GUID, static_cast<VOID *>(&PcdPiProtocol), static_cast<const EFI_GUID *>(nullptr));
  }
  return status;
}

// Serves READ_ONLY_VARIABLE_PROTOCOL at once when it is already there, and on every later
// installation. A failure here leaves the read-only variables unprotected; it is not
// reported.
VOID ArmReadOnlyProtection() {
  EFI_BOOT_SERVICES *bootServices = PlatformBinding.BootServices;
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(
          bootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProtectReadOnlyVariables, nullptr, &event)) ||
      event == nullptr) {
    return;
  }
  PcdDriver.ReadOnlyEvent = event;
  bootServices->RegisterProtocolNotify(&READ_ONLY_VARIABLE_PROTOCOL_GUID, event, &PcdDriver.ReadOnlyRegistration);
  bootServices->SignalEvent(event);
}

}  // namespace

EFI_STATUS StartPcdDriver(EFI_HANDLE ImageHandle) {
  EFI_STATUS status = AssembleDatabases(ImageHandle);
  if (!EFI_ERROR(status)) status = InstallProtocols();
  if (EFI_ERROR(status)) {
    DiscardStartup();
    return status;
  }
  ArmReadOnlyProtection();
  // Read after the installation: a notification that runs during it and reads a mapped
  // token still sees base 0.
  PcdDriver.MappedAreaBase = PcdGet64(&MAPPED_AREA_TOKEN_SPACE_GUID, MAPPED_AREA_BASE_TOKEN_NUMBER);
  return status;
}

extern "C" EFI_STATUS EFIAPI PcdDatabaseEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunPcdDatabasePrologue(ImageHandle, SystemTable);
  return StartPcdDriver(ImageHandle);
}
