#include "host/pi/firmware-volume.h"

#include "host/core/core.h"

#include <cstring>
#include <new>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "host/core/records.h"
#include "support/memory.h"

namespace vesk::host {

uint8_t Sum8(const uint8_t *p, uint64_t n) {
  uint8_t s = 0;
  for (uint64_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
  return s;
}

uint16_t Sum16(const uint8_t *p, uint64_t n) {
  uint16_t s = 0;
  for (uint64_t i = 0; i + 1 < n; i += 2) s = uint16_t(s + ReadRecord<uint16_t>(p + i));
  return s;
}

std::string UserInterfaceText(const FvSection &section) {
  std::string name;
  for (size_t i = 0; i + 1 < section.data.size(); i += 2) {
    uint16_t c = LoadLe16(&section.data[i]);
    if (c == 0) break;
    name += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return name;
}

bool FileTypeHasSections(EFI_FV_FILETYPE type) {
  return type >= EFI_FV_FILETYPE_FREEFORM && type <= EFI_FV_FILETYPE_MM_CORE_STANDALONE;
}

const FvFile *FirmwareVolume::Find(const EFI_GUID &wanted) const {
  for (const auto &f : files)
    if (GuidEquals(f.name, wanted)) return &f;
  return nullptr;
}

namespace {

constexpr uint8_t kErased = 0xFF;  // erase polarity 1
constexpr uint16_t kHeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
constexpr uint8_t kDataValidState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
// Pad files carry no name of their own; this one is never taken for a real file.
constexpr EFI_GUID kPadFileName = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

constexpr uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

void PutUint24(UINT8 size[3], uint32_t v) {
  size[0] = uint8_t(v);
  size[1] = uint8_t(v >> 8);
  size[2] = uint8_t(v >> 16);
}

// Header checksum: the header's bytes without State and IntegrityCheck.File.
uint8_t FileHeaderSum(const uint8_t *header, uint64_t headerSize) {
  uint8_t s = Sum8(header, headerSize);
  s = uint8_t(s - header[offsetof(EFI_FFS_FILE_HEADER, State)]);
  s = uint8_t(s - header[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1]);
  return s;
}

// Appends one FFS file (header + data) at the current end of out, which is 8-aligned.
void AppendFile(std::vector<uint8_t> &out, const EFI_GUID &name, EFI_FV_FILETYPE type, const std::vector<uint8_t> &data,
                bool dataChecksum) {
  EFI_FFS_FILE_HEADER h{};
  h.Name = name;
  h.Type = type;
  h.Attributes = dataChecksum ? FFS_ATTRIB_CHECKSUM : 0;
  PutUint24(h.Size, uint32_t(sizeof h + data.size()));
  h.IntegrityCheck.Checksum.Header = 0;
  h.IntegrityCheck.Checksum.File = 0;
  h.State = 0;
  h.IntegrityCheck.Checksum.Header = uint8_t(0x100 - FileHeaderSum(reinterpret_cast<const uint8_t *>(&h), sizeof h));
  h.IntegrityCheck.Checksum.File =
      dataChecksum ? uint8_t(0x100 - Sum8(data.data(), data.size())) : uint8_t(FFS_FIXED_CHECKSUM);
  h.State = uint8_t(~kDataValidState);  // state bits are stored inverted under erase polarity 1
  auto *p = reinterpret_cast<const uint8_t *>(&h);
  out.insert(out.end(), p, p + sizeof h);
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

// ---- Builder ----

FirmwareVolumeBuilder::FirmwareVolumeBuilder(uint64_t volumeSize, uint32_t blockSize)
    : volumeSize_(volumeSize), blockSize_(blockSize) {}

FirmwareVolumeBuilder &FirmwareVolumeBuilder::AddFile(const EFI_GUID &name, EFI_FV_FILETYPE type,
                                                      std::vector<FvSection> sections) {
  std::vector<uint8_t> data;
  bool tooLarge = false;
  for (const auto &s : sections) {
    // Offsets inside the data are offsets from an 8-aligned point (the file header is
    // 24 bytes), so aligning them aligns the section in the volume.
    data.resize(AlignUp(data.size(), 4), 0);
    uint64_t total = sizeof(EFI_COMMON_SECTION_HEADER) + s.data.size();
    if (total >= EFI_SECTION_SIZE_EXTENDED) {
      tooLarge = true;  // would need a large file, which FFS2 cannot hold
      break;
    }
    EFI_COMMON_SECTION_HEADER h{};
    PutUint24(h.Size, uint32_t(total));
    h.Type = s.type;
    auto *p = reinterpret_cast<const uint8_t *>(&h);
    data.insert(data.end(), p, p + sizeof h);
    data.insert(data.end(), s.data.begin(), s.data.end());
  }
  files_.push_back({name, type, std::move(data), tooLarge});
  return *this;
}

FirmwareVolumeBuilder &FirmwareVolumeBuilder::AddRawFile(const EFI_GUID &name, EFI_FV_FILETYPE type,
                                                         std::vector<uint8_t> data) {
  files_.push_back({name, type, std::move(data), false});
  return *this;
}

FirmwareVolumeBuilder &FirmwareVolumeBuilder::SetVolumeName(const EFI_GUID &name) {
  named_ = true;
  volumeName_ = name;
  return *this;
}

FirmwareVolumeBuilder &FirmwareVolumeBuilder::SetDataChecksums(bool on) {
  dataChecksums_ = on;
  return *this;
}

EFI_STATUS FirmwareVolumeBuilder::Build(std::vector<uint8_t> *out) const {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  if (blockSize_ == 0) return EFI_BAD_BUFFER_SIZE;

  std::vector<uint8_t> v(kHeaderLength, 0);
  uint16_t extOffset = 0;
  if (named_) {
    // The extension header travels inside a pad file, so that a reader that knows
    // nothing of it still walks the files correctly.
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext{};
    ext.FvName = volumeName_;
    ext.ExtHeaderSize = sizeof ext;
    auto *p = reinterpret_cast<const uint8_t *>(&ext);
    extOffset = uint16_t(v.size() + sizeof(EFI_FFS_FILE_HEADER));
    AppendFile(v, kPadFileName, EFI_FV_FILETYPE_FFS_PAD, std::vector<uint8_t>(p, p + sizeof ext), false);
  }
  for (const auto &f : files_) {
    if (f.sectionsTooLarge || sizeof(EFI_FFS_FILE_HEADER) + f.data.size() > FFS_FILE_SIZE_MAX)
      return EFI_BAD_BUFFER_SIZE;
    v.resize(AlignUp(v.size(), 8), kErased);
    AppendFile(v, f.name, f.type, f.data, dataChecksums_);
  }

  uint64_t length = volumeSize_ != 0 ? volumeSize_ : AlignUp(v.size(), blockSize_);
  if (length % blockSize_ != 0 || length / blockSize_ > UINT32_MAX) return EFI_BAD_BUFFER_SIZE;
  if (length < v.size()) return EFI_VOLUME_FULL;
  v.resize(length, kErased);

  EFI_FIRMWARE_VOLUME_HEADER h{};
  h.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  h.FvLength = length;
  h.Signature = EFI_FVH_SIGNATURE;
  h.Attributes = EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_LOCK_CAP |
                 EFI_FVB2_LOCK_STATUS | EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY |
                 EFI_FVB2_READ_LOCK_CAP | EFI_FVB2_READ_LOCK_STATUS | EFI_FVB2_WRITE_LOCK_CAP |
                 EFI_FVB2_WRITE_LOCK_STATUS | EFI_FVB2_ALIGNMENT_8;
  h.HeaderLength = kHeaderLength;
  h.ExtHeaderOffset = extOffset;
  h.Revision = EFI_FVH_REVISION;
  h.BlockMap[0] = {uint32_t(length / blockSize_), blockSize_};
  std::memcpy(v.data(), &h, sizeof h);
  // The terminating {0, 0} block map entry is already zero.
  uint16_t checksum = uint16_t(0x10000 - Sum16(v.data(), kHeaderLength));
  std::memcpy(v.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &checksum, sizeof checksum);

  *out = std::move(v);
  return EFI_SUCCESS;
}

// ---- Parser ----

namespace {

EFI_STATUS ParseSections(const std::vector<uint8_t> &data, std::vector<FvSection> *sections) {
  uint64_t pos = 0;
  const uint64_t end = data.size();
  while (true) {
    pos = AlignUp(pos, 4);
    if (pos >= end) return EFI_SUCCESS;
    if (end - pos < sizeof(EFI_COMMON_SECTION_HEADER)) return EFI_VOLUME_CORRUPTED;
    auto h = ReadRecord<EFI_COMMON_SECTION_HEADER>(data.data() + pos);
    uint64_t size = FfsUint24(h.Size);
    uint64_t headerSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (size == EFI_SECTION_SIZE_EXTENDED) {
      if (end - pos < sizeof(EFI_COMMON_SECTION_HEADER2)) return EFI_VOLUME_CORRUPTED;
      size = ReadRecord<EFI_COMMON_SECTION_HEADER2>(data.data() + pos).ExtendedSize;
      headerSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    // A size below the header would never advance the walk.
    if (size < headerSize || size > end - pos) return EFI_VOLUME_CORRUPTED;
    FvSection s;
    s.type = h.Type;
    s.data.assign(data.begin() + pos + headerSize, data.begin() + pos + size);
    sections->push_back(std::move(s));
    pos += size;
  }
}

// Highest state bit set, after undoing the erase polarity.
uint8_t FileState(uint8_t stored, bool erasePolarity) {
  uint8_t bits = uint8_t((erasePolarity ? ~stored : stored) & 0x3F);
  uint8_t highest = 0;
  for (uint8_t b = 0x20; b != 0; b >>= 1)
    if ((bits & b) != 0) {
      highest = b;
      break;
    }
  return highest;
}

}  // namespace

EFI_STATUS ParseFirmwareVolume(const uint8_t *data, size_t size, FirmwareVolume *out) {
  if (out == nullptr || (data == nullptr && size != 0)) return EFI_INVALID_PARAMETER;
  if (size < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return EFI_VOLUME_CORRUPTED;
  auto h = ReadRecord<EFI_FIRMWARE_VOLUME_HEADER>(data);
  if (h.Signature != EFI_FVH_SIGNATURE || h.Revision != EFI_FVH_REVISION) return EFI_VOLUME_CORRUPTED;
  const uint64_t fvLength = h.FvLength;
  if (fvLength > size || h.HeaderLength < kHeaderLength || h.HeaderLength > fvLength || (h.HeaderLength % 2) != 0)
    return EFI_VOLUME_CORRUPTED;
  if (Sum16(data, h.HeaderLength) != 0) return EFI_VOLUME_CORRUPTED;

  // Block map: entries up to the {0, 0} terminator, all inside the header, covering
  // exactly the volume.
  uint64_t covered = 0;
  bool terminated = false;
  for (uint64_t pos = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
       pos + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= h.HeaderLength; pos += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    auto e = ReadRecord<EFI_FV_BLOCK_MAP_ENTRY>(data + pos);
    if (e.NumBlocks == 0 && e.Length == 0) {
      terminated = true;
      break;
    }
    if (e.NumBlocks == 0 || e.Length == 0) return EFI_VOLUME_CORRUPTED;
    uint64_t bytes = uint64_t(e.NumBlocks) * e.Length;  // two 32-bit factors: no overflow
    if (bytes > fvLength - covered) return EFI_VOLUME_CORRUPTED;
    covered += bytes;
  }
  if (!terminated || covered != fvLength) return EFI_VOLUME_CORRUPTED;

  bool ffs3 = GuidEquals(h.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  if (!ffs3 && !GuidEquals(h.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID)) return EFI_UNSUPPORTED;
  const bool erasePolarity = (h.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const uint8_t erased = erasePolarity ? 0xFF : 0x00;

  FirmwareVolume v;
  v.fileSystem = h.FileSystemGuid;
  v.attributes = h.Attributes;
  v.length = fvLength;
  uint64_t pos = h.HeaderLength;
  if (h.ExtHeaderOffset != 0) {
    uint64_t ext = h.ExtHeaderOffset;
    if (ext < h.HeaderLength || ext > fvLength || fvLength - ext < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER))
      return EFI_VOLUME_CORRUPTED;
    auto e = ReadRecord<EFI_FIRMWARE_VOLUME_EXT_HEADER>(data + ext);
    if (e.ExtHeaderSize < sizeof e || e.ExtHeaderSize > fvLength - ext) return EFI_VOLUME_CORRUPTED;
    v.named = true;
    v.name = e.FvName;
    // Files begin after the extension header whether it lies bare after the volume
    // header or inside a pad file.
    pos = ext + e.ExtHeaderSize;
  }

  while (true) {
    pos = AlignUp(pos, 8);
    if (pos >= fvLength || fvLength - pos < sizeof(EFI_FFS_FILE_HEADER)) break;  // no room: free space
    const uint8_t *fh = data + pos;
    bool allErased = true;
    for (uint64_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER) && allErased; ++i) allErased = fh[i] == erased;
    if (allErased) break;  // start of free space

    auto file = ReadRecord<EFI_FFS_FILE_HEADER>(fh);
    uint64_t headerSize = sizeof(EFI_FFS_FILE_HEADER);
    uint64_t fileSize = FfsUint24(file.Size);
    if ((file.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      if (!ffs3 || fvLength - pos < sizeof(EFI_FFS_FILE_HEADER2)) return EFI_VOLUME_CORRUPTED;
      headerSize = sizeof(EFI_FFS_FILE_HEADER2);
      fileSize = ReadRecord<EFI_FFS_FILE_HEADER2>(fh).ExtendedSize;
    }
    uint8_t state = FileState(file.State, erasePolarity);
    // A header still being written has no trustworthy size: the files end here.
    if (state == 0 || state == EFI_FILE_HEADER_CONSTRUCTION) break;
    if (fileSize < headerSize || fileSize > fvLength - pos) return EFI_VOLUME_CORRUPTED;
    if (state != EFI_FILE_HEADER_INVALID && FileHeaderSum(fh, headerSize) != 0) return EFI_VOLUME_CORRUPTED;

    bool live = state == EFI_FILE_DATA_VALID || state == EFI_FILE_MARKED_FOR_UPDATE;
    if (live) {
      const uint8_t *body = fh + headerSize;
      uint64_t bodySize = fileSize - headerSize;
      if ((file.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
        if (uint8_t(Sum8(body, bodySize) + file.IntegrityCheck.Checksum.File) != 0) return EFI_VOLUME_CORRUPTED;
      } else if (file.IntegrityCheck.Checksum.File != FFS_FIXED_CHECKSUM) {
        return EFI_VOLUME_CORRUPTED;
      }
      if (file.Type != EFI_FV_FILETYPE_FFS_PAD) {
        if (v.Find(file.Name) != nullptr) return EFI_VOLUME_CORRUPTED;  // names are unique in a volume
        FvFile f;
        f.name = file.Name;
        f.type = file.Type;
        f.attributes = file.Attributes;
        f.data.assign(body, body + bodySize);
        if (FileTypeHasSections(file.Type)) {
          EFI_STATUS status = ParseSections(f.data, &f.sections);
          if (status != EFI_SUCCESS) return status;
        }
        v.files.push_back(std::move(f));
      }
    }
    pos += fileSize;  // fileSize >= headerSize > 0: the walk always advances
  }

  *out = std::move(v);
  return EFI_SUCCESS;
}

// ---- EFI_FIRMWARE_VOLUME2_PROTOCOL ----

namespace {
// Every service object alive, so that a This pointer from a driver can be checked
// before it is used.
std::unordered_set<const void *> &LiveServices() {
  static std::unordered_set<const void *> live;
  return live;
}
}  // namespace

static_assert(std::is_standard_layout_v<FirmwareVolumeService>,
              "drivers hold the protocol's address; it must be the object's address");

FirmwareVolumeService::FirmwareVolumeService(FirmwareVolume volume, EFI_BOOT_SERVICES *bootServices,
                                             EFI_HANDLE parentHandle)
    : protocol_{}, bootServices_(bootServices), volume_(std::move(volume)) {
  protocol_.GetVolumeAttributes = GetVolumeAttributes;
  protocol_.SetVolumeAttributes = SetVolumeAttributes;
  protocol_.ReadFile = ReadFile;
  protocol_.ReadSection = ReadSection;
  protocol_.WriteFile = WriteFile;
  protocol_.GetNextFile = GetNextFile;
  protocol_.KeySize = sizeof(uint64_t);
  protocol_.ParentHandle = parentHandle;
  protocol_.GetInfo = GetInfo;
  protocol_.SetInfo = SetInfo;
  LiveServices().insert(this);
}

FirmwareVolumeService::~FirmwareVolumeService() { LiveServices().erase(this); }

FirmwareVolumeService *FirmwareVolumeService::FromProtocol(const EFI_FIRMWARE_VOLUME2_PROTOCOL *protocol) {
  auto *self = reinterpret_cast<FirmwareVolumeService *>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(protocol));
  return LiveServices().count(self) != 0 ? self : nullptr;
}

namespace {

EFI_FV_FILE_ATTRIBUTES FileAttributesOf(EFI_FFS_FILE_ATTRIBUTES ffs) {
  // FFS alignment codes 0..7 stand for these powers of two; DATA_ALIGNMENT_2 selects
  // the upper range.
  static constexpr uint8_t kLog2[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  static constexpr uint8_t kLog2Upper[8] = {17, 18, 19, 20, 21, 22, 23, 24};
  unsigned code = (ffs & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  EFI_FV_FILE_ATTRIBUTES a = (ffs & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0 ? kLog2Upper[code] : kLog2[code];
  if ((ffs & FFS_ATTRIB_FIXED) != 0) a |= EFI_FV_FILE_ATTRIB_FIXED;
  return a | EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;  // every volume here is in memory
}

EFI_FV_ATTRIBUTES VolumeAttributesOf(EFI_FVB_ATTRIBUTES_2 fvb) {
  // FV2 and FVB2 share the bit positions of the read, lock and alignment attributes.
  // Writes are never offered: this service is read-only.
  constexpr EFI_FV_ATTRIBUTES kShared = EFI_FV2_READ_DISABLE_CAP | EFI_FV2_READ_ENABLE_CAP | EFI_FV2_READ_STATUS |
                                        EFI_FV2_WRITE_DISABLE_CAP | EFI_FV2_LOCK_CAP | EFI_FV2_LOCK_STATUS |
                                        EFI_FV2_READ_LOCK_CAP | EFI_FV2_READ_LOCK_STATUS | EFI_FV2_WRITE_LOCK_CAP |
                                        EFI_FV2_WRITE_LOCK_STATUS | EFI_FV2_ALIGNMENT;
  return EFI_FV_ATTRIBUTES(fvb) & kShared;
}

}  // namespace

EFI_STATUS FirmwareVolumeService::CopyOut(const std::vector<uint8_t> &bytes, VOID **Buffer, UINTN *BufferSize) const {
  if (*Buffer == nullptr) {
    VOID *block = nullptr;
    // Some pools refuse zero-byte requests; an empty section still gets a block.
    UINTN request = bytes.empty() ? 1 : bytes.size();
    if (bootServices_ == nullptr || bootServices_->AllocatePool == nullptr ||
        bootServices_->AllocatePool(EfiBootServicesData, request, &block) != EFI_SUCCESS || block == nullptr)
      return EFI_OUT_OF_RESOURCES;
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    *Buffer = block;
    *BufferSize = bytes.size();
    return EFI_SUCCESS;
  }
  UINTN room = *BufferSize;
  UINTN n = room < bytes.size() ? room : bytes.size();
  if (n != 0) std::memcpy(*Buffer, bytes.data(), n);
  // The size word reports what the whole item needs, so a caller whose buffer was too
  // small learns how large to make the next one.
  *BufferSize = bytes.size();
  return n < bytes.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolumeService::GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                             EFI_FV_ATTRIBUTES *FvAttributes) {
  internal::CheckServiceLevel("GetVolumeAttributes", internal::kAtMostNotify);
  auto *self = FromProtocol(This);
  if (self == nullptr || FvAttributes == nullptr) return EFI_INVALID_PARAMETER;
  *FvAttributes = VolumeAttributesOf(self->volume_.attributes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolumeService::SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                             EFI_FV_ATTRIBUTES *FvAttributes) {
  internal::CheckServiceLevel("SetVolumeAttributes", internal::kAtMostNotify);
  auto *self = FromProtocol(This);
  if (self == nullptr || FvAttributes == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FV_ATTRIBUTES current = VolumeAttributesOf(self->volume_.attributes);
  bool unchanged = *FvAttributes == current;
  *FvAttributes = current;
  return unchanged ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI FirmwareVolumeService::ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                                  VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                                  EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                                  UINT32 *AuthenticationStatus) {
  internal::CheckServiceLevel("ReadFile", internal::kAtMostNotify);
  auto *self = FromProtocol(This);
  if (self == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      FileAttributes == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FvFile *file = self->volume_.Find(*NameGuid);
  if (file == nullptr) return EFI_NOT_FOUND;
  *FoundType = file->type;
  *FileAttributes = FileAttributesOf(file->attributes);
  *AuthenticationStatus = 0;
  if (Buffer == nullptr) {  // the caller asks only for the type, attributes and size
    *BufferSize = file->data.size();
    return EFI_SUCCESS;
  }
  return self->CopyOut(file->data, Buffer, BufferSize);
}

EFI_STATUS EFIAPI FirmwareVolumeService::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                     const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                                     UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                                     UINT32 *AuthenticationStatus) {
  internal::CheckServiceLevel("ReadSection", internal::kAtMostNotify);
  auto *self = FromProtocol(This);
  if (self == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FvFile *file = self->volume_.Find(*NameGuid);
  if (file == nullptr) return EFI_NOT_FOUND;
  UINTN seen = 0;
  for (const auto &s : file->sections) {
    if (SectionType != EFI_SECTION_ALL && s.type != SectionType) continue;
    if (seen++ != SectionInstance) continue;
    *AuthenticationStatus = 0;
    return self->CopyOut(s.data, Buffer, BufferSize);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FirmwareVolumeService::WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                                   EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData) {
  internal::CheckServiceLevel("WriteFile", internal::kAtMostNotify);
  return FromProtocol(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FirmwareVolumeService::GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                                     EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                                     EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  internal::CheckServiceLevel("GetNextFile", internal::kAtMostNotify);
  auto *self = FromProtocol(This);
  if (self == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
      Size == nullptr)
    return EFI_INVALID_PARAMETER;
  // The key is the index of the next file to look at; all zero starts the walk.
  uint64_t next;
  std::memcpy(&next, Key, sizeof next);
  const auto &files = self->volume_.files;
  for (uint64_t i = next; i < files.size(); ++i) {
    const FvFile &f = files[i];
    if (*FileType != EFI_FV_FILETYPE_ALL && f.type != *FileType) continue;
    *FileType = f.type;
    *NameGuid = f.name;
    *Attributes = FileAttributesOf(f.attributes);
    *Size = f.data.size();
    uint64_t after = i + 1;
    std::memcpy(Key, &after, sizeof after);
    return EFI_SUCCESS;
  }
  uint64_t end = files.size();
  std::memcpy(Key, &end, sizeof end);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FirmwareVolumeService::GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 const EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer) {
  internal::CheckServiceLevel("GetInfo", internal::kAtMostNotify);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FirmwareVolumeService::SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 const EFI_GUID *InformationType, UINTN BufferSize,
                                                 const VOID *Buffer) {
  internal::CheckServiceLevel("SetInfo", internal::kAtMostNotify);
  return EFI_UNSUPPORTED;
}

}  // namespace vesk::host
