// Reading the driver images and the sample's PCD images from the probe's own volume.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/loaded-image.h"

namespace {

// No file the probe reads comes near this; a larger size means a broken volume.
constexpr UINT64 LARGEST_FILE = 16u << 20;

// The two length bytes are read as a little-endian pair because device path nodes are packed and
// may lie at an odd address.
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return LoadLe16(Node->Length); }

}  // namespace

// Goes from the image to its device handle through the loaded image protocol, then opens the file
// system on that handle. *Device is already written when a later step fails, so callers must go by
// the status alone.
EFI_STATUS OpenOwnVolume(EFI_HANDLE ProbeImage, EFI_FILE_PROTOCOL **Root, EFI_HANDLE *Device) {
  EFI_BOOT_SERVICES *Bs = PlatformBinding.BootServices;
  VOID *Interface = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(ProbeImage, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) return Status;
  *Device = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface)->DeviceHandle;
  if (*Device == nullptr) return EFI_NOT_FOUND;
  Status = Bs->HandleProtocol(*Device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
  return FileSystem->OpenVolume(FileSystem, Root);
}

// Asks for the size first, then reads exactly that many bytes. The outputs stay null and 0 unless
// the whole file arrived, so a failed call leaves nothing to free.
EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path, VOID **Data, UINTN *Size) {
  *Data = nullptr;
  *Size = 0;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return Status;

  UINTN InfoSize = 0;
  EFI_FILE_INFO *Info = nullptr;
  // A zero-sized request must fail with EFI_BUFFER_TOO_SMALL and give the size needed, since the
  // record ends in a file name of variable length. Success here would leave no record to read, so
  // it becomes a device error.
  Status = File->GetInfo(File, &EFI_FILE_INFO_ID, &InfoSize, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL && InfoSize >= sizeof(EFI_FILE_INFO)) {
    Info = static_cast<EFI_FILE_INFO *>(PoolAllocateZeroed(InfoSize));
    Status = Info == nullptr ? EFI_OUT_OF_RESOURCES : File->GetInfo(File, &EFI_FILE_INFO_ID, &InfoSize, Info);
  } else if (!EFI_ERROR(Status)) {
    Status = EFI_DEVICE_ERROR;
  }
  UINT64 FileSize = Info != nullptr ? Info->FileSize : 0;
  PoolFree(Info);
  if (!EFI_ERROR(Status) && (FileSize == 0 || FileSize > LARGEST_FILE)) Status = EFI_BAD_BUFFER_SIZE;

  VOID *Buffer = nullptr;
  if (!EFI_ERROR(Status)) {
    Buffer = PoolAllocate((UINTN)FileSize);
    if (Buffer == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  UINTN Done = 0;
  // Read may return less than asked and writes the real count to Chunk: 10000 bytes could come as
  // 4096, 4096 and 1808. A successful read of 0 bytes must end the loop, or it would never finish.
  while (!EFI_ERROR(Status) && Done < FileSize) {
    UINTN Chunk = (UINTN)FileSize - Done;
    Status = File->Read(File, &Chunk, static_cast<UINT8 *>(Buffer) + Done);
    if (!EFI_ERROR(Status) && Chunk == 0) Status = EFI_END_OF_FILE;  // shorter than it said
    Done += Chunk;
  }
  File->Close(File);
  if (EFI_ERROR(Status)) {
    PoolFree(Buffer);
    return Status;
  }
  *Data = Buffer;
  *Size = (UINTN)FileSize;
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, const CHAR16 *Path) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = HandleDevicePath(Device);
  if (DevicePath == nullptr) return nullptr;
  // The device's nodes up to its end node, bounded so that a broken path cannot run on.
  UINTN PrefixSize = 0;
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(DevicePath);
  for (;;) {
    const auto *Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node + PrefixSize);
    // Any end node stops the walk, so only the first instance of a multi-instance path is copied.
    if (Header->Type == END_DEVICE_PATH_TYPE) break;
    UINT16 Length = NodeLength(Header);
    // A length below the 4-byte header would stall the walk or step into the middle of a node.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || PrefixSize + Length > 4096) return nullptr;
    PrefixSize += Length;
  }
  // The terminating null belongs to the node: a path of 6 characters takes 14 bytes, which makes
  // an 18-byte file node and adds 22 bytes to the prefix with the end node.
  UINTN PathBytes = (WideStringLength(Path) + 1) * sizeof(CHAR16);
  UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + PathBytes;
  UINTN Total = PrefixSize + FileNodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto *Result = static_cast<UINT8 *>(PoolAllocateZeroed(Total));
  if (Result == nullptr) return nullptr;
  MemoryCopy(Result, Node, PrefixSize);
  auto *FileNode = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result + PrefixSize);
  FileNode->Type = MEDIA_DEVICE_PATH;
  FileNode->SubType = MEDIA_FILEPATH_DP;
  // The length is stored low byte first: 300 (0x12C) becomes 0x2C, 0x01. The end node sets only
  // its low byte, as the zeroed block already holds the high one.
  FileNode->Length[0] = (UINT8)FileNodeSize;
  FileNode->Length[1] = (UINT8)(FileNodeSize >> 8);
  MemoryCopy(Result + PrefixSize + sizeof(EFI_DEVICE_PATH_PROTOCOL), Path, PathBytes);
  auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result + PrefixSize + FileNodeSize);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End->Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}
