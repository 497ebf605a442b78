/*
 * Builds firmware volumes, loads them from raw bytes and serves them read-only through
 * EFI_FIRMWARE_VOLUME2_PROTOCOL. On the building side, sections are laid out as file data, files
 * are collected, and Build writes an FFS2 image whose header and checksum go in last, once the
 * length is known. On the loading side, ParseFirmwareVolume runs the shared walk, LoaderStatus
 * judges what it found, and LoadFromWalk copies the live files into a FirmwareVolume that owns its
 * bytes. FirmwareVolumeService then takes such a volume over, and its protocol members get back to
 * it from the This pointer through FromProtocol.
 */
#include "host/pi/firmware-volume.h"

#include <lzma.h>

#include <cstring>
#include <new>
#include <utility>

#include "host/core/core.h"
#include "host/core/member-trace.h"
#include "host/helpers/records.h"
#include "support/memory.h"

namespace vesk::host {

// The sum wraps modulo 256, so a region that contains its own checksum byte adds up to 0 when
// intact. An n of 0 gives 0 without touching p.
uint8_t Sum8(const uint8_t *p, uint64_t n) {
  uint8_t s = 0;
  for (uint64_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
  return s;
}

// The 16-bit sum wraps modulo 65536. The condition i + 1 < n leaves out a last odd byte: with n =
// 5 the words at 0 and 2 are added and byte 4 is not read.
uint16_t Sum16(const uint8_t *p, uint64_t n) {
  uint16_t s = 0;
  for (uint64_t i = 0; i + 1 < n; i += 2) s = uint16_t(s + ReadRecord<uint16_t>(p + i));
  return s;
}

// The section's type is not checked here; the caller picks a section that holds UCS-2 text.
std::string UserInterfaceText(const FvSection &section) { return Ucs2Text(section.data.data(), section.data.size()); }

// The sectioned types form one contiguous range. Raw files lie below it and pad files above it, so
// the data of either must not be parsed as sections.
bool FileTypeHasSections(EFI_FV_FILETYPE type) {
  return type >= EFI_FV_FILETYPE_FREEFORM && type <= EFI_FV_FILETYPE_MM_CORE_STANDALONE;
}

// When two files share a name, the first in volume order wins. The pointer points into files, so
// it lasts only as long as that vector stays unchanged.
const FvFile *FirmwareVolume::Find(const EFI_GUID &wanted) const {
  for (const auto &f : files)
    if (GuidEquals(f.name, wanted)) return &f;
  return nullptr;
}

namespace {

constexpr uint8_t kErased = 0xFF;  // erase polarity 1
// The volume header struct already contains one block map entry; the second one added here is the
// {0, 0} terminator. That makes 64 + 8 = 72 bytes, a multiple of 8, so the first file can follow
// the header directly.
constexpr uint16_t kHeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
// The three state bits a completely written file has set: 1 | 2 | 4 = 0x07.
constexpr uint8_t kDataValidState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
// Pad files carry no name of their own; this one is never taken for a real file.
constexpr EFI_GUID kPadFileName = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// Division rather than a bit mask lets a be any nonzero value, not just a power of two:
// AlignUp(5000, 4096) = 8191 + 809 rounded down to 8192, and a value already aligned stays as it
// is.
constexpr uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Stores the low 24 bits, lowest byte first: 0x012345 becomes 45 23 01. Higher bits are dropped
// silently, so callers check the range beforehand.
void PutUint24(UINT8 size[3], uint32_t v) {
  size[0] = uint8_t(v);
  size[1] = uint8_t(v >> 8);
  size[2] = uint8_t(v >> 16);
}

// Header checksum: the header's bytes without State and IntegrityCheck.File.
uint8_t FileHeaderSum(const uint8_t *header, uint64_t headerSize) {
  // Sums everything, then takes the two excluded bytes out again. IntegrityCheck holds the header
  // sum in its first byte and the file sum in its second, hence the + 1. Leaving both out lets
  // State and the file checksum change later without spoiling the header checksum.
  uint8_t s = Sum8(header, headerSize);
  s = uint8_t(s - header[offsetof(EFI_FFS_FILE_HEADER, State)]);
  s = uint8_t(s - header[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1]);
  return s;
}

// Appends one FFS file (header + data) at the current end of out, which is 8-aligned.
void AppendFile(std::vector<uint8_t> &out, const EFI_GUID &name, EFI_FV_FILETYPE type, const std::vector<uint8_t> &data,
                bool dataChecksum) {
  // The caller has made sure that header plus data fits the 24-bit size field, because nothing is
  // checked here.
  EFI_FFS_FILE_HEADER h{};
  h.Name = name;
  h.Type = type;
  h.Attributes = dataChecksum ? FFS_ATTRIB_CHECKSUM : 0;
  PutUint24(h.Size, uint32_t(sizeof h + data.size()));
  h.IntegrityCheck.Checksum.Header = 0;
  h.IntegrityCheck.Checksum.File = 0;
  h.State = 0;
  // The Header byte is still 0 at this point, so storing the two's complement brings the whole sum
  // to 0: a sum of 0x30 gives 0xD0, and 0x30 + 0xD0 = 0x100. Name, Type, Attributes and Size must
  // all be set before this line.
  h.IntegrityCheck.Checksum.Header = uint8_t(0x100 - FileHeaderSum(reinterpret_cast<const uint8_t *>(&h), sizeof h));
  // A real data checksum covers the data alone, without the header. FFS_ATTRIB_CHECKSUM, set above
  // by the same flag, tells a reader which of the two values to expect, so both must follow
  // dataChecksum.
  h.IntegrityCheck.Checksum.File =
      dataChecksum ? uint8_t(0x100 - Sum8(data.data(), data.size())) : uint8_t(FFS_FIXED_CHECKSUM);
  // ~0x07 as a byte is 0xF8. With erased flash reading as ones, a state bit counts as set when it
  // has been cleared to 0.
  h.State = uint8_t(~kDataValidState);  // state bits are stored inverted under erase polarity 1
  auto *p = reinterpret_cast<const uint8_t *>(&h);
  out.insert(out.end(), p, p + sizeof h);
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

// ---- Builder ----

FirmwareVolumeBuilder::FirmwareVolumeBuilder(uint64_t volumeSize, uint32_t blockSize)
    : volumeSize_(volumeSize), blockSize_(blockSize) {}

// Turns a list of sections into the byte layout of a file's data: each gets a 4-byte header and
// starts on a 4-byte boundary. On failure *out keeps its old contents, since the bytes are
// gathered in a local vector first. An empty list gives empty data and succeeds.
bool LayOutSections(const std::vector<FvSection> &sections, std::vector<uint8_t> *out) {
  std::vector<uint8_t> data;
  for (const auto &s : sections) {
    // Offsets inside the data are offsets from an 8-aligned point (the file header is
    // 24 bytes), so aligning them aligns the section in the volume.
    data.resize(AlignUp(data.size(), 4), 0);
    // The size counts the header and the body but not the padding before the next section. A
    // 5-byte body gives 4 + 5 = 9, and the following section starts at 12 after three zero bytes.
    uint64_t total = sizeof(EFI_COMMON_SECTION_HEADER) + s.data.size();
    if (total >= EFI_SECTION_SIZE_EXTENDED) return false;  // would need a large file, which FFS2 cannot hold
    EFI_COMMON_SECTION_HEADER h{};
    PutUint24(h.Size, uint32_t(total));
    h.Type = s.type;
    auto *p = reinterpret_cast<const uint8_t *>(&h);
    data.insert(data.end(), p, p + sizeof h);
    data.insert(data.end(), s.data.begin(), s.data.end());
  }
  *out = std::move(data);
  return true;
}

// Packs the sections into a single GUID-defined section whose body is a classic LZMA stream. The
// result can be passed to AddFile like any other section, or wrapped again by another call. *out
// is written only on success.
EFI_STATUS LzmaSection(const std::vector<FvSection> &sections, FvSection *out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> plain;
  // The inner sections use the same layout as a file's data, so once decoded they can be read in
  // the same way.
  if (!LayOutSections(sections, &plain)) return EFI_BAD_BUFFER_SIZE;
  lzma_options_lzma options;
  // lzma_lzma_preset returns true on failure, so nonzero is the error case here.
  if (lzma_lzma_preset(&options, 9) != 0) return EFI_DEVICE_ERROR;
  options.dict_size = 1U << 20;  // the images are small; a decoder needs this much
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&s, &options) != LZMA_OK) return EFI_OUT_OF_RESOURCES;
  // Output room is one and a half times the input plus 1 KiB, because data that does not compress
  // can grow a little: 1000 bytes of input get 1000 + 500 + 1024 = 2524.
  std::vector<uint8_t> packed(plain.size() + plain.size() / 2 + 1024);
  s.next_in = plain.data();
  s.avail_in = plain.size();
  s.next_out = packed.data();
  s.avail_out = packed.size();
  // All input and all output room are handed over at once, so a single call with LZMA_FINISH has
  // to end the stream. Anything but LZMA_STREAM_END means it did not finish in the room given.
  lzma_ret r = lzma_code(&s, LZMA_FINISH);
  // avail_out is what the encoder left unused, so the difference is the number of bytes written.
  packed.resize(packed.size() - s.avail_out);
  // The encoder's memory is released before the result is judged, so the error return does not
  // leak it.
  lzma_end(&s);
  if (r != LZMA_STREAM_END) return EFI_OUT_OF_RESOURCES;
  // The classic header's size field says "unknown" (all ones) when written by a
  // streaming encoder; a PI decoder wants the size, so it is filled in.
  if (packed.size() < 13) return EFI_DEVICE_ERROR;
  // The classic header is 13 bytes: one properties byte, four for the dictionary size, then the
  // eight-byte little-endian decoded size, which therefore starts at offset 5.
  StoreLe64(packed.data() + 5, plain.size());
  EFI_GUID_DEFINED_SECTION_BODY body{};
  body.SectionDefinitionGuid = EFI_LZMA_CUSTOM_DECOMPRESS_GUID;
  // DataOffset counts from the start of the section, common header included, although that header
  // is not part of section.data and is added later by LayOutSections. The value is 4 + 20 = 24.
  body.DataOffset = uint16_t(sizeof(EFI_COMMON_SECTION_HEADER) + sizeof body);
  body.Attributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  FvSection section;
  section.type = EFI_SECTION_GUID_DEFINED;
  auto *p = reinterpret_cast<const uint8_t *>(&body);
  section.data.assign(p, p + sizeof body);
  section.data.insert(section.data.end(), packed.begin(), packed.end());
  *out = std::move(section);
  return EFI_SUCCESS;
}

// A layout failure is remembered in the file entry instead of being returned, which keeps calls
// chainable; Build then reports it as EFI_BAD_BUFFER_SIZE.
FirmwareVolumeBuilder &FirmwareVolumeBuilder::AddFile(const EFI_GUID &name, EFI_FV_FILETYPE type,
                                                      std::vector<FvSection> sections) {
  std::vector<uint8_t> data;
  bool tooLarge = !LayOutSections(sections, &data);
  files_.push_back({name, type, std::move(data), tooLarge});
  return *this;
}

// The bytes become the file's data unchanged, with no section headers added. Their size is checked
// in Build.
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

// Works on a local buffer, so *out changes only on success, and the builder itself is not
// modified, so Build can be called again after more files are added.
EFI_STATUS FirmwareVolumeBuilder::Build(std::vector<uint8_t> *out) const {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  // Must come before the length calculation, which divides by blockSize_.
  if (blockSize_ == 0) return EFI_BAD_BUFFER_SIZE;

  // Reserves zeroed room for the header. Its contents depend on the final length, so they are
  // copied in after the files.
  std::vector<uint8_t> v(kHeaderLength, 0);
  uint16_t extOffset = 0;
  if (named_) {
    // The extension header travels inside a pad file, so that a reader that knows
    // nothing of it still walks the files correctly.
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext{};
    ext.FvName = volumeName_;
    ext.ExtHeaderSize = sizeof ext;
    auto *p = reinterpret_cast<const uint8_t *>(&ext);
    // Taken before AppendFile grows v: the pad file starts at 72 and its data, the extension
    // header, at 72 + 24 = 96. An ExtHeaderOffset of 0 in the volume header means there is none.
    extOffset = uint16_t(v.size() + sizeof(EFI_FFS_FILE_HEADER));
    AppendFile(v, kPadFileName, EFI_FV_FILETYPE_FFS_PAD, std::vector<uint8_t>(p, p + sizeof ext), false);
  }
  for (const auto &f : files_) {
    // The comparison includes the file header, because the size field in the file counts it too.
    if (f.sectionsTooLarge || sizeof(EFI_FFS_FILE_HEADER) + f.data.size() > FFS_FILE_SIZE_MAX)
      return EFI_BAD_BUFFER_SIZE;
    // FFS file headers must start on an 8-byte boundary. The gap is filled with the erase value so
    // that it reads as unwritten flash. After the 20-byte extension header, for example, the pad
    // file ends at 116 and the next file starts at 120.
    v.resize(AlignUp(v.size(), 8), kErased);
    AppendFile(v, f.name, f.type, f.data, dataChecksums_);
  }

  // A volumeSize_ of 0 asks for the smallest whole number of blocks: 5000 bytes with 4096-byte
  // blocks give 8192.
  uint64_t length = volumeSize_ != 0 ? volumeSize_ : AlignUp(v.size(), blockSize_);
  // The block map can express just whole blocks and holds their number in 32 bits. An explicit
  // size that is no multiple of the block size is refused rather than rounded.
  if (length % blockSize_ != 0 || length / blockSize_ > UINT32_MAX) return EFI_BAD_BUFFER_SIZE;
  // Checked before the resize below, which would otherwise cut off files when the requested size
  // is too small.
  if (length < v.size()) return EFI_VOLUME_FULL;
  // The rest of the volume becomes free space in the erased state.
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
  // One entry describes the whole volume as equal blocks: 8192 bytes of 4096 give {2, 4096}. Count
  // times block size must equal FvLength.
  h.BlockMap[0] = {uint32_t(length / blockSize_), blockSize_};
  std::memcpy(v.data(), &h, sizeof h);
  // The terminating {0, 0} block map entry is already zero.
  uint16_t checksum = uint16_t(0x10000 - Sum16(v.data(), kHeaderLength));
  // The checksum was computed while its own field was still 0, so storing it makes the header's
  // 16-bit sum 0: a sum of 0x1234 gives 0xEDCC. Any later change to the header, block map
  // included, would need a new checksum.
  std::memcpy(v.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &checksum, sizeof checksum);

  *out = std::move(v);
  return EFI_SUCCESS;
}

// ---- Parser ----

EFI_STATUS LoaderStatus(const FvWalk &walk) {
  // Problems come first, so a damaged volume is reported as corrupted even when its file system is
  // also unknown. EFI_UNSUPPORTED is left for a volume that is sound but whose files were not
  // walked.
  if (!walk.problems.empty()) return EFI_VOLUME_CORRUPTED;
  if (!walk.fileSystemKnown) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// Copies everything it needs out of the walk, so the result stays valid after the walk is gone.
// *out is untouched unless the whole load succeeds.
EFI_STATUS LoadFromWalk(const FvWalk &walk, FirmwareVolume *out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS verdict = LoaderStatus(walk);
  if (verdict != EFI_SUCCESS) return verdict;
  FirmwareVolume v;
  v.fileSystem = walk.fileSystem;
  v.attributes = walk.attributes;
  v.length = walk.length;
  v.named = walk.named;
  v.name = walk.name;
  for (const FvWalkFile &file : walk.files) {
    // Deleted or half-written files and padding are facts for an inspector but not files to offer,
    // so Find and GetNextFile do not meet them.
    if (!file.live || file.type == EFI_FV_FILETYPE_FFS_PAD) continue;
    FvFile f;
    f.name = file.name;
    f.type = file.type;
    f.attributes = file.attributes;
    auto data = walk.Data(file);
    f.data.assign(data.begin(), data.end());
    // The list is already flat: an encapsulation is followed by the sections found in it, and both
    // are kept. A compressed section holding a PE32 therefore yields two entries, the packed body
    // and then the decoded image.
    for (const FvWalkSection &section : file.sections) {
      auto body = walk.Body(section);
      f.sections.push_back({section.type, std::vector<uint8_t>(body.begin(), body.end())});
      // A live file's nested volume had no problem, or this one would have been refused.
      FirmwareVolume nested;
      // Nested volumes are loaded recursively by the same rules. One that does not load, such as
      // one with an unknown file system, is left out of f.volumes, while its raw bytes remain in
      // f.sections.
      if (section.volume && LoadFromWalk(*section.volume, &nested) == EFI_SUCCESS)
        f.volumes.push_back(std::move(nested));
    }
    v.files.push_back(std::move(f));
  }
  *out = std::move(v);
  return EFI_SUCCESS;
}

// A null data pointer is accepted only together with size 0. The walk runs with its default limits
// and an image offset of 0.
EFI_STATUS ParseFirmwareVolume(const uint8_t *data, size_t size, FirmwareVolume *out) {
  if (out == nullptr || (data == nullptr && size != 0)) return EFI_INVALID_PARAMETER;
  return LoadFromWalk(WalkFirmwareVolume(data, size), out);
}

// ---- EFI_FIRMWARE_VOLUME2_PROTOCOL ----

FirmwareVolumeService::FirmwareVolumeService(FirmwareVolume volume, EFI_BOOT_SERVICES *bootServices,
                                             EFI_HANDLE parentHandle)
    : bootServices_(bootServices), volume_(std::move(volume)) {
  // The protocol members are plain functions without an object, so the record ties the table that
  // callers see to this service through owner.
  EFI_FIRMWARE_VOLUME2_PROTOCOL &protocol = record_.protocol;
  protocol.GetVolumeAttributes = GetVolumeAttributes;
  protocol.SetVolumeAttributes = SetVolumeAttributes;
  protocol.ReadFile = ReadFile;
  protocol.ReadSection = ReadSection;
  protocol.WriteFile = WriteFile;
  protocol.GetNextFile = GetNextFile;
  // Must equal the size of the index that GetNextFile reads from and writes to the caller's key
  // buffer.
  protocol.KeySize = sizeof(uint64_t);
  protocol.ParentHandle = parentHandle;
  protocol.GetInfo = GetInfo;
  protocol.SetInfo = SetInfo;
  record_.owner = this;
}

FirmwareVolumeService::~FirmwareVolumeService() = default;

// Gives the service behind a protocol pointer. Members treat a null result as
// EFI_INVALID_PARAMETER, so they must test it before using self.
FirmwareVolumeService *FirmwareVolumeService::FromProtocol(const EFI_FIRMWARE_VOLUME2_PROTOCOL *protocol) {
  return decltype(record_)::LiveOwnerOf(protocol);
}

namespace {

// Translates on-disk file attributes into the protocol's, where alignment is given as a
// power-of-two exponent in the low bits.
EFI_FV_FILE_ATTRIBUTES FileAttributesOf(EFI_FFS_FILE_ATTRIBUTES ffs) {
  // FFS alignment codes 0..7 stand for these powers of two; DATA_ALIGNMENT_2 selects
  // the upper range.
  static constexpr uint8_t kLog2[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  static constexpr uint8_t kLog2Upper[8] = {17, 18, 19, 20, 21, 22, 23, 24};
  // The alignment code sits in bits 3 to 5, so the shifted value is 0 to 7 and always indexes
  // inside the tables. Code 3 means 2^9 = 512 bytes, or 2^20 = 1 MiB when DATA_ALIGNMENT_2 is set.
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
  // The mask also drops block-level bits such as sticky write, memory mapped and erase polarity,
  // which are not among the attributes listed above.
  return EFI_FV_ATTRIBUTES(fvb) & kShared;
}

}  // namespace

// Hands an item to the caller in one of two ways. With *Buffer null it allocates a pool block,
// which the caller then owns, and ignores the incoming *BufferSize. Otherwise it fills the
// caller's buffer up to *BufferSize. Buffer and BufferSize themselves must not be null.
EFI_STATUS FirmwareVolumeService::CopyOut(const std::vector<uint8_t> &bytes, VOID **Buffer, UINTN *BufferSize) const {
  if (*Buffer == nullptr) {
    VOID *block = nullptr;
    // Some pools refuse zero-byte requests; an empty section still gets a block.
    UINTN request = bytes.empty() ? 1 : bytes.size();
    // The tests run left to right, so a missing table or function is caught before the call. On
    // failure *Buffer and *BufferSize keep their values.
    if (bootServices_ == nullptr || bootServices_->AllocatePool == nullptr ||
        bootServices_->AllocatePool(EfiBootServicesData, request, &block) != EFI_SUCCESS || block == nullptr)
      return EFI_OUT_OF_RESOURCES;
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    *Buffer = block;
    *BufferSize = bytes.size();
    return EFI_SUCCESS;
  }
  // The room has to be saved before *BufferSize is overwritten below. For a 100-byte item and 40
  // bytes of room, 40 bytes are copied, *BufferSize becomes 100 and the result is
  // EFI_WARN_BUFFER_TOO_SMALL.
  UINTN room = *BufferSize;
  UINTN n = room < bytes.size() ? room : bytes.size();
  if (n != 0) std::memcpy(*Buffer, bytes.data(), n);
  // The size word reports what the whole item needs, so a caller whose buffer was too
  // small learns how large to make the next one.
  *BufferSize = bytes.size();
  // This is a warning, not an error code, so EFI_ERROR() is false for it and a caller has to
  // compare the status to notice the truncation.
  return n < bytes.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
// Each list below names the parameters in the order of the member's signature, and the member
// passes the same arguments in that order after its lambda. A changed signature needs both places
// changed.
constexpr internal::MemberTrace kGetVolumeAttributes =
    internal::Member("FirmwareVolume2.GetVolumeAttributes", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"FvAttributes", K::kU64Out}});
constexpr internal::MemberTrace kSetVolumeAttributes =
    internal::Member("FirmwareVolume2.SetVolumeAttributes", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"FvAttributes", K::kPointer}});
constexpr internal::MemberTrace kReadFile = internal::Member("FirmwareVolume2.ReadFile", internal::TraceResult::kStatus,
                                                             {{"This", K::kPointer},
                                                              {"NameGuid", K::kGuid},
                                                              {"Buffer", K::kPointerInOut},
                                                              {"BufferSize", K::kCountInOut},
                                                              {"FoundType", K::kPointer},
                                                              {"FileAttributes", K::kU32Out},
                                                              {"AuthenticationStatus", K::kU32Out}});
constexpr internal::MemberTrace kReadSection =
    internal::Member("FirmwareVolume2.ReadSection", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"NameGuid", K::kGuid},
                      {"SectionType", K::kHex},
                      {"SectionInstance", K::kCount},
                      {"Buffer", K::kPointerInOut},
                      {"BufferSize", K::kCountInOut},
                      {"AuthenticationStatus", K::kU32Out}});
