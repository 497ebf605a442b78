// PCI option ROMs: the expansion ROM of an add-in card, one or more images back to back,
// each a 0xAA55 header with a PCI data structure ("PCIR") that gives the image's length
// and code type. An EFI image (code type 3) carries an EFI header after the signature:
// its PE32+ file's subsystem, machine and compression, and where the file starts.
// This is how network cards ship the UEFI drivers firmware starts for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/helpers/result.h"

namespace vesk::host {

inline constexpr uint16_t kOptionRomSignature = 0xAA55;
inline constexpr uint32_t kPciDataSignature = 0x52494350;  // "PCIR"
inline constexpr uint32_t kEfiRomSignature = 0x0EF1;
inline constexpr uint16_t kOptionRomImageUnit = 512;
inline constexpr uint8_t kOptionRomCodeTypeX86 = 0;
inline constexpr uint8_t kOptionRomCodeTypeEfi = 3;
inline constexpr uint8_t kOptionRomLastImage = 0x80;  // PCIR indicator bit
inline constexpr uint16_t kEfiRomUncompressed = 0;

// Header offsets of one image (the PCI expansion ROM header, with the EFI fields that
// image type 3 puts in its reserved bytes) and of the PCI data structure.
namespace option_rom {
inline constexpr size_t kSignature = 0x00;
inline constexpr size_t kInitializationSize = 0x02;  // EFI: image size in 512-byte units
inline constexpr size_t kEfiSignature = 0x04;
inline constexpr size_t kEfiSubsystem = 0x08;
inline constexpr size_t kEfiMachineType = 0x0A;
inline constexpr size_t kCompressionType = 0x0C;
inline constexpr size_t kEfiImageHeaderOffset = 0x16;
inline constexpr size_t kPcirOffset = 0x18;
inline constexpr size_t kHeaderSize = 0x1A;

inline constexpr size_t kPcirSignature = 0x00;
inline constexpr size_t kPcirVendorId = 0x04;
inline constexpr size_t kPcirDeviceId = 0x06;
inline constexpr size_t kPcirLength = 0x0A;
inline constexpr size_t kPcirClassCode = 0x0D;
inline constexpr size_t kPcirImageLength = 0x10;
inline constexpr size_t kPcirCodeType = 0x14;
inline constexpr size_t kPcirIndicator = 0x15;
inline constexpr size_t kPcirMinimumSize = 0x18;
}  // namespace option_rom

struct OptionRomImage {
  size_t offset = 0;  // of the image in the ROM
  size_t size = 0;    // the PCIR's image length, in bytes
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint32_t classCode = 0;  // base class, subclass, interface: 0x020000 for an Ethernet controller
  uint8_t codeType = 0;
  bool last = false;
  // Code type 3 with the EFI signature:
  bool efi = false;
  uint16_t subsystem = 0;
  uint16_t machine = 0;
  uint16_t compression = 0;
  size_t efiOffset = 0;  // the PE32+ file, relative to the ROM's start
  size_t efiSize = 0;    // up to the image's initialisation size
};

// The images of `rom`, in order, up to the one marked last (or the end of the bytes,
// which may be padded). Refused with the reason: no 0xAA55 image at the start, a PCI data
// structure outside its image or without its signature, an image length of zero or past
// the end, an EFI header pointing outside its image. Bytes after the last image are not
// read.
Result<std::vector<OptionRomImage>> ReadOptionRom(const uint8_t *rom, size_t size);

// The PE32+ file of the ROM's first uncompressed EFI image for `machine` (an
// EFI_IMAGE_MACHINE_* value), ready for LoadImage. EFI_NOT_FOUND when there is none,
// with what the ROM holds instead (an x86 image only, a compressed one, another machine).
Result<std::vector<uint8_t>> OptionRomEfiImage(const uint8_t *rom, size_t size, uint16_t machine);

// True when `bytes` start like an option ROM (0xAA55), not like a PE file ("MZ").
bool LooksLikeOptionRom(const uint8_t *bytes, size_t size);

}  // namespace vesk::host
