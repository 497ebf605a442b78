// What the PEI phase and the DXE core leave for the PCD database driver on PI firmware:
// the HOB list with the PCD hand-off, and the firmware volume its own file lies in.
//
// The HOB list holds, in this order, the PHIT, the live PEI database and the full PEI
// image (two PCD hand-off HOBs), the hand-off table HOB, and the end HOB: the list the
// simulator's sample platform builds.
#include "uefi/hand-off.h"
#include "pcd-format/pcd-image.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/firmware-volume2.h"
#include "uefi/pi-hob.h"

namespace {

constexpr UINTN MAPPED_AREA_SIZE = 0x1000;
constexpr UINTN HANDOFF_TABLE_SIZE = 32;

UINT8 *HobList;
UINT8 *MappedArea;
UINT8 *HandoffTable;

UINTN Align8(UINTN Value) { return (Value + 7) & ~(UINTN)7; }

VOID Store16(UINT8 *At, UINT16 Value) { MemoryCopy(At, &Value, sizeof Value); }
VOID Store32(UINT8 *At, UINT32 Value) { MemoryCopy(At, &Value, sizeof Value); }
VOID Store64(UINT8 *At, UINT64 Value) { MemoryCopy(At, &Value, sizeof Value); }

// The values the sample's mapped tokens read: a frame buffer address and size, and the
// OEM table id.
VOID FillMappedArea(UINT8 *Area) {
  Store64(Area + 0x100, 0x00000000C0000000ULL);
  const UINT8 FrameBufferSize[4] = {0x00, 0x00, 0x30, 0x00};
  MemoryCopy(Area + 0x108, FrameBufferSize, sizeof FrameBufferSize);
  MemoryCopy(Area + 0x200, "VESKOEM1", 8);
}

// Stores Base as the value of the mapped-area base token of a live PEI database, as the
// PEI phase does before it hands the database over. FALSE when the database holds no
// such token as a plain 8-byte value inside it.
BOOLEAN StoreMappedAreaBase(UINT8 *Database, UINTN Size, UINT64 Base) {
  if (Size < PCD_DATABASE_HEADER_SIZE) return FALSE;
  auto Inside = [Size](UINT64 Offset, UINT64 Length) { return Offset <= Size && Length <= Size - Offset; };
  const UINT32 GuidListOffset = PCD_HEADER_FIELD_32(Database, GuidListOffset);
  const UINT16 GuidListCount = PCD_HEADER_FIELD_16(Database, GuidListCount);
  const UINT32 GuidMapOffset = PCD_HEADER_FIELD_32(Database, GuidMapOffset);
  const UINT16 GuidMapCount = PCD_HEADER_FIELD_16(Database, GuidMapCount);
  const UINT32 TokenListOffset = PCD_HEADER_FIELD_32(Database, TokenListOffset);
  const UINT16 TokenListCount = PCD_HEADER_FIELD_16(Database, TokenListCount);
  if (!Inside(GuidListOffset, (UINT64)GuidListCount * sizeof(EFI_GUID))) return FALSE;
  UINT32 Space = GuidListCount;
  for (UINT32 G = 0; G < GuidListCount && Space == GuidListCount; ++G) {
    EFI_GUID Name;
    MemoryCopy(&Name, Database + GuidListOffset + G * sizeof(EFI_GUID), sizeof Name);
    if (GuidEquals(&Name, &MAPPED_AREA_TOKEN_SPACE_GUID)) Space = G;
  }
  if (Space == GuidListCount) return FALSE;
  if (!Inside(GuidMapOffset, (UINT64)GuidMapCount * sizeof(GuidMapEntry))) return FALSE;
  for (UINT32 J = 0; J < GuidMapCount; ++J) {
    const UINT8 *At = Database + GuidMapOffset + J * sizeof(GuidMapEntry);
    if (LoadLe32(At) != MAPPED_AREA_BASE_TOKEN_NUMBER || LoadLe16(At + 6) != Space) continue;
    UINT32 Local = LoadLe16(At + 4);
    if (Local == 0 || Local > TokenListCount) return FALSE;
    UINT64 EntryAt = TokenListOffset + (UINT64)(Local - 1) * 4;
    if (!Inside(EntryAt, 4)) return FALSE;
    UINT32 Entry = LoadLe32(Database + EntryAt);
    if (TokenStorageKind(Entry) != TOKEN_STORAGE_PLAIN || TokenSizeCode(Entry) != 8) return FALSE;
    UINT64 Item = TokenItemOffset(Entry);
    if (!Inside(Item, 8)) return FALSE;
    StoreLe64(Database + Item, Base);
    return TRUE;
  }
  return FALSE;
}

// A GUID extension HOB at At: the name, then Size data bytes padded to 8. Returns the
// HOB's length.
UINTN PutGuidHob(UINT8 *At, const EFI_GUID *Name, const VOID *Data, UINTN Size) {
  UINTN Length = Align8(sizeof(EFI_HOB_GUID_TYPE) + Size);
  Store16(At, EFI_HOB_TYPE_GUID_EXTENSION);
  Store16(At + 2, (UINT16)Length);
  MemoryCopy(At + __builtin_offsetof(EFI_HOB_GUID_TYPE, Name), Name, sizeof *Name);
  MemoryCopy(At + sizeof(EFI_HOB_GUID_TYPE), Data, Size);
  return Length;
}

// ---- the firmware volume: one file (the PCD driver's) with one RAW section.

VOID *DxeSection;
UINTN DxeSectionSize;
EFI_HANDLE VolumeHandle;

EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = EFI_FV2_READ_STATUS | EFI_FV2_READ_ENABLE_CAP | EFI_FV2_READ_LOCK_STATUS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, VOID **, UINTN *, EFI_FV_FILETYPE *,
                           EFI_FV_FILE_ATTRIBUTES *, UINT32 *) {
  // The driver image itself came from the probe's disk; the volume serves only the
  // section the driver asks for.
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *NameGuid,
                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                              UINT32 *AuthenticationStatus) {
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GuidEquals(NameGuid, &PCD_DRIVER_FILE_GUID)) return EFI_NOT_FOUND;
  if (SectionType != EFI_SECTION_RAW || SectionInstance != 0) return EFI_NOT_FOUND;
  *AuthenticationStatus = 0;
  if (*Buffer == nullptr) {
    *Buffer = PoolAllocateCopy(DxeSectionSize, DxeSection);
    if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    *BufferSize = DxeSectionSize;
    return EFI_SUCCESS;
  }
  UINTN Room = *BufferSize;
  MemoryCopy(*Buffer, DxeSection, Room < DxeSectionSize ? Room : DxeSectionSize);
  *BufferSize = DxeSectionSize;
  return Room < DxeSectionSize ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY,
                            EFI_FV_WRITE_FILE_DATA *) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, VOID *, EFI_FV_FILETYPE *, EFI_GUID *,
                              EFI_FV_FILE_ATTRIBUTES *, UINTN *) {
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_FIRMWARE_VOLUME2_PROTOCOL Volume = {GetVolumeAttributes, SetVolumeAttributes, ReadFile, ReadSection, WriteFile,
                                        GetNextFile,         sizeof(UINTN),       nullptr,  GetInfo,     SetInfo};

}  // namespace

