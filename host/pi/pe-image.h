// PE32+ image mapper: turns the bytes of an EFI image file into executable memory laid
// out as the image expects, relocated to wherever the memory landed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "uefi/base.h"
#include "uefi/status.h"

namespace vesk::host {

// A mapped image. Owns its memory (page-aligned; each page carries the permissions of
// its section: code read and execute, read-only data read, data read and write, headers
// read; a write to a read-only page faults and is reported as a platform fault);
// the memory is unmapped when the object is destroyed, so no pointer into the image
// (entry point, protocol records it installed) may outlive it.
struct MappedImage {
  void *base = nullptr;
  uint64_t size = 0;           // SizeOfImage: bytes from base that belong to the image
  uint64_t entryRva = 0;       // entry point, relative to base
  uint16_t subsystem = 0;      // EFI_IMAGE_SUBSYSTEM_*
  uint64_t preferredBase = 0;  // ImageBase from the headers (the delta applied is base - this)

  MappedImage() = default;
  ~MappedImage();
  MappedImage(MappedImage &&other) noexcept;
  MappedImage &operator=(MappedImage &&other) noexcept;
  MappedImage(const MappedImage &) = delete;
  MappedImage &operator=(const MappedImage &) = delete;

  // Bytes actually mapped (SizeOfImage rounded up to whole pages).
  uint64_t MappedLength() const { return mappedLength_; }

 private:
  friend EFI_STATUS MapPeImage(const uint8_t *, size_t, std::unique_ptr<MappedImage> *, std::string *);
  void Release();
  uint64_t mappedLength_ = 0;
};

// Largest SizeOfImage the mapper accepts. Boot-service drivers are a few hundred KiB;
// anything near this is a corrupt header, not an image.
inline constexpr uint64_t kMaxMappedImageSize = 64ULL << 20;

// Validates headers (DOS + PE signature, PE32+ magic, AMD64 machine, SizeOfImage and
// SizeOfHeaders, every section's raw data inside the file and its virtual range inside
// SizeOfImage, sections ascending and disjoint, entry point inside a section,
// relocation directory and every block inside the image with sane sizes, only
// ABSOLUTE/DIR64 entries, every fixup target inside the image), maps headers and
// sections, zero-fills the rest, applies DIR64 relocations for the delta between
// ImageBase and the actual base, then gives each page its section's permissions.
//
// Returns EFI_SUCCESS and the image in *out; EFI_LOAD_ERROR for a malformed file;
// EFI_UNSUPPORTED for a well-formed image that is not PE32+/AMD64/EFI, that carries
// no relocations and so cannot be moved, or that would have a page both writable and
// executable; EFI_OUT_OF_RESOURCES when memory cannot be
// had; EFI_INVALID_PARAMETER for a null out. On failure nothing stays mapped and *out
// is left untouched. With EFI_UNSUPPORTED, `why` (when given) says what the image is
// that this platform does not run ("section '.text' is both writable and executable").
EFI_STATUS MapPeImage(const uint8_t *data, size_t size, std::unique_ptr<MappedImage> *out, std::string *why = nullptr);

}  // namespace vesk::host
