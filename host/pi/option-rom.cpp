#include "host/pi/option-rom.h"

#include <cstdio>
#include <string>

#include "support/memory.h"

namespace vesk::host {

namespace {

using namespace option_rom;

std::string Hex(size_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%zx", value);
  return text;
}

}  // namespace

bool LooksLikeOptionRom(const uint8_t *bytes, size_t size) {
  return bytes != nullptr && size >= kHeaderSize && LoadLe16(bytes + kSignature) == kOptionRomSignature;
}

Result<std::vector<OptionRomImage>> ReadOptionRom(const uint8_t *rom, size_t size) {
  std::vector<OptionRomImage> images;
  size_t at = 0;
  while (at < size || images.empty()) {  // an empty ROM is refused like one without an image
    const size_t left = size - at;
    const uint8_t *image = rom + at;
    if (left < kHeaderSize || LoadLe16(image + kSignature) != kOptionRomSignature) {
      // Padding after an image not marked last ends the ROM; the first must be there.
      if (!images.empty()) break;
      return Fail(EFI_VOLUME_CORRUPTED, "no option ROM image (0xAA55) at offset " + Hex(at));
    }
    const size_t pcir = LoadLe16(image + kPcirOffset);
    if (pcir < kHeaderSize || pcir > left || left - pcir < kPcirMinimumSize)
      return Fail(EFI_VOLUME_CORRUPTED, "the image at " + Hex(at) + " has its PCI data structure outside it");
    const uint8_t *data = image + pcir;
    if (LoadLe32(data + kPcirSignature) != kPciDataSignature)
      return Fail(EFI_VOLUME_CORRUPTED, "the image at " + Hex(at) + " has no PCIR signature at " + Hex(at + pcir));
    OptionRomImage found;
    found.offset = at;
    found.size = size_t(LoadLe16(data + kPcirImageLength)) * kOptionRomImageUnit;
    found.vendorId = LoadLe16(data + kPcirVendorId);
    found.deviceId = LoadLe16(data + kPcirDeviceId);
    found.classCode = uint32_t(data[kPcirClassCode]) | uint32_t(data[kPcirClassCode + 1]) << 8 |
                      uint32_t(data[kPcirClassCode + 2]) << 16;
    found.codeType = data[kPcirCodeType];
    found.last = (data[kPcirIndicator] & kOptionRomLastImage) != 0;
    // A zero length would name the same image again for ever.
    if (found.size == 0 || found.size > left)
      return Fail(EFI_VOLUME_CORRUPTED, "the image at " + Hex(at) + " has a length of " + Hex(found.size) + ", with " +
                                            Hex(left) + " bytes left in the ROM");
    if (found.codeType == kOptionRomCodeTypeEfi && LoadLe32(image + kEfiSignature) == kEfiRomSignature) {
      found.efi = true;
      found.subsystem = LoadLe16(image + kEfiSubsystem);
      found.machine = LoadLe16(image + kEfiMachineType);
      found.compression = LoadLe16(image + kCompressionType);
      const size_t start = LoadLe16(image + kEfiImageHeaderOffset);
      const size_t end = size_t(LoadLe16(image + kInitializationSize)) * kOptionRomImageUnit;
      if (start < kHeaderSize || end > found.size || start >= end)
        return Fail(EFI_VOLUME_CORRUPTED, "the EFI image at " + Hex(at) + " places its file at " + Hex(start) + " to " +
                                              Hex(end) + ", outside its " + Hex(found.size) + " bytes");
      found.efiOffset = at + start;
      found.efiSize = end - start;
    }
    images.push_back(found);
    if (found.last) break;
    at += found.size;
  }
  return images;
}

Result<std::vector<uint8_t>> OptionRomEfiImage(const uint8_t *rom, size_t size, uint16_t machine) {
  Result<std::vector<OptionRomImage>> images = ReadOptionRom(rom, size);
  if (!images) return images.Error();
  std::string seen;
  for (const OptionRomImage &image : *images) {
    std::string what;
    if (!image.efi) {
      what = image.codeType == kOptionRomCodeTypeX86 ? "an x86 image" : "an image of code type " + Hex(image.codeType);
    } else if (image.machine != machine) {
      what = "an EFI image for machine " + Hex(image.machine);
    } else if (image.compression != kEfiRomUncompressed) {
      what = "a compressed EFI image";
    } else {
      return std::vector<uint8_t>(rom + image.efiOffset, rom + image.efiOffset + image.efiSize);
    }
    seen += (seen.empty() ? "" : ", ") + what;
  }
  return Fail(EFI_NOT_FOUND,
              "the option ROM holds no uncompressed EFI image for machine " + Hex(machine) + " (only " + seen + ")");
}

}  // namespace vesk::host