EFI_STATUS PublishHobList(VOID *PeiDatabase, UINTN PeiSize, VOID *PeiFullImage, UINTN PeiFullSize) {
  // A HOB's length is 16 bits.
  const UINTN Limit = 0xFFFF - sizeof(EFI_HOB_GUID_TYPE) - 7;
  if (PeiSize > Limit || PeiFullSize > Limit) return EFI_BAD_BUFFER_SIZE;
  MappedArea = static_cast<UINT8 *>(PoolAllocateZeroed(MAPPED_AREA_SIZE));
  HandoffTable = static_cast<UINT8 *>(PoolAllocateZeroed(HANDOFF_TABLE_SIZE));
  UINTN Total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + Align8(sizeof(EFI_HOB_GUID_TYPE) + PeiSize) +
                Align8(sizeof(EFI_HOB_GUID_TYPE) + PeiFullSize) + Align8(sizeof(EFI_HOB_GUID_TYPE) + 8) +
                sizeof(EFI_HOB_GENERIC_HEADER);
  HobList = static_cast<UINT8 *>(PoolAllocateZeroed(Total));
  if (MappedArea == nullptr || HandoffTable == nullptr || HobList == nullptr) {
    WithdrawHobList();
    return EFI_OUT_OF_RESOURCES;
  }
  FillMappedArea(MappedArea);
  MemoryCopy(HandoffTable, "VESKHOFF\1", 9);

  UINTN At = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  UINT8 *Live = HobList + At + sizeof(EFI_HOB_GUID_TYPE);
  At += PutGuidHob(HobList + At, &PCD_HANDOFF_HOB_GUID, PeiDatabase, PeiSize);
  // The base goes into the copy in the list: that is the database the driver uses in place.
  StoreMappedAreaBase(Live, PeiSize, (UINT64)(UINTN)MappedArea);
  At += PutGuidHob(HobList + At, &PCD_HANDOFF_HOB_GUID, PeiFullImage, PeiFullSize);
  const UINT64 TablePointer = (UINT64)(UINTN)HandoffTable;
  At += PutGuidHob(HobList + At, &HANDOFF_TABLE_GUID, &TablePointer, sizeof TablePointer);
  Store16(HobList + At, EFI_HOB_TYPE_END_OF_HOB_LIST);
  Store16(HobList + At + 2, sizeof(EFI_HOB_GENERIC_HEADER));

  Store16(HobList, EFI_HOB_TYPE_HANDOFF);
  Store16(HobList + 2, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  Store32(HobList + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version), EFI_HOB_HANDOFF_TABLE_VERSION);
  Store32(HobList + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode), BOOT_WITH_FULL_CONFIGURATION);
  Store64(HobList + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom), (UINT64)(UINTN)HobList);
  Store64(HobList + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop), (UINT64)(UINTN)(HobList + Total));
  Store64(HobList + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom),
          (UINT64)(UINTN)(HobList + Total));
  Store64(HobList + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop), (UINT64)(UINTN)(HobList + Total));
  Store64(HobList + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), (UINT64)(UINTN)(HobList + At));

  EFI_STATUS Status = PlatformBinding.BootServices->InstallConfigurationTable(&EFI_HOB_LIST_GUID, HobList);
  if (EFI_ERROR(Status)) WithdrawHobList();
  return Status;
}

EFI_STATUS WithdrawHobList() {
  EFI_STATUS Status = EFI_SUCCESS;
  if (HobList != nullptr) Status = PlatformBinding.BootServices->InstallConfigurationTable(&EFI_HOB_LIST_GUID, nullptr);
  // The PCD driver keeps using the PEI database in the list and the mapped area for as
  // long as it runs, and it never unloads: both stay allocated.
  return Status;
}

EFI_STATUS InstallPcdVolume(EFI_HANDLE Device, VOID *DxeImage, UINTN DxeSize) {
  DxeSection = DxeImage;
  DxeSectionSize = DxeSize;
  VolumeHandle = Device;
  return PlatformBinding.BootServices->InstallProtocolInterface(&VolumeHandle, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                                                EFI_NATIVE_INTERFACE, &Volume);
}

EFI_STATUS UninstallPcdVolume() {
  if (VolumeHandle == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = PlatformBinding.BootServices->UninstallProtocolInterface(
      VolumeHandle, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Volume);
  if (!EFI_ERROR(Status)) VolumeHandle = nullptr;
  return Status;
}