constexpr internal::MemberTrace kWriteFile = internal::Member(
    "FirmwareVolume2.WriteFile", internal::TraceResult::kStatus,
    {{"This", K::kPointer}, {"NumberOfFiles", K::kCount}, {"WritePolicy", K::kHex}, {"FileData", K::kPointer}});
constexpr internal::MemberTrace kGetNextFile =
    internal::Member("FirmwareVolume2.GetNextFile", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"Key", K::kPointer},
                      {"FileType", K::kPointer},
                      {"NameGuid", K::kGuidOut},
                      {"Attributes", K::kU32Out},
                      {"Size", K::kCountOut}});
constexpr internal::MemberTrace kGetInfo = internal::Member(
    "FirmwareVolume2.GetInfo", internal::TraceResult::kStatus,
    {{"This", K::kPointer}, {"InformationType", K::kGuid}, {"BufferSize", K::kCountInOut}, {"Buffer", K::kPointer}});
constexpr internal::MemberTrace kSetInfo = internal::Member(
    "FirmwareVolume2.SetInfo", internal::TraceResult::kStatus,
    {{"This", K::kPointer}, {"InformationType", K::kGuid}, {"BufferSize", K::kCount}, {"Buffer", K::kPointer}});
}  // namespace

EFI_STATUS EFIAPI FirmwareVolumeService::GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                             EFI_FV_ATTRIBUTES *FvAttributes) {
  // The return address is taken here, in the member's own frame, so that it names the calling
  // image. Inside the lambda it would point into the tracing code.
  return internal::TraceMember<kGetVolumeAttributes>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        // In each member the level check runs first, before any argument is looked at, so it also
        // covers calls that then fail.
        internal::CheckServiceLevel("GetVolumeAttributes", internal::kAtMostNotify);
        auto *self = FromProtocol(This);
        if (self == nullptr || FvAttributes == nullptr) return EFI_INVALID_PARAMETER;
        *FvAttributes = VolumeAttributesOf(self->volume_.attributes);
        return EFI_SUCCESS;
      },
      This, FvAttributes);
}

