// PI firmware volumes on the host: a builder that writes FFS2 volume files, a parser
// that validates them, and EFI_FIRMWARE_VOLUME2_PROTOCOL over a parsed volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/helpers/protocol-record.h"
#include "host/pi/firmware-volume-walk.h"
#include "uefi/boot-services.h"
#include "uefi/firmware-volume2.h"
#include "uefi/pi-firmware-volume.h"

namespace vesk::host {

struct FvSection {
  EFI_SECTION_TYPE type = 0;
  std::vector<uint8_t> data;  // section body, header excluded
};

struct FirmwareVolume;

struct FvFile {
  EFI_GUID name{};
  EFI_FV_FILETYPE type = 0;
  EFI_FFS_FILE_ATTRIBUTES attributes = 0;
  std::vector<uint8_t> data;        // everything after the file header
  std::vector<FvSection> sections;  // empty for files without sections (RAW, PAD)
  // The volumes its FIRMWARE_VOLUME_IMAGE sections hold, in section order, as the
  // loader takes them (one of a file system it does not read is left out).
  std::vector<FirmwareVolume> volumes;
};

// The sums behind the volume header's 16-bit checksum and a file's 8-bit checksums.
uint8_t Sum8(const uint8_t *p, uint64_t n);
uint16_t Sum16(const uint8_t *p, uint64_t n);

// The text of a USER_INTERFACE section (UCS-2 up to its terminator), printable ASCII
// with '?' for any other character.
std::string UserInterfaceText(const FvSection &section);

// File types whose data is a run of sections. RAW and PAD files are opaque bytes.
bool FileTypeHasSections(EFI_FV_FILETYPE type);

// ---- Builder ----

// The most a section's and a file's data can be in a volume the builder writes: their
// sizes are 24-bit fields whose all-ones value would announce a large file or section,
// which FFS2 volumes do not hold.
inline constexpr uint64_t kMaxSectionData = EFI_SECTION_SIZE_EXTENDED - 1 - sizeof(EFI_COMMON_SECTION_HEADER);
inline constexpr uint64_t kMaxFileData = FFS_FILE_SIZE_MAX - sizeof(EFI_FFS_FILE_HEADER);

// Lays sections out as a file's data holds them: each 4-byte aligned from the first.
// False when one is too large for a 24-bit section size.
bool LayOutSections(const std::vector<FvSection> &sections, std::vector<uint8_t> *out);

// A GUID_DEFINED section holding `sections` LZMA-compressed (processing required), as
// vendor volumes keep their drivers. EFI_BAD_BUFFER_SIZE when a section is too large.
EFI_STATUS LzmaSection(const std::vector<FvSection> &sections, FvSection *out);

// Writes an FFS2 volume: header with a one-entry block map, files 8-byte aligned,
// sections 4-byte aligned, the rest erased to 0xFF (erase polarity 1), header and file
// checksums valid, every file in the "data valid" state.
class FirmwareVolumeBuilder {
 public:
  // volumeSize 0: the smallest whole number of blocks that holds the files.
  explicit FirmwareVolumeBuilder(uint64_t volumeSize = 0, uint32_t blockSize = 4096);

  // A file of sections (any type but RAW and PAD).
  FirmwareVolumeBuilder &AddFile(const EFI_GUID &name, EFI_FV_FILETYPE type, std::vector<FvSection> sections);
  // A file whose data is written as given (RAW, PAD, or deliberately odd content).
  FirmwareVolumeBuilder &AddRawFile(const EFI_GUID &name, EFI_FV_FILETYPE type, std::vector<uint8_t> data);
  // Gives the volume an extension header carrying its name.
  FirmwareVolumeBuilder &SetVolumeName(const EFI_GUID &name);
  // With true, files get FFS_ATTRIB_CHECKSUM and a real data checksum instead of 0xAA.
  FirmwareVolumeBuilder &SetDataChecksums(bool on);

