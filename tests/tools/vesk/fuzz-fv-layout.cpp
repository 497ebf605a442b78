// Arbitrary bytes through the flash-image scan and the volume walk behind `vesk fv list`
// and its two printers: nothing may read outside the input or loop, everything reported
// lies inside what it describes (in the volumes nested in sections too), and the
// loader's verdict holds exactly when the facts the walk found say the volume is sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "host/pi/firmware-volume.h"
#include "tools/vesk/fv-layout.h"

namespace {

bool Less(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) < 0; }

// A volume `size` bytes from its start are there for: one of the image, or one a
// FIRMWARE_VOLUME_IMAGE section holds (its section's body).
void CheckWalk(const vesk::host::FvWalk &w, uint64_t size) {
  const bool accepted = vesk::tool::LoaderVerdict(w).empty();
  if (!w.headerReadable) {
    if (accepted) std::abort();
    return;
  }
  if (w.length > size || w.streams.empty() || w.streams[0].size() != w.length) std::abort();
  // What the file facts say about the volume, counted here and not by the walk.
  bool sound = w.headerChecksumValid && w.fileSystemKnown;
  std::set<EFI_GUID, decltype(&Less)> names(&Less);
  uint64_t previousEnd = w.headerLength;
  for (const auto &file : w.files) {
    if (file.offset < previousEnd || file.offset % 8 != 0 || file.size < file.headerSize ||
        file.size > w.length - file.offset)
      std::abort();
    if (file.state != EFI_FILE_HEADER_INVALID && !file.headerChecksumValid) sound = false;
    if (file.live && (!file.dataChecksumValid || !file.sectionProblems.empty() || !file.volumeProblems.empty()))
      sound = false;
    if (file.live && file.type != EFI_FV_FILETYPE_FFS_PAD && !names.insert(file.name).second) sound = false;
    for (const auto &section : file.sections) {
      if (section.stream >= w.streams.size()) std::abort();
      const uint64_t streamSize = w.streams[section.stream].size();
      if (section.size < section.headerSize || section.offset > streamSize ||
          section.size > streamSize - section.offset)
        std::abort();
      if (section.volume) {
        if (section.type != EFI_SECTION_FIRMWARE_VOLUME_IMAGE) std::abort();
        CheckWalk(*section.volume, section.size - section.headerSize);
        // A nested volume's problem in a live file is the outer volume's.
        if (file.live && !section.volume->problems.empty() && accepted) std::abort();
      }
      if (section.stream == 0 &&
          (section.offset < file.offset + file.headerSize || section.offset + section.size > file.offset + file.size))
        std::abort();
    }
    previousEnd = file.offset + file.size;
  }
  if (w.freeOffset + w.freeSize > w.length || w.unparsedOffset + w.unparsedSize > w.length) std::abort();
  // A sound-looking volume may still hold a problem the facts above do not cover (the
  // block map, the extension header, a broken size); never the other way round.
  if (accepted && !sound) std::abort();
  vesk::host::FirmwareVolume loaded;
  if ((vesk::host::LoadFromWalk(w, &loaded) == EFI_SUCCESS) != accepted) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vesk::host::FvWalkLimits limits;
  limits.maxStreamSize = 1 << 20;
  limits.maxDecodedTotal = 4 << 20;
  vesk::host::FlashImage image = vesk::host::ScanFlashImage(data, size, limits);
  vesk::tool::FormatFlashImage(image);
  vesk::tool::FlashImageJson(image).dump();
  uint64_t previousEnd = 0;
  for (const auto &volume : image.volumes) {
    if (volume.offset % 8 != 0 || volume.offset < previousEnd) std::abort();
    if (volume.offset > size) std::abort();
    CheckWalk(volume.walk, size - volume.offset);
    if (volume.walk.headerReadable) previousEnd = volume.offset + volume.walk.length;
  }
  for (const auto &gap : image.gaps)
    if (gap.offset + gap.size > size || gap.size == 0) std::abort();
  return 0;
}
