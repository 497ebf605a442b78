/*
 * Packs DXE drivers into the bytes of a named FFS2 firmware volume, and turns GUID text into its
 * binary form. Each entry becomes one driver file, placed in the order given and after the
 * optional a priori file. Size problems surface at the final Build call, not while files are
 * added.
 */
#include "host/pi/dxe-volume.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/core/names.h"
#include "host/pi/firmware-volume.h"
#include "uefi/pi-dependency.h"

namespace vesk::host {

namespace {

// Widens each byte to a little-endian 16-bit unit and appends a zero unit, so "Ab" becomes 41 00
// 62 00 00 00.
std::vector<uint8_t> Ucs2Z(const std::string &text) {
  std::vector<uint8_t> out;
  for (unsigned char c : text) {
    out.push_back(c);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace

bool BuildDxeVolume(const std::vector<DxeVolumeEntry> &entries, std::vector<uint8_t> *out,
                    std::string *error, const std::vector<EFI_GUID> &apriori) {
  FirmwareVolumeBuilder builder;
  builder.SetVolumeName(kDxeVolumeName);
  if (!apriori.empty()) {
    std::vector<uint8_t> list(apriori.size() * sizeof(EFI_GUID));
    std::memcpy(list.data(), apriori.data(), list.size());
    builder.AddFile(EFI_APRIORI_GUID, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, std::move(list)}});
  }
  for (const auto &entry : entries) {
    std::vector<FvSection> sections;
    // An empty depex or raw body adds no section at all, instead of one with an empty body.
    if (!entry.depex.empty()) sections.push_back({EFI_SECTION_DXE_DEPEX, entry.depex});
    sections.push_back({EFI_SECTION_PE32, entry.image});
    if (!entry.raw.empty()) sections.push_back({EFI_SECTION_RAW, entry.raw});
    sections.push_back({EFI_SECTION_USER_INTERFACE, Ucs2Z(entry.uiName)});
    builder.AddFile(entry.fileName, EFI_FV_FILETYPE_DRIVER, std::move(sections));
  }
  EFI_STATUS status = builder.Build(out);
  if (status != EFI_SUCCESS) {
    *error = "cannot build the volume: " + StatusName(status);
    return false;
  }
  return true;
}

bool ParseGuidText(const std::string &text, EFI_GUID *guid) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    // Checking the digits first keeps stoul from throwing, or from accepting a sign or a 0x
    // prefix.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  auto hex = [&](size_t at, size_t digits) {
    return static_cast<uint32_t>(std::stoul(text.substr(at, digits), nullptr, 16));
  };
  guid->Data1 = hex(0, 8);
  guid->Data2 = static_cast<UINT16>(hex(9, 4));
  guid->Data3 = static_cast<UINT16>(hex(14, 4));
  // Data4 is filled byte by byte in text order, skipping the dash at 23.
  guid->Data4[0] = static_cast<UINT8>(hex(19, 2));
  guid->Data4[1] = static_cast<UINT8>(hex(21, 2));
  for (int i = 0; i < 6; ++i) guid->Data4[2 + i] = static_cast<UINT8>(hex(24 + 2 * i, 2));
  return true;
}

}  // namespace vesk::host
