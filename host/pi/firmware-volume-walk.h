// The one walk of a firmware volume. It records every fact a reader needs (header,
// block map, extension header, each file and its sections, encapsulations opened, free
// space, bytes it could not parse) and every problem it met, and never refuses: the
// loader (ParseFirmwareVolume) is a policy over it that refuses a volume with any
// problem, and `vesk fv list` / `vesk fv extract` print and copy what it found. So the
// loader and the inspector cannot disagree about a volume.
//
// Offsets are from the start of the volume. Sections inside a decoded (decompressed)
// stream have offsets into that stream; FvWalk::streams holds each stream's bytes. A
// FIRMWARE_VOLUME_IMAGE section's body is walked as a volume of its own (the same walk,
// within the same limits), kept in the section: its offsets are from its own start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "uefi/pi-firmware-volume.h"

namespace vesk::host {

// Decoding is outside input: every declared size is checked against these before any
// memory is taken, and encapsulations nest only so deep.
struct FvWalkLimits {
  uint64_t maxStreamSize = uint64_t{64} << 20;     // one decoded stream
  uint64_t maxDecodedTotal = uint64_t{256} << 20;  // all decoded streams of one walk, nested volumes' included
  unsigned maxDepth = 8;                           // encapsulations and volumes inside each other
};

struct FvWalk;

enum class FvEncapsulation : uint8_t {
  kNone,          // a leaf section
  kStored,        // its sections lie in it as they are (no compression, CRC32, a GUID that needs no processing)
  kDecoded,       // its sections were decoded into a stream of their own
  kNotDecodable,  // a compression or GUID nobody here decodes: listed, not entered
};

struct FvWalkSection {
  uint32_t stream = 0;      // 0: the volume; else FvWalk::streams[stream], a decoded stream
  uint64_t offset = 0;      // in that stream
  uint32_t headerSize = 0;  // 4, or 8 with an extended size
  uint64_t size = 0;        // header included
  EFI_SECTION_TYPE type = 0;
  unsigned depth = 0;  // 0: directly in the file; n: inside n encapsulations
  std::string text;    // USER_INTERFACE and VERSION sections: their text

  // Encapsulation sections (COMPRESSION, GUID_DEFINED).
  FvEncapsulation encapsulation = FvEncapsulation::kNone;
  uint64_t dataOffset = 0;  // from the section's start to its encapsulated data
  EFI_GUID guid{};          // GUID_DEFINED: the section definition GUID
  uint16_t guidAttributes = 0;
  uint8_t compressionType = 0;  // COMPRESSION
  uint64_t declaredSize = 0;    // the decoded size the section declares (COMPRESSION, LZMA)
  uint32_t childStream = 0;     // kDecoded: the stream its sections lie in
  bool crcChecked = false;      // CRC32 sections: the sum was checked ...
  bool crcValid = false;        // ... and held
  uint32_t crcStored = 0, crcComputed = 0;
  std::string note;  // why a section is not decoded, or what was found inside

