/*
 * Assembles firmware volumes and single sections as byte vectors, so that tests can parse them
 * straight from memory. Whole volumes go through the builder, while encapsulation sections are put
 * together field by field, so that their headers may contradict their contents. Laid turns
 * sections into bytes, which is how one layer gets stored inside the next.
 */
#include "fv-fixture.h"

#include "host/pi/firmware-volume.h"
#include "support/memory.h"

namespace vesk::test {

namespace {
// Stops at the first zero byte and leaves the terminator out, so "MZ-image" gives 8 bytes.
std::vector<uint8_t> Bytes(const char *s) { return std::vector<uint8_t>(s, s + __builtin_strlen(s)); }
}  // namespace

std::vector<uint8_t> BuildSampleVolume(const SampleVolumeOptions &options) {
  host::FirmwareVolumeBuilder b(0, options.blockSize);
  if (options.named) b.SetVolumeName(kVolumeName);
  b.SetDataChecksums(options.dataChecksums);
  // The sizeof below counts the terminating zero as well, so the section holds 4 units, or 8
  // bytes.
  const char16_t ui[] = u"Pcd";
  b.AddFile(kDriverFile, EFI_FV_FILETYPE_DRIVER,
            {{EFI_SECTION_PE32, Bytes("MZ-image")},
             {EFI_SECTION_USER_INTERFACE, std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(ui),
                                                               reinterpret_cast<const uint8_t *>(ui) + sizeof ui)},
             {EFI_SECTION_RAW, {1, 2, 3, 4, 5}},
             {EFI_SECTION_RAW, {}},
             {EFI_SECTION_RAW, {0x42}}});
  // With their 4-byte headers these sections take 5, 6 and 7 bytes, so 3 and then 2 bytes of
  // padding bring the next one to a 4-byte boundary.
  b.AddFile(kFreeformFile, EFI_FV_FILETYPE_FREEFORM,
            {{EFI_SECTION_RAW, {0x11}}, {EFI_SECTION_RAW, {0x22, 0x22}}, {EFI_SECTION_RAW, {0x33, 0x33, 0x33}}});
  b.AddRawFile(kRawFile, EFI_FV_FILETYPE_RAW, Bytes("raw file data"));
  std::vector<uint8_t> out;
  b.Build(&out);
  return out;
}

host::FvSection CompressionSection(uint8_t type, uint32_t declared, const std::vector<uint8_t> &stored) {
  host::FvSection s{EFI_SECTION_COMPRESSION, std::vector<uint8_t>(EFI_COMPRESSION_SECTION_BODY_SIZE)};
  // The length fills bytes 0 to 3 and the type byte 4; `declared` is not compared with the size of
  // `stored`.
  StoreLe32(s.data.data(), declared);
  s.data[4] = type;
  s.data.insert(s.data.end(), stored.begin(), stored.end());
  return s;
}

host::FvSection UncompressedSection(const std::vector<host::FvSection> &sections) {
  std::vector<uint8_t> stored = Laid(sections);
  return CompressionSection(EFI_NOT_COMPRESSED, uint32_t(stored.size()), stored);
}

host::FvSection GuidSection(const EFI_GUID &guid, uint16_t attributes, const std::vector<uint8_t> &data,
                            const std::vector<uint8_t> &extra) {
  EFI_GUID_DEFINED_SECTION_BODY body{};
  body.SectionDefinitionGuid = guid;
  // Counts from the start of the section, so it includes the common header that s.data leaves out:
  // 4 + 20 + 4 = 28 with a CRC32 as `extra`.
  body.DataOffset = uint16_t(sizeof(EFI_COMMON_SECTION_HEADER) + sizeof body + extra.size());
  body.Attributes = attributes;
  const auto *p = reinterpret_cast<const uint8_t *>(&body);
  host::FvSection s{EFI_SECTION_GUID_DEFINED, std::vector<uint8_t>(p, p + sizeof body)};
  s.data.insert(s.data.end(), extra.begin(), extra.end());
  s.data.insert(s.data.end(), data.begin(), data.end());
  return s;
}

std::vector<uint8_t> Laid(const std::vector<host::FvSection> &sections) {
  std::vector<uint8_t> out;
  host::LayOutSections(sections, &out);
  return out;
}

std::vector<uint8_t> VolumeOfOneFile(const std::vector<host::FvSection> &sections) {
  host::FirmwareVolumeBuilder b;
  b.AddFile(kDriverFile, EFI_FV_FILETYPE_DRIVER, sections);
  std::vector<uint8_t> out;
  b.Build(&out);
  return out;
}

std::vector<uint8_t> BuildNestedVolume() {
  constexpr EFI_GUID kVolumeFile = {0x7E57F00D, 0x1234, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}};
  host::FvSection lzma;
  host::LzmaSection({{EFI_SECTION_FIRMWARE_VOLUME_IMAGE, BuildSampleVolume({.named = true, .blockSize = 256})}}, &lzma);
  // Only the inner volume gets a name, which tells the two apart.
  host::FirmwareVolumeBuilder b(0, 256);
  b.AddFile(kVolumeFile, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, {lzma});
  std::vector<uint8_t> out;
  b.Build(&out);
  return out;
}

}  // namespace vesk::test
