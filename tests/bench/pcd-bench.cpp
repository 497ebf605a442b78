// PCD driver benchmarks, through the installed protocols as another driver calls them.
// They measure and report; they assert nothing about time.
//
// Each runs twice: with the host-linked driver (image:0) and with the linked firmware image
// build/efi/pcd-database-driver.efi (image:1), whose code is compiled with the firmware's
// flags (size-optimised, general-purpose registers only) and loaded as a platform loads it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tests/pcd-database/pcd-driver-fixture.h"

using namespace vesk::test;

namespace {

const EFI_GUID kSpace = Guid(0xB0);

// count GUID-qualified 32-bit tokens (space numbers 1 .. count) in the DXE database, after
// a few plain ones and a 64-byte pointer token (token 4).
PcdDescription SpaceDescription(size_t count) {
  PcdDescription d;
  d.Dxe.Tokens = {Fixed(TokenType::Uint32, 1), Fixed(TokenType::Uint32, 2), Fixed(TokenType::Uint32, 3),
                  Pointer(64, std::vector<uint8_t>(8, 0))};
  for (size_t i = 1; i <= count; ++i) {
    d.Dxe.Tokens.push_back(InSpace(Fixed(TokenType::Uint32, i), kSpace, static_cast<uint32_t>(i)));
  }
  return d;
}

const std::vector<uint8_t> &FirmwareImage() {
  static const std::vector<uint8_t> bytes = [] {
    std::ifstream in(std::string(VESK_BUILD_DIR) + "/efi/pcd-database-driver.efi", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

// The options that start the driver of the benchmark's "image" argument; false (and the
// benchmark skipped) when the firmware image is wanted but missing.
bool Options(benchmark::State &state, int imageArgument, StartOptions *options) {
  *options = StartOptions{.PeiHandOff = false};
  if (state.range(imageArgument) == 0) return true;
  options->PeImage = FirmwareImage();
  if (!options->PeImage.empty()) return true;
  state.SkipWithError("build/efi/pcd-database-driver.efi not found");
  return false;
}

std::unique_ptr<PcdDriverHarness> Started(benchmark::State &state, int imageArgument, size_t count) {
  StartOptions options;
  if (!Options(state, imageArgument, &options)) return nullptr;
  auto harness = std::make_unique<PcdDriverHarness>();
  if (harness->Start(SpaceDescription(count), options) != EFI_SUCCESS) {
    state.SkipWithError("the driver did not start");
    return nullptr;
  }
  return harness;
}

void TokenGet32ByNumber(benchmark::State &state) {
  auto harness = Started(state, 0, 16);
  if (!harness) return;
  PCD_NATIVE_PROTOCOL *native = harness->Native();
  for (auto _ : state) benchmark::DoNotOptimize(native->TokenGet32(2));
}
BENCHMARK(TokenGet32ByNumber)->Arg(0)->Arg(1)->ArgName("image");

// Arguments: map entries, which entry is read (0 first, 1 middle, 2 last), and the image.
void Get32ByGuid(benchmark::State &state) {
  size_t count = static_cast<size_t>(state.range(0));
  auto harness = Started(state, 2, count);
  if (!harness) return;
  EFI_PCD_PROTOCOL *pi = harness->Pi();
  UINTN number = state.range(1) == 0 ? 1 : state.range(1) == 1 ? count / 2 : count;
  for (auto _ : state) benchmark::DoNotOptimize(pi->Get32(&kSpace, number));
}
BENCHMARK(Get32ByGuid)->ArgsProduct({{16, 256, 4096}, {0, 1, 2}, {0, 1}})->ArgNames({"entries", "position", "image"});

void TokenSetPtr(benchmark::State &state) {
  auto harness = Started(state, 0, 16);
  if (!harness) return;
  PCD_NATIVE_PROTOCOL *native = harness->Native();
  std::vector<uint8_t> data(32, 0x5A);
  for (auto _ : state) {
    UINTN size = data.size();
    benchmark::DoNotOptimize(native->TokenSetPtr(4, &size, data.data()));
  }
}
BENCHMARK(TokenSetPtr)->Arg(0)->Arg(1)->ArgName("image");

// A whole GetNextToken walk of one space: each step scans the map from its start.
void GetNextTokenWholeSpace(benchmark::State &state) {
  auto harness = Started(state, 1, static_cast<size_t>(state.range(0)));
  if (!harness) return;
  EFI_PCD_PROTOCOL *pi = harness->Pi();
  for (auto _ : state) {
    UINTN number = 0;
    size_t steps = 0;
    while (pi->GetNextToken(&kSpace, &number) == EFI_SUCCESS) ++steps;
    benchmark::DoNotOptimize(steps);
  }
}
BENCHMARK(GetNextTokenWholeSpace)
    ->ArgsProduct({{16, 256, 4096}, {0, 1}})
    ->ArgNames({"entries", "image"})
    ->Unit(benchmark::kMicrosecond);

// The entry point alone (platform, HOB list and volume prepared outside the timing).
void EntryPoint4096Tokens(benchmark::State &state) {
  StartOptions options;
  if (!Options(state, 0, &options)) return;
  vesk::pcd::PcdBuildOutput images = vesk::pcd::BuildPcdImages(SpaceDescription(4096 - 4));
  for (auto _ : state) {
    state.PauseTiming();
    auto harness = std::make_unique<PcdDriverHarness>();
    harness->Prepare(images, options);
    state.ResumeTiming();
    EFI_STATUS status = harness->Launch();
    state.PauseTiming();
    if (status != EFI_SUCCESS) state.SkipWithError("the entry point failed");
    harness.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(EntryPoint4096Tokens)->Arg(0)->Arg(1)->ArgName("image")->Unit(benchmark::kMicrosecond);

}  // namespace
