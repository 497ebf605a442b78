// Arbitrary bytes through the volume parser, and every read the protocol offers over
// whatever parses: nothing may read outside the input, loop, or leak a pool block. The
// parser's verdict is the walk's: it accepts exactly the volumes the walk found no
// problem in, and offers exactly their live files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/pi/firmware-volume.h"
#include "tests/doubles/platform-double.h"

using vesk::host::FirmwareVolume;
using vesk::host::FirmwareVolumeService;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FirmwareVolume volume;
  EFI_STATUS status = vesk::host::ParseFirmwareVolume(data, size, &volume);
  vesk::host::FvWalk walk = vesk::host::WalkFirmwareVolume(data, size);
  if ((status == EFI_SUCCESS) != (walk.problems.empty() && walk.fileSystemKnown)) std::abort();
  if (status != EFI_SUCCESS) return 0;
  if (volume.length > size) std::abort();
  size_t live = 0;
  for (const auto &file : walk.files) live += file.live && file.type != EFI_FV_FILETYPE_FFS_PAD;
  if (live != volume.files.size()) std::abort();

  vesk::test::PlatformDouble pool;
  FirmwareVolumeService service(volume, pool.BootServices());
  auto *fv = service.Protocol();
  uint64_t key = 0;
  for (;;) {
    EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
    EFI_GUID name;
    EFI_FV_FILE_ATTRIBUTES attributes;
    UINTN fileSize;
    if (fv->GetNextFile(fv, &key, &type, &name, &attributes, &fileSize) != EFI_SUCCESS) break;
    UINT32 auth;
    VOID *buffer = nullptr;
    UINTN bufferSize = 0;
    if (fv->ReadFile(fv, &name, &buffer, &bufferSize, &type, &attributes, &auth) == EFI_SUCCESS) {
      if (bufferSize != fileSize) std::abort();
      pool.FreeBlock(buffer);
    }
    for (EFI_SECTION_TYPE section : {EFI_SECTION_ALL, EFI_SECTION_PE32, EFI_SECTION_RAW}) {
      for (UINTN instance = 0; instance < 4; ++instance) {
        buffer = nullptr;
        if (fv->ReadSection(fv, &name, section, instance, &buffer, &bufferSize, &auth) == EFI_SUCCESS)
          pool.FreeBlock(buffer);
        uint8_t small[3];
        buffer = small;
        bufferSize = sizeof small;
        fv->ReadSection(fv, &name, section, instance, &buffer, &bufferSize, &auth);
      }
    }
  }
  if (pool.OutstandingBlocks() != 0) std::abort();
  return 0;
}