// Accepts a request only when it asks for what the volume already has, since nothing can be
// changed.
EFI_STATUS EFIAPI FirmwareVolumeService::SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                             EFI_FV_ATTRIBUTES *FvAttributes) {
  return internal::TraceMember<kSetVolumeAttributes>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("SetVolumeAttributes", internal::kAtMostNotify);
        auto *self = FromProtocol(This);
        if (self == nullptr || FvAttributes == nullptr) return EFI_INVALID_PARAMETER;
        EFI_FV_ATTRIBUTES current = VolumeAttributesOf(self->volume_.attributes);
        // Compared before the next line overwrites the request. The whole value counts, so one
        // differing bit leads to EFI_ACCESS_DENIED, and the caller gets the current attributes
        // back in either case.
        bool unchanged = *FvAttributes == current;
        *FvAttributes = current;
        return unchanged ? EFI_SUCCESS : EFI_ACCESS_DENIED;
      },
      This, FvAttributes);
}

// Returns the file's whole data without its FFS header; for a sectioned file that includes the
// section headers and padding. An unknown name leaves the outputs untouched.
EFI_STATUS EFIAPI FirmwareVolumeService::ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                                  VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                                  EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                                  UINT32 *AuthenticationStatus) {
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kReadFile>(
      caller,
      [&]() -> EFI_STATUS {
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
        // A null Buffer differs from a null *Buffer: the first asks for no data at all, the second
        // asks CopyOut to allocate. Type, attributes and authentication status are already set
        // here, so they are also filled in when the copy is truncated or the allocation fails.
        if (Buffer == nullptr) {  // the caller asks only for the type, attributes and size
          *BufferSize = file->data.size();
          return EFI_SUCCESS;
        }
        return self->CopyOut(file->data, Buffer, BufferSize);
      },
      This, NameGuid, Buffer, BufferSize, FoundType, FileAttributes, AuthenticationStatus);
}

