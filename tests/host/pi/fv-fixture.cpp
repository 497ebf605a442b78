/*
 * Assembles a small in-memory volume with driver, freeform and raw files, passing the options to
 * the builder before any file is added and returning the built bytes.
 */
#include "fv-fixture.h"

#include "host/pi/firmware-volume.h"

namespace vesk::test {

namespace {
// Stops at the terminating NUL and leaves it out, so "MZ-image" becomes 8 bytes.
std::vector<uint8_t> Bytes(const char *s) { return std::vector<uint8_t>(s, s + __builtin_strlen(s)); }
}  // namespace

std::vector<uint8_t> BuildSampleVolume(const SampleVolumeOptions &options) {
  host::FirmwareVolumeBuilder b(0, options.blockSize);
  if (options.named) b.SetVolumeName(kVolumeName);
  b.SetDataChecksums(options.dataChecksums);
  // An array rather than a pointer, so sizeof counts the terminator: four char16_t units, 8 bytes.
  const char16_t ui[] = u"Pcd";
  b.AddFile(kDriverFile, EFI_FV_FILETYPE_DRIVER,
            {{EFI_SECTION_PE32, Bytes("MZ-image")},
             {EFI_SECTION_USER_INTERFACE, std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(ui),
                                                               reinterpret_cast<const uint8_t *>(ui) + sizeof ui)},
             {EFI_SECTION_RAW, {1, 2, 3, 4, 5}},
             {EFI_SECTION_RAW, {}},
             {EFI_SECTION_RAW, {0x42}}});
  b.AddFile(kFreeformFile, EFI_FV_FILETYPE_FREEFORM,
            {{EFI_SECTION_RAW, {0x11}}, {EFI_SECTION_RAW, {0x22, 0x22}}, {EFI_SECTION_RAW, {0x33, 0x33, 0x33}}});
  b.AddRawFile(kRawFile, EFI_FV_FILETYPE_RAW, Bytes("raw file data"));
  std::vector<uint8_t> out;
  b.Build(&out);
  return out;
}

}  // namespace vesk::test
