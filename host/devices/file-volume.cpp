#include "host/devices/file-volume.h"

#include <algorithm>
#include <cstring>

namespace vesk::host {

namespace {

// Vendor node naming the simulator's file volume.
constexpr EFI_GUID kVolumeVendorGuid = {0x3D9C4A1E, 0x52B7, 0x4F08, {0x9A, 0x61, 0x7E, 0x2C, 0x0B, 0x84, 0xD3, 0x15}};

// Only the 26 ASCII letters change, whatever the locale, so keys made by AddFile and by PathKey
// agree. For example 'b' is 98, and 98 - 97 + 65 gives 66, 'B'.
std::string Upper(std::string text) {
  for (char &c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// A UCS-2 path as an ASCII key; false for characters a FAT short or long name of ours
// never holds.
bool PathKey(const CHAR16 *name, std::string *key) {
  key->clear();
  for (size_t i = 0; name[i] != 0; ++i) {
    // The index limit ends the walk on a name without a terminator; 1025 characters still pass.
    // After a false return the key holds only the part read so far and must not be used.
    if (i > 1024 || name[i] >= 0x80) return false;
    // Both separators end up as a backslash, the one used in the stored keys: "efi/boot" becomes
    // "EFI\BOOT" after the upper-casing below.
    key->push_back(static_cast<char>(name[i] == '/' ? '\\' : name[i]));
  }
  *key = Upper(*key);
  return true;
}

}  // namespace

// One open file or directory, served through its protocol record.
struct FileVolume::File {
  ProtocolRecord<EFI_FILE_PROTOCOL, File> record;
  FileVolume *volume;
  std::string path;  // upper case; "" for the root
  bool directory;
  // May lie beyond the end of the file, where FileRead finds nothing left to copy.
  uint64_t position = 0;
};

namespace {

// The file behind a This a caller handed back, or null when it is no open file of ours.
FileVolume::File *Self(EFI_FILE_PROTOCOL *This) {
  return ProtocolRecord<EFI_FILE_PROTOCOL, FileVolume::File>::LiveOwnerOf(This);
}

}  // namespace

FileVolume::FileVolume(Platform &platform) : DeviceModel(platform) {
  binding_.protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  binding_.protocol.OpenVolume = OpenVolume;
  binding_.owner = this;
}

FileVolume::~FileVolume() { Uninstall(); }

void FileVolume::AddFile(const std::string &path, std::vector<uint8_t> bytes) {
  // Keys carry no leading separator, the same form FileOpen produces: "\efi\a.txt" is stored as
  // "EFI\A.TXT".
  std::string key = Upper(path);
  while (!key.empty() && key[0] == '\\') key.erase(0, 1);
  // A path added twice keeps the later bytes, and files already open on it read those from then
  // on.
  files_[key] = std::move(bytes);
}

EFI_STATUS FileVolume::Install() {
  if (handle_ != nullptr) return EFI_ALREADY_STARTED;
  EFI_STATUS status = InstallAll([&] {
    VENDOR_DEVICE_PATH vendor{};
    vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof vendor, 0}};
    vendor.Guid = kVolumeVendorGuid;
    std::vector<uint8_t> path;
    AppendNode(path, &vendor, sizeof vendor);
    AppendEnd(path);
    EFI_STATUS step = CreateHandle(path, &handle_);
    if (step != EFI_SUCCESS) return step;
    return InstallOn(&handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &binding_.protocol);
  });
  if (status != EFI_SUCCESS) handle_ = nullptr;
  return status;
}

EFI_STATUS FileVolume::Uninstall() {
  if (handle_ == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = Remove(handle_, nullptr);
  if (status == EFI_SUCCESS) handle_ = nullptr;
  return status;
}

namespace {

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) { return EFI_WARN_DELETE_FAILURE; }
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *, UINTN *, const VOID *) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  FileVolume::File *file = Self(This);
  if (file == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  *Position = file->position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) {
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }

}  // namespace