// Returns a section's body without its header. The search runs over the flattened list, so
// sections from inside encapsulations are found without the caller unpacking anything.
EFI_STATUS EFIAPI FirmwareVolumeService::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                     const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                                     UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                                     UINT32 *AuthenticationStatus) {
  return internal::TraceMember<kReadSection>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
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
          // seen counts just the sections that passed the type test, so SectionInstance is a
          // zero-based index among the matches. With GUID_DEFINED, PE32, UI, PE32 and a request
          // for PE32 instance 1, the first PE32 is number 0 and is skipped, and the second is
          // returned.
          if (seen++ != SectionInstance) continue;
          *AuthenticationStatus = 0;
          return self->CopyOut(s.data, Buffer, BufferSize);
        }
        // Reached both when the file has no section of the type and when it has fewer than
        // SectionInstance + 1.
        return EFI_NOT_FOUND;
      },
      This, NameGuid, SectionType, SectionInstance, Buffer, BufferSize, AuthenticationStatus);
}

EFI_STATUS EFIAPI FirmwareVolumeService::WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                                   EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData) {
  return internal::TraceMember<kWriteFile>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("WriteFile", internal::kAtMostNotify);
        // Only This is validated; the other arguments make no difference to the answer, because
        // the volume cannot be written.
        return FromProtocol(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
      },
      This, NumberOfFiles, WritePolicy, FileData);
}

