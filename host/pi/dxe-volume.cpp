#include "host/pi/dxe-volume.h"

#include <cstdio>
#include <string>

#include "host/core/names.h"
#include "host/pi/firmware-volume.h"

namespace vesk::host {

namespace {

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
                    std::string *error) {
  FirmwareVolumeBuilder builder;
  builder.SetVolumeName(kDxeVolumeName);
  for (const auto &entry : entries) {
    std::vector<FvSection> sections;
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

}  // namespace vesk::host
