// Loader costs: mapping a driver image (mmap, copy, relocate, mprotect, unmap) and
// parsing a firmware volume of the four drivers. Measures only.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/pi/firmware-volume.h"
#include "host/pi/pe-image.h"

namespace {

// A missing file leaves the stream unreadable, both iterators then compare equal at once, and the
// result is an empty vector; BM_MapPeImage relies on that to tell that a driver was not built.
std::vector<uint8_t> ReadImage(const char *name) {
  auto path = std::filesystem::path(VESK_BUILD_DIR) / "efi" / (std::string(name) + ".efi");
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char *const kDrivers[] = {"pcd-database-driver", "platform-setup-driver", "vlan-config-driver",
                                "health-manager-driver"};

void BM_MapPeImage(benchmark::State &state) {
  auto file = ReadImage(kDrivers[state.range(0)]);
  if (file.empty()) {
    state.SkipWithError("driver image not built");
    return;
  }
  for (auto _ : state) {
    // The image is declared inside the loop so that its destructor runs in every iteration, which
    // puts the unmapping into the measured time and keeps mappings from piling up.
    std::unique_ptr<vesk::host::MappedImage> image;
    benchmark::DoNotOptimize(vesk::host::MapPeImage(file.data(), file.size(), &image));
  }
  state.SetLabel(std::string(kDrivers[state.range(0)]) + ", " + std::to_string(file.size()) + " bytes");
}
// Both ends of the range are included, so the arguments 0 to 3 index the four entries of kDrivers;
// a change to that array needs a change here.
BENCHMARK(BM_MapPeImage)->DenseRange(0, 3);

void BM_ParseFirmwareVolume(benchmark::State &state) {
  vesk::host::FirmwareVolumeBuilder builder;
  uint8_t name = 1;
  for (const char *d : kDrivers) {
    // The counter fills the first byte of Data4, giving the files the distinct GUID endings 1, 2,
    // 3 and 4.
    EFI_GUID guid = {0x12345678, 0, 0, {name++}};
    builder.AddFile(guid, EFI_FV_FILETYPE_DRIVER, {{EFI_SECTION_PE32, ReadImage(d)}, {EFI_SECTION_RAW, {1, 2, 3}}});
  }
  std::vector<uint8_t> volume;
  if (builder.Build(&volume) != EFI_SUCCESS) {
    state.SkipWithError("volume not built");
    return;
  }
  for (auto _ : state) {
    vesk::host::FirmwareVolume v;
    benchmark::DoNotOptimize(vesk::host::ParseFirmwareVolume(volume.data(), volume.size(), &v));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(volume.size()));
}
BENCHMARK(BM_ParseFirmwareVolume);

}  // namespace