// One step of a walk whose position lives entirely in the caller's key, so several walks can run
// side by side. *FileType is both the filter going in and the found type coming out: a caller that
// lists EFI_FV_FILETYPE_ALL has to set it again before each call, or the next one looks just for
// the last type found.
EFI_STATUS EFIAPI FirmwareVolumeService::GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                                     EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                                     EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  return internal::TraceMember<kGetNextFile>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("GetNextFile", internal::kAtMostNotify);
        auto *self = FromProtocol(This);
        if (self == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
            Size == nullptr)
          return EFI_INVALID_PARAMETER;
        // The key is the index of the next file to look at; all zero starts the walk.
        uint64_t next;
        // Copied bytewise, as the caller's key buffer need not be aligned for a 64-bit value.
        std::memcpy(&next, Key, sizeof next);
        const auto &files = self->volume_.files;
        // A key at or past the end skips the loop and ends in EFI_NOT_FOUND. For files of types
        // driver, freeform, driver and a driver filter, key 0 returns file 0 and stores 1; the
        // next call skips file 1, returns file 2 and stores 3.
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
        // Parks the key at the end, so further calls with it keep returning EFI_NOT_FOUND.
        uint64_t end = files.size();
        std::memcpy(Key, &end, sizeof end);
        return EFI_NOT_FOUND;
      },
      This, Key, FileType, NameGuid, Attributes, Size);
}

EFI_STATUS EFIAPI FirmwareVolumeService::GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 const EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer) {
  return internal::TraceMember<kGetInfo>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("GetInfo", internal::kAtMostNotify);
        // No information type is offered, so the answer is the same whatever the arguments are,
        // and *BufferSize stays as it was.
        return EFI_UNSUPPORTED;
      },
      This, InformationType, BufferSize, Buffer);
}

EFI_STATUS EFIAPI FirmwareVolumeService::SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 const EFI_GUID *InformationType, UINTN BufferSize,
                                                 const VOID *Buffer) {
  return internal::TraceMember<kSetInfo>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("SetInfo", internal::kAtMostNotify);
        // As in GetInfo, This is not checked, so even a null pointer gets EFI_UNSUPPORTED rather
        // than EFI_INVALID_PARAMETER.
        return EFI_UNSUPPORTED;
      },
      This, InformationType, BufferSize, Buffer);
}

}  // namespace vesk::host
