/*
 * Checks the option ROM reader on ROMs built in memory and on one installed with a system package.
 * RomImage writes a single image and TwoImageRom joins a legacy one with an EFI one; ReadOptionRom
 * then has to list both, and OptionRomEfiImage has to hand out the driver's file, which must map
 * as a PE image. The damaged ROMs start from the same two-image ROM, so each case differs from a
 * good one by a single change.
 */
#include "host/pi/option-rom.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/pi/pe-image.h"
#include "pe-fixture.h"
#include "tests/doubles/test-files.h"
#include "uefi/pe-image.h"

namespace vesk::host {
namespace {

using namespace option_rom;
using test::Put16;
using test::Put32;

constexpr size_t kPcir = 0x1C;
// Has to stay past the end of the PCI data structure at 0x1C, because RomImage copies the file
// last and would overwrite it.
constexpr size_t kEfiFile = 0x38;

// One image of a ROM: the 0xAA55 header, its PCI data structure at 0x1C, and for an EFI
// image the EFI header fields and `file` at 0x38.
std::vector<uint8_t> RomImage(uint8_t codeType, bool last, const std::vector<uint8_t> &file = {}) {
  size_t used = codeType == kOptionRomCodeTypeEfi ? kEfiFile + file.size() : kPcir + kPcirMinimumSize;
  // Rounds up to whole units, since both length fields count units. With 512-byte units, the
  // 0x600-byte synthetic PE needs 56 + 1536 = 1592 bytes, so it gets 4 units, or 2048 bytes.
  size_t units = (used + kOptionRomImageUnit - 1) / kOptionRomImageUnit;
  std::vector<uint8_t> image(units * kOptionRomImageUnit, 0);
  Put16(image, kSignature, kOptionRomSignature);
  Put16(image, kPcirOffset, kPcir);
  Put32(image, kPcir + kPcirSignature, kPciDataSignature);
  Put16(image, kPcir + kPcirVendorId, 0x8086);
  Put16(image, kPcir + kPcirDeviceId, 0x100E);
  Put16(image, kPcir + kPcirLength, kPcirMinimumSize);
  // The class code is three bytes, lowest first, so setting the third makes it read as 0x020000.
  image[kPcir + kPcirClassCode + 2] = 0x02;  // network controller
  Put16(image, kPcir + kPcirImageLength, static_cast<uint16_t>(units));
  image[kPcir + kPcirCodeType] = codeType;
  image[kPcir + kPcirIndicator] = last ? kOptionRomLastImage : 0;
  if (codeType == kOptionRomCodeTypeEfi) {
    // The EFI header has a length of its own, and the file must fit within it; a damage case below
    // raises only this field.
    Put16(image, kInitializationSize, static_cast<uint16_t>(units));
    Put32(image, kEfiSignature, kEfiRomSignature);
    Put16(image, kEfiSubsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
    Put16(image, kEfiMachineType, EFI_IMAGE_MACHINE_X64);
    Put16(image, kCompressionType, kEfiRomUncompressed);
    Put16(image, kEfiImageHeaderOffset, kEfiFile);
    std::copy(file.begin(), file.end(), image.begin() + kEfiFile);
  }
  return image;
}

// A card's ROM as network cards ship it: a legacy x86 image, then the EFI driver.
std::vector<uint8_t> TwoImageRom(const std::vector<uint8_t> &file) {
  // Without the last-image flag the reader goes on to the next image. This one fits in a single
  // unit, so the EFI image starts at kOptionRomImageUnit, which the tests rely on.
  std::vector<uint8_t> rom = RomImage(kOptionRomCodeTypeX86, false);
  std::vector<uint8_t> efi = RomImage(kOptionRomCodeTypeEfi, true, file);
  rom.insert(rom.end(), efi.begin(), efi.end());
  return rom;
}

TEST(OptionRom, TheEfiDriverAfterALegacyImageComesOutWholeAndLoads) {
  const std::vector<uint8_t> pe = test::BuildSyntheticPe();
  std::vector<uint8_t> rom = TwoImageRom(pe);
  // The count of two below holds only if these bytes are neither taken for a third image nor
  // refused as a broken one.
  rom.resize(rom.size() + 4096, 0xFF);  // an erased flash part after the last image

  auto images = ReadOptionRom(rom.data(), rom.size());
  ASSERT_TRUE(images) << images.Error().message;
  ASSERT_EQ(images->size(), 2u);
  EXPECT_FALSE((*images)[0].efi);
  EXPECT_EQ((*images)[0].size, kOptionRomImageUnit);
  EXPECT_EQ((*images)[1].offset, kOptionRomImageUnit);
  EXPECT_TRUE((*images)[1].efi);
  EXPECT_TRUE((*images)[1].last);
  EXPECT_EQ((*images)[1].vendorId, 0x8086);
  EXPECT_EQ((*images)[1].classCode, 0x020000u);
  EXPECT_EQ((*images)[1].subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);

  auto file = OptionRomEfiImage(rom.data(), rom.size(), EFI_IMAGE_MACHINE_X64);
  ASSERT_TRUE(file) << file.Error().message;
  // The file may come with the padding of its last unit, so only its beginning is compared: 1536
  // bytes of PE in the 2048 - 56 = 1992 that the image has room for.
  ASSERT_GE(file->size(), pe.size());
  EXPECT_TRUE(std::equal(pe.begin(), pe.end(), file->begin()));
  std::unique_ptr<MappedImage> mapped;
  EXPECT_EQ(MapPeImage(file->data(), file->size(), &mapped), EFI_SUCCESS);
}

// Each case damages the two-image ROM; the reader refuses it (or finds no driver) with
// the reason, and never reads past the bytes it was given.
TEST(OptionRom, DamagedOrForeignRomsAreRefusedWithTheReason) {
  const std::vector<uint8_t> pe = test::BuildSyntheticPe();
  const size_t second = kOptionRomImageUnit;
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    EFI_STATUS status;
    const char *reason;
  };
  // A broken structure gives EFI_VOLUME_CORRUPTED, while a readable ROM without a usable driver
  // gives EFI_NOT_FOUND. Offsets from `second` damage the EFI image, the others the legacy one. A
  // length of 0x100 units means 131072 bytes, far more than the ROM's 2560. In the "legacy only"
  // case the remaining image lacks the last-image flag, yet the data ending there does not count
  // as corruption.
  const Case cases[] = {
      {"no signature", [](auto &r) { r[0] = 0; }, EFI_VOLUME_CORRUPTED, "no option ROM image"},
      {"PCIR past the end", [](auto &r) { Put16(r, kPcirOffset, 0xFFF0); }, EFI_VOLUME_CORRUPTED, "outside it"},
      {"PCIR inside the header", [](auto &r) { Put16(r, kPcirOffset, 4); }, EFI_VOLUME_CORRUPTED, "outside it"},
      {"PCIR signature", [](auto &r) { r[kPcir] = 'X'; }, EFI_VOLUME_CORRUPTED, "no PCIR signature"},
      {"zero image length", [](auto &r) { Put16(r, kPcir + kPcirImageLength, 0); }, EFI_VOLUME_CORRUPTED,
       "length of 0x0"},
      {"length past the end", [](auto &r) { Put16(r, second + kPcir + kPcirImageLength, 0x100); }, EFI_VOLUME_CORRUPTED,
       "bytes left"},
      {"EFI file past its image", [](auto &r) { Put16(r, second + kInitializationSize, 0x100); }, EFI_VOLUME_CORRUPTED,
       "outside its"},
      {"EFI file offset inside the header", [](auto &r) { Put16(r, second + kEfiImageHeaderOffset, 2); },
       EFI_VOLUME_CORRUPTED, "outside its"},
      {"compressed", [](auto &r) { Put16(r, second + kCompressionType, 1); }, EFI_NOT_FOUND,
       "only an x86 image, a compressed EFI image"},
      {"another machine", [](auto &r) { Put16(r, second + kEfiMachineType, 0xAA64); }, EFI_NOT_FOUND,
       "an EFI image for machine 0xaa64"},
      {"legacy only", [](auto &r) { r.resize(kOptionRomImageUnit); }, EFI_NOT_FOUND, "(only an x86 image)"},
      {"shorter than a header", [](auto &r) { r.resize(8); }, EFI_VOLUME_CORRUPTED, "no option ROM image"},
      {"empty", [](auto &r) { r.clear(); }, EFI_VOLUME_CORRUPTED, "no option ROM image"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> rom = TwoImageRom(pe);
    // Shrinking a vector keeps its old allocation, so a read past the new end would go unnoticed
    // in `rom` itself; hence the copy below.
    c.damage(rom);
    // Exactly the damaged bytes, so that a read past them shows under the sanitizer.
    std::vector<uint8_t> exact(rom.begin(), rom.end());
    auto file = OptionRomEfiImage(exact.data(), exact.size(), EFI_IMAGE_MACHINE_X64);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.Error().status, c.status);
    EXPECT_NE(file.Error().message.find(c.reason), std::string::npos) << file.Error().message;
  }
}

// RomImage and the reader share their field offsets, so a wrong one could cancel out in the tests
// above; a ROM built elsewhere would expose it.
TEST(OptionRom, TheInstalledE1000RomHoldsALegacyImageThenTheX64Driver) {
  const std::string path = "/usr/lib/ipxe/qemu/efi-e1000.rom";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not installed (Debian package ipxe-qemu)";
  std::vector<uint8_t> rom = test::ReadTestFile(path);
  auto images = ReadOptionRom(rom.data(), rom.size());
  ASSERT_TRUE(images) << images.Error().message;
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].codeType, kOptionRomCodeTypeX86);
  EXPECT_EQ((*images)[1].codeType, kOptionRomCodeTypeEfi);
  EXPECT_TRUE((*images)[1].last);
  EXPECT_EQ((*images)[1].vendorId, 0x8086);  // Intel
  EXPECT_EQ((*images)[1].deviceId, 0x100E);  // 82540EM, the card qemu's e1000 models
  EXPECT_EQ((*images)[1].machine, EFI_IMAGE_MACHINE_X64);
  EXPECT_EQ((*images)[1].compression, kEfiRomUncompressed);
  auto file = OptionRomEfiImage(rom.data(), rom.size(), EFI_IMAGE_MACHINE_X64);
  ASSERT_TRUE(file) << file.Error().message;
  std::unique_ptr<MappedImage> mapped;
  ASSERT_EQ(MapPeImage(file->data(), file->size(), &mapped), EFI_SUCCESS);
  EXPECT_EQ(mapped->subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
}

}  // namespace
}  // namespace vesk::host
