// Sample firmware volumes for the volume tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <vector>

#include "host/pi/firmware-volume.h"
#include "uefi/base.h"
#include "uefi/hand-off.h"

namespace vesk::test {

// Files of the sample volume.
inline constexpr EFI_GUID kDriverFile = PCD_DRIVER_FILE_GUID;
inline constexpr EFI_GUID kFreeformFile = {
    0x1F2E3D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF1}};
inline constexpr EFI_GUID kRawFile = {0x01234567, 0x89AB, 0x4CDE, {0xBF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD}};
inline constexpr EFI_GUID kVolumeName = {0xA5A5A5A5, 0x0101, 0x4202, {0x83, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}};

// The sample volume holds, in this order:
//   kDriverFile (DRIVER): PE32 "MZ-image", USER_INTERFACE u"Pcd", RAW {1,2,3,4,5}, RAW {} , RAW {0x42}
//   kFreeformFile (FREEFORM): RAW of 1, 2 and 3 bytes (0x11, 0x2222, 0x333333), exercising section alignment
//   kRawFile (RAW): the bytes "raw file data" (no sections)
struct SampleVolumeOptions {
  bool named = false;
  bool dataChecksums = false;
  uint32_t blockSize = 4096;
};
std::vector<uint8_t> BuildSampleVolume(const SampleVolumeOptions &options = {});

// Encapsulation sections, built by hand so that tests can get them wrong.
// A COMPRESSION section: UncompressedLength `declared`, CompressionType `type`, then
// `stored` as it is.
host::FvSection CompressionSection(uint8_t type, uint32_t declared, const std::vector<uint8_t> &stored);
// The same with `sections` laid out and stored uncompressed (declared size correct).
host::FvSection UncompressedSection(const std::vector<host::FvSection> &sections);
// A GUID_DEFINED section: the GUID, DataOffset right after `extra` (the header's own
// fields, such as a CRC32), the attributes, then `data`.
host::FvSection GuidSection(const EFI_GUID &guid, uint16_t attributes, const std::vector<uint8_t> &data,
                            const std::vector<uint8_t> &extra = {});
// Sections laid out as a file's data holds them.
std::vector<uint8_t> Laid(const std::vector<host::FvSection> &sections);
// A volume of one DRIVER file (kDriverFile) holding these sections.
std::vector<uint8_t> VolumeOfOneFile(const std::vector<host::FvSection> &sections);
// A volume as vendors keep their DXE drivers: one FIRMWARE_VOLUME_IMAGE file whose LZMA
// section holds the named sample volume (blocks of 256 bytes) in a FIRMWARE_VOLUME_IMAGE
// section.
std::vector<uint8_t> BuildNestedVolume();

}  // namespace vesk::test
