// PCD driver benchmarks, through the installed protocols as another driver calls them.
// They measure and report; they assert nothing about time.
#include <benchmark/benchmark.h>

#include <memory>

#include "tests/pcd-database/pcd-driver-fixture.h"

using namespace pcdtest;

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

std::unique_ptr<PcdDriverHarness> Started(size_t count) {
  auto harness = std::make_unique<PcdDriverHarness>();
  if (harness->Start(SpaceDescription(count), StartOptions{.PeiHandOff = false}) != EFI_SUCCESS) return nullptr;
  return harness;
}

void TokenGet32ByNumber(benchmark::State &state) {
  auto harness = Started(16);
  PCD_NATIVE_PROTOCOL *native = harness->Native();
  for (auto _ : state) benchmark::DoNotOptimize(native->TokenGet32(2));
}
BENCHMARK(TokenGet32ByNumber);

// Arguments: map entries, and which entry is read (0 first, 1 middle, 2 last).
void Get32ByGuid(benchmark::State &state) {
  size_t count = static_cast<size_t>(state.range(0));
  auto harness = Started(count);
  EFI_PCD_PROTOCOL *pi = harness->Pi();
  UINTN number = state.range(1) == 0 ? 1 : state.range(1) == 1 ? count / 2 : count;
  for (auto _ : state) benchmark::DoNotOptimize(pi->Get32(&kSpace, number));
}
BENCHMARK(Get32ByGuid)->ArgsProduct({{16, 256, 4096}, {0, 1, 2}})->ArgNames({"entries", "position"});

void TokenSetPtr(benchmark::State &state) {
  auto harness = Started(16);
  PCD_NATIVE_PROTOCOL *native = harness->Native();
  std::vector<uint8_t> data(32, 0x5A);
  for (auto _ : state) {
    UINTN size = data.size();
    benchmark::DoNotOptimize(native->TokenSetPtr(4, &size, data.data()));
  }
}
BENCHMARK(TokenSetPtr);

// A whole GetNextToken walk of one space: each step scans the map from its start.
void GetNextTokenWholeSpace(benchmark::State &state) {
  auto harness = Started(static_cast<size_t>(state.range(0)));
  EFI_PCD_PROTOCOL *pi = harness->Pi();
  for (auto _ : state) {
    UINTN number = 0;
    size_t steps = 0;
    while (pi->GetNextToken(&kSpace, &number) == EFI_SUCCESS) ++steps;
    benchmark::DoNotOptimize(steps);
  }
}
BENCHMARK(GetNextTokenWholeSpace)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The entry point alone (platform, HOB list and volume prepared outside the timing).
void EntryPoint4096Tokens(benchmark::State &state) {
  vesk::pcd::PcdBuildOutput images = vesk::pcd::BuildPcdImages(SpaceDescription(4096 - 4));
  for (auto _ : state) {
    state.PauseTiming();
    auto harness = std::make_unique<PcdDriverHarness>();
    harness->Prepare(images, StartOptions{.PeiHandOff = false});
    state.ResumeTiming();
    benchmark::DoNotOptimize(harness->Launch());
    state.PauseTiming();
    harness.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(EntryPoint4096Tokens)->Unit(benchmark::kMicrosecond);

}  // namespace
