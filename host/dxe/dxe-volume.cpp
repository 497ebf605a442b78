/*
 * Turns a list of driver and nested-volume entries into the bytes of one firmware volume, refusing
 * bad input with a message that names the entry at fault. Control runs in three stages: every
 * entry is checked, then the sections of each are assembled and handed to the builder, then the
 * finished bytes are parsed again before they are returned. An entry's volume, when not empty,
 * takes precedence over its image throughout. The size check predicts the layout that the assembly
 * stage produces, so the two must list the same sections in the same order.
 */
#include "host/dxe/dxe-volume.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "host/helpers/names.h"
#include "host/helpers/result.h"
#include "host/pi/firmware-volume.h"
#include "host/pi/pe-image.h"
#include "support/memory.h"
#include "uefi/pe-image.h"
#include "uefi/pi-dependency.h"

namespace vesk::host {

namespace {

// Widens each byte to a little-endian 16-bit unit with a zero high byte, then adds a two-byte
// terminator: "ab" gives 61 00 62 00 00 00. Bytes are not decoded, so a multi-byte UTF-8 character
// becomes one unit per byte.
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

namespace {

std::string EntryName(const DxeVolumeEntry &entry) {
  return GuidText(entry.fileName) + (entry.uiName.empty() ? "" : " (" + entry.uiName + ")");
}

std::string Bytes(uint64_t count) {
  std::string digits = std::to_string(count);
  // Works from the right so that earlier insertions don't shift later ones: 1234567 gets a comma
  // at 4, then at 1, giving 1,234,567. Stopping at three digits keeps a comma from leading the
  // number.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + " bytes";
}

// The sections of an entry's file as the volume lays them out, each named for a message.
std::vector<std::pair<const char *, uint64_t>> SectionSizes(const DxeVolumeEntry &entry) {
  // Mirrors the section order and the volume-or-image choice of BuildDxeVolume. A section added
  // there must be added here too, or the file total in CheckSizes comes out short.
  std::vector<std::pair<const char *, uint64_t>> sizes;
  if (!entry.depex.empty()) sizes.push_back({"DXE_DEPEX section (its dependency expression)", entry.depex.size()});
  if (!entry.volume.empty()) {
    sizes.push_back({"FIRMWARE_VOLUME_IMAGE section (its volume)", entry.volume.size()});
  } else {
    sizes.push_back({"PE32 section (its image)", entry.image.size()});
  }
  if (!entry.raw.empty()) sizes.push_back({"RAW section", entry.raw.size()});
  // Matches the output of Ucs2Z: two bytes per name byte plus the terminator, so an empty name
  // still takes 2 bytes.
  sizes.push_back({"USER_INTERFACE section (its name)", (entry.uiName.size() + 1) * 2});
  return sizes;
}

// A file whose sections the volume's 24-bit sizes cannot hold: the section, or the
// file, and the limit it passes.
Result<> CheckSizes(const DxeVolumeEntry &entry) {
  uint64_t fileData = 0;
  for (const auto &[what, size] : SectionSizes(entry)) {
    if (size > kMaxSectionData) {
      return Fail(EFI_BAD_BUFFER_SIZE, EntryName(entry) + ": its " + what + " is " + Bytes(size) + ", more than the " +
                                           Bytes(kMaxSectionData) + " a section can hold");
    }
    // Each section starts on a 4-byte boundary, so the running total is rounded up before the
    // header and data are added. With a 4-byte header, a 5-byte section ends at 9 and the next one
    // starts at 12. The last section gets no padding after it.
    fileData = (fileData + 3) / 4 * 4 + sizeof(EFI_COMMON_SECTION_HEADER) + size;
  }
  // Sections that each fit can still add up to more than a file holds. The sizes are those before
  // compression, even for an lzma entry.
  if (fileData > kMaxFileData) {
    return Fail(EFI_BAD_BUFFER_SIZE, EntryName(entry) + ": its sections come to " + Bytes(fileData) +
                                         ", more than the " + Bytes(kMaxFileData) + " a file can hold");
  }
  return {};
}

// The names of a walked volume and of every volume inside it, named or not.
void VolumeNames(const FvWalk &walk, std::vector<EFI_GUID> *names) {
  // A volume without a name adds nothing itself, but its files are still searched for deeper
  // volumes.
  if (walk.named) names->push_back(walk.name);
  for (const FvWalkFile &file : walk.files)
    for (const FvWalkSection &section : file.sections)
      if (section.volume) VolumeNames(*section.volume, names);
}

// What the platform would refuse when it reads the volume or loads a driver from it.
Result<> CheckEntries(const std::vector<DxeVolumeEntry> &entries, const EFI_GUID &volumeName) {
  // The names of the volumes so far: this one's, and every one the entries hold.
  auto less = [](const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) < 0; };
  // Seeded with the name of the volume being built, so a nested volume that repeats it fails to
  // insert just as a repeat between nested ones does. The set outlives the loop over entries,
  // which catches clashes across different files.
  std::set<EFI_GUID, decltype(less)> names({volumeName}, less);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Result<> sizes = CheckSizes(entries[i]); !sizes) return sizes;
    // Compares with earlier entries only, so each pair is tested once and the message blames the
    // later one.
    for (size_t j = 0; j < i; ++j) {
      if (GuidEquals(entries[i].fileName, entries[j].fileName)) {
        return Fail(EFI_INVALID_PARAMETER, EntryName(entries[i]) + ": the file name is already used by " +
                                               (entries[j].uiName.empty() ? "another file" : entries[j].uiName) +
                                               "; file names are unique in a volume");
      }
    }
    if (!entries[i].volume.empty()) {
      const FvWalk walk = WalkFirmwareVolume(entries[i].volume.data(), entries[i].volume.size());
      const EFI_STATUS verdict = LoaderStatus(walk);
      if (verdict != EFI_SUCCESS) {
        return Fail(EFI_INVALID_PARAMETER,
                    EntryName(entries[i]) + ": the volume it would hold is not one the platform reads (" +
                        (walk.problems.empty() ? "a file system other than FFS2 or FFS3" : walk.problems.front().text) +
                        ")");
      }
      // Extra bytes after the volume don't affect the verdict above, so they are tested
      // separately.
      if (walk.trailing != 0) {
        return Fail(EFI_INVALID_PARAMETER, EntryName(entries[i]) + ": the volume it would hold is followed by " +
                                               Bytes(walk.trailing) + " that are not part of it");
      }
      std::vector<EFI_GUID> held;
      VolumeNames(walk, &held);
      for (const EFI_GUID &name : held) {
        if (names.insert(name).second) continue;
        return Fail(EFI_INVALID_PARAMETER,
                    EntryName(entries[i]) + ": it would hold a volume named " + GuidText(name) +
                        (GuidEquals(name, volumeName) ? ", the name of the volume being built"
                                                      : ", as another volume in it is") +
                        "; the platform names each volume's device path after it, and two handles cannot share "
                        "one: build one of them with another --name");
      }
      // The remaining checks concern a PE image, which a volume entry doesn't use.
      continue;
    }
    std::unique_ptr<MappedImage> mapped;
    std::string why;
    // The mapping serves only as a trial load: it is released at the end of this iteration, and
    // the volume receives the original image bytes.
    EFI_STATUS status = MapPeImage(entries[i].image.data(), entries[i].image.size(), &mapped, &why);
    if (status == EFI_LOAD_ERROR) {
      return Fail(EFI_INVALID_PARAMETER, EntryName(entries[i]) + ": the image is not a well-formed PE32+ file");
    }
    if (status == EFI_UNSUPPORTED) {
      return Fail(EFI_INVALID_PARAMETER, EntryName(entries[i]) + ": the platform cannot run the image: " + why);
    }
    if (status != EFI_SUCCESS) {
      return Fail(EFI_INVALID_PARAMETER,
                  EntryName(entries[i]) + ": the image cannot be loaded (" + StatusName(status) + ")");
    }
    // Reads the mapped image, so it must stay below the status checks that return on failure.
    if (mapped->subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) {
      return Fail(EFI_INVALID_PARAMETER, EntryName(entries[i]) + ": the image is an EFI application, not a driver");
    }
    if (GuidEquals(entries[i].fileName, PCD_DRIVER_FILE_GUID) && entries[i].raw.empty()) {
      return Fail(EFI_INVALID_PARAMETER,
                  EntryName(entries[i]) +
                      ": the PCD driver reads its database from a RAW section of its own file, and it would have none "
                      "(it would fail with Not Found at boot); give its database (the dxe.bin of vesk pcd build)");
    }
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> BuildDxeVolume(const std::vector<DxeVolumeEntry> &entries,
                                            const std::vector<EFI_GUID> &apriori, const EFI_GUID &name) {
  if (Result<> checked = CheckEntries(entries, name); !checked) return checked.Error();
  FirmwareVolumeBuilder builder;
  builder.SetVolumeName(name);
  if (!apriori.empty()) {
    // The section is the GUIDs back to back with no count or terminator: two names make 32 bytes.
    std::vector<uint8_t> list(apriori.size() * sizeof(EFI_GUID));
    std::memcpy(list.data(), apriori.data(), list.size());
    builder.AddFile(EFI_APRIORI_GUID, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, std::move(list)}});
  }
  for (const auto &entry : entries) {
    std::vector<FvSection> sections;
    if (!entry.depex.empty()) sections.push_back({EFI_SECTION_DXE_DEPEX, entry.depex});
    if (!entry.volume.empty()) {
      sections.push_back({EFI_SECTION_FIRMWARE_VOLUME_IMAGE, entry.volume});
    } else {
      sections.push_back({EFI_SECTION_PE32, entry.image});
    }
    if (!entry.raw.empty()) sections.push_back({EFI_SECTION_RAW, entry.raw});
    sections.push_back({EFI_SECTION_USER_INTERFACE, Ucs2Z(entry.uiName)});
    // The sections are packed together, so the file then carries one outer section in place of the
    // list.
    if (entry.lzma) {
      FvSection packed;
      EFI_STATUS status = LzmaSection(sections, &packed);
      if (status != EFI_SUCCESS) {
        return Fail(status, EntryName(entry) + ": cannot compress its sections (" + StatusName(status) + ")");
      }
      sections = {std::move(packed)};
    }
    // The file type follows the same test that chose the section above; the two must agree.
    builder.AddFile(entry.fileName,
                    entry.volume.empty() ? EFI_FV_FILETYPE_DRIVER : EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                    std::move(sections));
  }
  std::vector<uint8_t> bytes;
  EFI_STATUS status = builder.Build(&bytes);
  if (status != EFI_SUCCESS) {
    return Fail(status, "cannot build the volume: " + StatusName(status));
  }
  // The reader has the last word: a volume it would refuse is never handed out.
  FirmwareVolume check;
  status = ParseFirmwareVolume(bytes.data(), bytes.size(), &check);
  if (status != EFI_SUCCESS) {
    // Reported as corruption whatever the parser returned, since the entries had already passed
    // their checks; the parser's own status is kept in the text.
    return Fail(EFI_VOLUME_CORRUPTED, "the volume built does not read back (" + StatusName(status) + ")");
  }
  return bytes;
}

}  // namespace vesk::host