  // EFI_SUCCESS and the volume's bytes; EFI_BAD_BUFFER_SIZE when a file or section is
  // too large for FFS2's 24-bit sizes or the block size is 0; EFI_VOLUME_FULL when the
  // files do not fit in the given volume size.
  EFI_STATUS Build(std::vector<uint8_t> *out) const;

 private:
  struct Pending {
    EFI_GUID name;
    EFI_FV_FILETYPE type;
    std::vector<uint8_t> data;  // file data as it will be stored (sections already laid out)
    bool sectionsTooLarge;
  };
  uint64_t volumeSize_;
  uint32_t blockSize_;
  bool dataChecksums_ = false;
  bool named_ = false;
  EFI_GUID volumeName_{};
  std::vector<Pending> files_;
};

// ---- Parser ----

struct FirmwareVolume {
  EFI_GUID fileSystem{};
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  uint64_t length = 0;
  bool named = false;
  EFI_GUID name{};            // from the extension header, when there is one
  std::vector<FvFile> files;  // live files, in volume order

  const FvFile *Find(const EFI_GUID &name) const;
};

// The loader's policy over the one walk (host/pi/firmware-volume-walk.h): a volume with
// any problem is refused (EFI_VOLUME_CORRUPTED), a well-formed volume of another file
// system is EFI_UNSUPPORTED, and otherwise the live files (data valid or marked for
// update; pad files left out) are taken in volume order, each with its sections as the
// walk found them, encapsulated ones right after their encapsulation, and the volumes
// its FIRMWARE_VOLUME_IMAGE sections hold taken the same way (a problem of one of those
// is a problem of this volume). *out is untouched unless EFI_SUCCESS.
EFI_STATUS LoadFromWalk(const FvWalk &walk, FirmwareVolume *out);
// The policy alone: what LoadFromWalk answers, without taking the files.
EFI_STATUS LoaderStatus(const FvWalk &walk);

// Walks the volume at data[0] (the input may go on past FvLength) and applies the policy.
EFI_STATUS ParseFirmwareVolume(const uint8_t *data, size_t size, FirmwareVolume *out);

// ---- EFI_FIRMWARE_VOLUME2_PROTOCOL ----

// The protocol over one parsed volume, served through a ProtocolRecord. Pool buffers
// handed out come from the given boot services, which must outlive this object.
class FirmwareVolumeService {
 public:
  FirmwareVolumeService(FirmwareVolume volume, EFI_BOOT_SERVICES *bootServices, EFI_HANDLE parentHandle = nullptr);
  ~FirmwareVolumeService();
  FirmwareVolumeService(const FirmwareVolumeService &) = delete;
  FirmwareVolumeService &operator=(const FirmwareVolumeService &) = delete;

  EFI_FIRMWARE_VOLUME2_PROTOCOL *Protocol() { return &record_.protocol; }
  const FirmwareVolume &Volume() const { return volume_; }

  // The object behind a protocol pointer, or null when the pointer is not a live
  // instance of ours (a driver may hand back any pointer; it is looked up, never
  // dereferenced on trust).
  static FirmwareVolumeService *FromProtocol(const EFI_FIRMWARE_VOLUME2_PROTOCOL *protocol);

 private:
  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *FvAttributes);
  static EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *FvAttributes);
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, VOID **Buffer,
                                    UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                    EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus);
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                       EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                       UINTN *BufferSize, UINT32 *AuthenticationStatus);
  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                     EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData);
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                                       EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType,
                                   UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType,
                                   UINTN BufferSize, const VOID *Buffer);

  EFI_STATUS CopyOut(const std::vector<uint8_t> &bytes, VOID **Buffer, UINTN *BufferSize) const;

  ProtocolRecord<EFI_FIRMWARE_VOLUME2_PROTOCOL, FirmwareVolumeService> record_;
  EFI_BOOT_SERVICES *bootServices_;
  FirmwareVolume volume_;
};

}  // namespace vesk::host
