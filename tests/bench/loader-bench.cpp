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

// A file that cannot be opened yields an empty vector, not an error, because the stream iterator
// is then at its end from the start; callers detect a missing image by testing for empty.
std::vector<uint8_t> ReadImage(const char *name) {
  auto path = std::filesystem::path(VESK_BUILD_DIR) / "efi" / (std::string(name) + ".efi");
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The position in this list is the benchmark argument, so DenseRange(0, 3) below must change along
// with the number of entries.
const char *const kDrivers[] = {"pcd-database-driver", "platform-setup-driver", "vlan-config-driver",
                                "health-manager-driver"};

void BM_MapPeImage(benchmark::State &state) {
  // Read before the timed loop, so disk access stays out of the figures.
  auto file = ReadImage(kDrivers[state.range(0)]);
  if (file.empty()) {
    state.SkipWithError("driver image not built");
    return;
  }
  for (auto _ : state) {
    // Declared inside the loop so that its destructor runs in each pass, which puts the release of
    // the mapping into the measured time.
    std::unique_ptr<vesk::host::MappedImage> image;
    benchmark::DoNotOptimize(vesk::host::MapPeImage(file.data(), file.size(), &image));
  }
  state.SetLabel(std::string(kDrivers[state.range(0)]) + ", " + std::to_string(file.size()) + " bytes");
}
BENCHMARK(BM_MapPeImage)->DenseRange(0, 3);

void BM_ParseFirmwareVolume(benchmark::State &state) {
  vesk::host::FirmwareVolumeBuilder builder;
  uint8_t name = 1;
  for (const char *d : kDrivers) {
    // Only the first byte of the GUID's last field differs between files: the four drivers get 1
    // to 4, the remaining bytes are zero.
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
  // Passes times volume size lets the report show bytes per second.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(volume.size()));
}
BENCHMARK(BM_ParseFirmwareVolume);

// A volume of N empty files, each name unique: the walk and the loader's unique-name
// check grow linearly with N (the report's BigO line), 100,000 files being 2.4 MB.
std::vector<uint8_t> ManyFiles(int64_t n) {
  vesk::host::FirmwareVolumeBuilder builder;
  for (int64_t i = 0; i < n; ++i) {
    // The index alone keeps names distinct: its low 32 bits fill the first field and the next 16
    // the second. File 258 gets 0x102, 0 and a last byte of 2.
    EFI_GUID guid = {uint32_t(i), uint16_t(i >> 32), 0x4000, {0x80, 1, 2, 3, 4, 5, 6, uint8_t(i)}};
    builder.AddRawFile(guid, EFI_FV_FILETYPE_RAW, {});
  }
  std::vector<uint8_t> volume;
  builder.Build(&volume);
  return volume;
}

void BM_ParseVolumeOfManyFiles(benchmark::State &state) {
  std::vector<uint8_t> volume = ManyFiles(state.range(0));
  for (auto _ : state) {
    vesk::host::FirmwareVolume v;
    benchmark::DoNotOptimize(vesk::host::ParseFirmwareVolume(volume.data(), volume.size(), &v));
  }
  // Gives Complexity() the N of this run, which it needs to fit the growth over the five sizes.
  state.SetComplexityN(state.range(0));
  state.SetLabel(std::to_string(volume.size()) + " bytes");
}
BENCHMARK(BM_ParseVolumeOfManyFiles)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