  // FIRMWARE_VOLUME_IMAGE sections: the volume the body holds, walked as far as it goes
  // (null when nested too deep to be opened). Its offsets count from the body's start.
  std::shared_ptr<const FvWalk> volume;
};

struct FvWalkFile {
  uint64_t offset = 0;
  uint32_t headerSize = 0;  // 24, or 32 for a large file
  uint64_t size = 0;        // header included
  EFI_GUID name{};
  EFI_FV_FILETYPE type = 0;
  EFI_FFS_FILE_ATTRIBUTES attributes = 0;
  uint8_t state = 0;  // highest state bit set, erase polarity undone
  bool live = false;  // DATA_VALID or MARKED_FOR_UPDATE: a file the loader offers
  uint8_t headerChecksum = 0, headerChecksumExpected = 0;
  bool headerChecksumValid = false;
  bool dataChecksummed = false;  // FFS_ATTRIB_CHECKSUM: a real data checksum, else the fixed 0xAA
  uint8_t dataChecksum = 0, dataChecksumExpected = 0;
  bool dataChecksumValid = false;
  bool holdsExtensionHeader = false;  // a pad file whose data is the volume's extension header
  // What is wrong with its sections (a section that does not fit, data that does not
  // decode): problems of the volume when the file is live, else only facts.
  std::vector<std::string> sectionProblems;
  // The problems of the volumes its FIRMWARE_VOLUME_IMAGE sections hold, each saying
  // which section: problems of this volume too when the file is live.
  std::vector<std::string> volumeProblems;
  std::vector<FvWalkSection> sections;  // in order, an encapsulation's sections right after it
  std::string uiName;                   // the first USER_INTERFACE section's text
};

struct FvProblem {
  uint64_t offset = 0;  // in the volume, where it was found
  std::string text;
};

struct FvWalk {
  // The header could be read (signature, revision, lengths inside the input): the rest
  // of the facts are filled in only then.
  bool headerReadable = false;
  EFI_GUID fileSystem{};
  bool fileSystemKnown = false;  // FFS2 or FFS3; the files of another are not walked
  bool ffs3 = false;
  uint64_t length = 0;  // FvLength
  uint16_t headerLength = 0;
  uint32_t attributes = 0;
  uint8_t erased = 0xFF;  // the erase polarity's byte
  uint16_t checksum = 0, checksumExpected = 0;
  bool headerChecksumValid = false;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> blockMap;  // entries before the terminator
  uint32_t blockSize = 0;                        // the first entry's
  uint64_t blockCount = 0;
  uint64_t extensionHeaderOffset = 0;  // 0: none
  uint32_t extensionHeaderSize = 0;
  bool named = false;
  EFI_GUID name{};

  std::vector<FvWalkFile> files;
  uint64_t freeOffset = 0;  // the erased space after the last file
  uint64_t freeSize = 0;
  bool freeSpaceErased = true;  // every byte of it holds the erase value
  // Bytes after a file the walk could not trust (a broken size, a header still under
  // construction): not free space, just not parsed.
  uint64_t unparsedOffset = 0;
  uint64_t unparsedSize = 0;
  std::string endReason;  // why the file list ends where it does, when that is not free space

  std::vector<FvProblem> problems;  // empty: the loader accepts the volume
  uint64_t trailing = 0;            // input bytes after FvLength

  // [0]: the volume's bytes; then one per decoded encapsulation.
  std::vector<std::vector<uint8_t>> streams;

  // A section's body (header excluded) and a file's data (header excluded).
  std::span<const uint8_t> Body(const FvWalkSection &section) const;
  std::span<const uint8_t> Data(const FvWalkFile &file) const;
};

// Walks the volume that starts at data[0]; size is what the input holds from there (it
// may go on past FvLength). Never reads outside [data, data + size).
// imageOffset: where the volume lies in its image; offsets named in problem texts count
// from the image's start (the struct offsets stay volume-relative).
FvWalk WalkFirmwareVolume(const uint8_t *data, size_t size, const FvWalkLimits &limits = {}, uint64_t imageOffset = 0);

// A flash image: volumes at 8-byte-aligned offsets, and what lies between them.
struct FlashRegion {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool erased = false;  // every byte 0xFF (or every byte 0x00)
};
struct FlashVolume {
  uint64_t offset = 0;  // in the image
  FvWalk walk;
};
struct FlashImage {
  uint64_t size = 0;
  std::vector<FlashVolume> volumes;  // in image order
  std::vector<FlashRegion> gaps;     // everything that is not a volume, in image order
};

// Finds every volume of an image: a "_FVH" signature at an 8-byte-aligned offset. A
// volume whose length can be trusted is skipped whole (volumes inside it are its
// sections' business); after one that cannot, the search goes on 8 bytes later. The
// volumes share the limits: the decoded total counts every volume of the image.
FlashImage ScanFlashImage(const uint8_t *data, size_t size, const FvWalkLimits &limits = {});

// UCS-2 text up to its terminator: printable ASCII as it is, anything else as '?'.
std::string Ucs2Text(const uint8_t *p, uint64_t size);

}  // namespace vesk::host
