// The checks BuildDxeVolume makes of the volumes its entries hold.
#include "host/dxe/dxe-volume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/pi/firmware-volume.h"
#include "uefi/pi-firmware-volume.h"

namespace vesk::host {
namespace {

// Nests small firmware volumes in one another in memory and checks which combinations of names
// BuildDxeVolume accepts. Volume makes both the inner volumes and the outer one. The test wraps
// each outer volume in a single entry, so a clash can only come from inside that entry or from the
// name of the volume being built. Each case carries the message expected of its refusal, or an
// empty text where the build must succeed.
constexpr EFI_GUID kOuterName = {0x5A1D0C3E, 0x2B4F, 0x4C6A, {0x9E, 0x01, 0x7D, 0x3C, 0x2B, 0x1A, 0x09, 0xF8}};
constexpr EFI_GUID kInnerName = {0x6B2E1D4F, 0x3C5A, 0x4D7B, {0xAF, 0x12, 0x8E, 0x4D, 0x3C, 0x2B, 0x1A, 0x09}};
constexpr EFI_GUID kFirstFile = {0x7C3F2E5A, 0x4D6B, 0x4E8C, {0xB0, 0x23, 0x9F, 0x5E, 0x4D, 0x3C, 0x2B, 0x1A}};
constexpr EFI_GUID kSecondFile = {0x8D4A3F6B, 0x5E7C, 0x4F9D, {0xC1, 0x34, 0xA0, 0x6F, 0x5E, 0x4D, 0x3C, 0x2B}};
constexpr EFI_GUID kEntryFile = {0x9E5B4A7C, 0x6F8D, 0x40AE, {0xD2, 0x45, 0xB1, 0x70, 0x6F, 0x5E, 0x4D, 0x3C}};

// A named volume holding one FIRMWARE_VOLUME_IMAGE file for each of `nested`.
std::vector<uint8_t> Volume(const EFI_GUID &name, const std::vector<std::vector<uint8_t>> &nested) {
  FirmwareVolumeBuilder builder;
  builder.SetVolumeName(name);
  const EFI_GUID files[] = {kFirstFile, kSecondFile};
  // The files need distinct names, and two are at hand, so `nested` may hold at most two volumes.
  for (size_t i = 0; i < nested.size(); ++i)
    builder.AddFile(files[i], EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, {{EFI_SECTION_FIRMWARE_VOLUME_IMAGE, nested[i]}});
  std::vector<uint8_t> bytes;
  EXPECT_EQ(builder.Build(&bytes), EFI_SUCCESS);
  return bytes;
}

TEST(DxeVolume, RefusesTwoVolumesOfOneNameInsideOneEntry) {
  // An empty volume is enough here, as only its name matters.
  const std::vector<uint8_t> inner = Volume(kInnerName, {});
  struct Case {
    const char *what;
    std::vector<uint8_t> volume;
    const char *reason;  // empty: built
  } cases[] = {
      {"distinct names", Volume(kOuterName, {inner}), ""},
      {"two inner volumes of one name", Volume(kOuterName, {inner, inner}), ", as another volume in it is"},
      {"an inner volume named as the one holding it", Volume(kInnerName, {inner}), ", as another volume in it is"},
      {"an inner volume named as the volume built", Volume(kOuterName, {Volume(kDxeVolumeName, {})}),
       ", the name of the volume being built"},
  };
  for (const Case &c : cases) {
    DxeVolumeEntry entry{kEntryFile, "outer", {}, c.volume, {}, {}, false};
    Result<std::vector<uint8_t>> built = BuildDxeVolume({entry});
    if (*c.reason == '\0') {
      EXPECT_TRUE(built.Ok()) << c.what << ": " << built.Error().message;
      continue;
    }
    // This stops the test on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(built.Ok()) << c.what;
    EXPECT_EQ(built.Status(), EFI_INVALID_PARAMETER) << c.what;
    // Only the end of the message is compared, so the words before it may change freely.
    EXPECT_NE(built.Error().message.find(c.reason), std::string::npos) << c.what << ": " << built.Error().message;
  }
}

}  // namespace
}  // namespace vesk::host