// The members that need the volume's files.
struct FileVolumeAccess {
  // The result points into the map. Adding other files leaves it valid, because std::map does not
  // move its elements.
  static const std::vector<uint8_t> *Find(FileVolume *volume, const std::string &path) {
    auto it = volume->files_.find(path);
    return it == volume->files_.end() ? nullptr : &it->second;
  }
  static const std::vector<uint8_t> *Find(FileVolume::File *file) { return Find(file->volume, file->path); }
  static bool IsDirectory(FileVolume *volume, const std::string &path) {
    if (path.empty()) return true;
    // The appended separator keeps "EFI" from matching a key such as "EFI2\A". Keys are sorted, so
    // if one starts with "EFI\", the first key not below "EFI\" does too, and checking that single
    // key is enough.
    std::string prefix = path + "\\";
    auto it = volume->files_.lower_bound(prefix);
    return it != volume->files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
  }
  // Defined after the callbacks, since it fills the protocol table with their addresses.
  static FileVolume::File *NewFile(FileVolume *volume, std::string path, bool directory);
};

namespace {

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FileVolume::File *file = Self(This);
  if (file == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // Directory listings are not needed by anything that runs here.
  if (file->directory) return EFI_UNSUPPORTED;
  const std::vector<uint8_t> *bytes = FileVolumeAccess::Find(file);
  if (bytes == nullptr) return EFI_DEVICE_ERROR;
  uint64_t left = file->position < bytes->size() ? bytes->size() - file->position : 0;
  UINTN count = static_cast<UINTN>(std::min<uint64_t>(left, *BufferSize));
  if (count != 0) std::memcpy(Buffer, bytes->data() + file->position, count);
  file->position += count;
  *BufferSize = count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  FileVolume::File *file = Self(This);
  if (file == nullptr) return EFI_INVALID_PARAMETER;
  if (file->directory) return Position == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
  const std::vector<uint8_t> *bytes = FileVolumeAccess::Find(file);
  file->position = Position == ~0ULL && bytes != nullptr ? bytes->size() : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer) {
  FileVolume::File *file = Self(This);
  if (file == nullptr || InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (std::memcmp(InformationType, &EFI_FILE_INFO_ID, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  std::string name = file->path.substr(file->path.rfind('\\') == std::string::npos ? 0 : file->path.rfind('\\') + 1);
  UINTN size = offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * sizeof(CHAR16);
  if (*BufferSize < size || Buffer == nullptr) {
    *BufferSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memset(Buffer, 0, size);
  auto *info = static_cast<EFI_FILE_INFO *>(Buffer);
  info->Size = size;
  const std::vector<uint8_t> *bytes = file->directory ? nullptr : FileVolumeAccess::Find(file);
  info->FileSize = bytes != nullptr ? bytes->size() : 0;
  info->PhysicalSize = (info->FileSize + 511) / 512 * 512;
  info->Attribute = EFI_FILE_READ_ONLY | (file->directory ? EFI_FILE_DIRECTORY : 0);
  for (size_t i = 0; i < name.size(); ++i) info->FileName[i] = static_cast<CHAR16>(name[i]);
  *BufferSize = size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes) {
  FileVolume::File *from = Self(This);
  if (from == nullptr || NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  if (OpenMode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
  std::string key;
  if (!PathKey(FileName, &key)) return EFI_NOT_FOUND;
  std::string path =
      key.size() > 0 && key[0] == '\\' ? key.substr(1) : (from->path.empty() ? key : from->path + "\\" + key);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  bool directory = FileVolumeAccess::IsDirectory(from->volume, path);
  if (!directory && FileVolumeAccess::Find(from->volume, path) == nullptr) {
    return EFI_NOT_FOUND;
  }
  *NewHandle = &FileVolumeAccess::NewFile(from->volume, path, directory)->record.protocol;
  return EFI_SUCCESS;
}

}  // namespace

FileVolume::File *FileVolumeAccess::NewFile(FileVolume *volume, std::string path, bool directory) {
  auto file = std::make_unique<FileVolume::File>();
  file->record.owner = file.get();
  file->record.protocol = {EFI_FILE_PROTOCOL_REVISION,
                           FileOpen,
                           FileClose,
                           FileDelete,
                           FileRead,
                           FileWrite,
                           FileGetPosition,
                           FileSetPosition,
                           FileGetInfo,
                           FileSetInfo,
                           FileFlush,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};
  file->volume = volume;
  file->path = std::move(path);
  file->directory = directory;
  volume->open_.push_back(std::move(file));
  return volume->open_.back().get();
}

EFI_STATUS EFIAPI FileVolume::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  FileVolume *self = Binding::LiveOwnerOf(This);
  if (self == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  *Root = &FileVolumeAccess::NewFile(self, "", true)->record.protocol;
  return EFI_SUCCESS;
}

}  // namespace vesk::host
