// PCD driver benchmarks, through the installed protocols as another driver calls them.
// They measure and report; they assert nothing about time.
//
// Each runs twice: with the host-linked driver (image:0) and with the linked firmware image
// build/efi/pcd-database-driver.efi (image:1), whose code is compiled with the firmware's
// flags (size-optimised, general-purpose registers only) and loaded as a platform loads it.
//
// The figures the driver is judged by are ratios, reported as counters:
//   GuidReadVsNumberRead/entries   guid_per_number: a by-GUID read of the space's last
//                                  entry against a by-number read;
//   GetNextTokenWalk/entries       per_step: a whole walk of one space, per token;
//   GetNextTokenSpaceWalk/spaces   per_step: a whole walk of the token spaces, per space.
// A per-step time that stays flat as the size grows is a walk in linear time. Instruction
// counts (valgrind --tool=callgrind) give steadier ratios than these times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tests/pcd-database/pcd-driver-fixture.h"

using namespace vesk::test;

namespace {

const EFI_GUID kSpace = Guid(0xB0);
const EFI_GUID kVendor = Guid(0xB1);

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

// count token spaces of one token each.
PcdDescription ManySpacesDescription(size_t count) {
  PcdDescription d;
  for (size_t i = 0; i < count; ++i) {
    EFI_GUID space = kSpace;
    space.Data1 += static_cast<uint32_t>(i);
    d.Dxe.Tokens.push_back(InSpace(Fixed(TokenType::Uint8, i & 0xFF), space, 1));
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

std::unique_ptr<PcdDriverHarness> Started(benchmark::State &state, int imageArgument, const PcdDescription &d) {
  StartOptions options;
  if (!Options(state, imageArgument, &options)) return nullptr;
  auto harness = std::make_unique<PcdDriverHarness>();
  if (harness->Start(d, options) != EFI_SUCCESS) {
    state.SkipWithError("the driver did not start");
    return nullptr;
  }
  return harness;
}

constexpr int64_t kSizes[] = {64, 1024, 4096, 16384};
const std::vector<int64_t> kSizeList(std::begin(kSizes), std::end(kSizes));

void TokenGet32ByNumber(benchmark::State &state) {
  auto harness = Started(state, 0, SpaceDescription(16));
  if (!harness) return;
  PCD_NATIVE_PROTOCOL *native = harness->Native();
  for (auto _ : state) benchmark::DoNotOptimize(native->TokenGet32(2));
}
BENCHMARK(TokenGet32ByNumber)->Arg(0)->Arg(1)->ArgName("image");

template <typename F>
double NanosecondsPerCall(F call, int calls) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / calls;
}

// The timed loop reads the space's last entry by GUID; the counter sets it against a
// by-number read of a plain token of the same database.
void GuidReadVsNumberRead(benchmark::State &state) {
  size_t count = static_cast<size_t>(state.range(0));
  auto harness = Started(state, 1, SpaceDescription(count));
  if (!harness) return;
  EFI_PCD_PROTOCOL *pi = harness->Pi();
  PCD_NATIVE_PROTOCOL *native = harness->Native();
  UINTN last = count;
  for (auto _ : state) benchmark::DoNotOptimize(pi->Get32(&kSpace, last));
  double byNumber = NanosecondsPerCall([&] { benchmark::DoNotOptimize(native->TokenGet32(2)); }, 200000);
  double byGuid = NanosecondsPerCall([&] { benchmark::DoNotOptimize(pi->Get32(&kSpace, last)); },
                                     static_cast<int>(std::max<size_t>(2000, 4000000 / count)));
  state.counters["guid_per_number"] = byGuid / byNumber;
}
BENCHMARK(GuidReadVsNumberRead)->ArgsProduct({kSizeList, {0, 1}})->ArgNames({"entries", "image"});

void TokenSetPtr(benchmark::State &state) {
  auto harness = Started(state, 0, SpaceDescription(16));
  if (!harness) return;
  PCD_NATIVE_PROTOCOL *native = harness->Native();
  std::vector<uint8_t> data(32, 0x5A);
  for (auto _ : state) {
    UINTN size = data.size();
    benchmark::DoNotOptimize(native->TokenSetPtr(4, &size, data.data()));
  }
}
BENCHMARK(TokenSetPtr)->Arg(0)->Arg(1)->ArgName("image");

benchmark::Counter PerStep(size_t steps) {
  return benchmark::Counter(static_cast<double>(steps),
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A whole GetNextToken walk of one space, passing back each number it was given.
void GetNextTokenWalk(benchmark::State &state) {
  size_t count = static_cast<size_t>(state.range(0));
  auto harness = Started(state, 1, SpaceDescription(count));
  if (!harness) return;
  EFI_PCD_PROTOCOL *pi = harness->Pi();
  for (auto _ : state) {
    UINTN number = 0;
    size_t steps = 0;
    while (pi->GetNextToken(&kSpace, &number) == EFI_SUCCESS) ++steps;
    benchmark::DoNotOptimize(steps);
  }
  state.counters["per_step"] = PerStep(count);
}
BENCHMARK(GetNextTokenWalk)
    ->ArgsProduct({kSizeList, {0, 1}})
    ->ArgNames({"entries", "image"})
    ->Unit(benchmark::kMicrosecond);

// A whole GetNextTokenSpace walk; the first call (which builds the list) is outside the
// timing.
void GetNextTokenSpaceWalk(benchmark::State &state) {
  size_t count = static_cast<size_t>(state.range(0));
  auto harness = Started(state, 1, ManySpacesDescription(count));
  if (!harness) return;
  EFI_PCD_PROTOCOL *pi = harness->Pi();
  const EFI_GUID *first = nullptr;
  pi->GetNextTokenSpace(&first);
  for (auto _ : state) {
    const EFI_GUID *space = nullptr;
    size_t steps = 0;
    while (pi->GetNextTokenSpace(&space) == EFI_SUCCESS) ++steps;
    benchmark::DoNotOptimize(steps);
  }
  state.counters["per_step"] = PerStep(count);
}
BENCHMARK(GetNextTokenSpaceWalk)
    ->ArgsProduct({kSizeList, {0, 1}})
    ->ArgNames({"spaces", "image"})
    ->Unit(benchmark::kMicrosecond);

// The first GetNextTokenSpace call, which builds the list of distinct spaces.
void BuildTokenSpaceList(benchmark::State &state) {
  size_t count = static_cast<size_t>(state.range(0));
  PcdDescription d = ManySpacesDescription(count);
  for (auto _ : state) {
    state.PauseTiming();
    auto harness = Started(state, 1, d);
    if (!harness) return;
    const EFI_GUID *space = nullptr;
    state.ResumeTiming();
    benchmark::DoNotOptimize(harness->Pi()->GetNextTokenSpace(&space));
    state.PauseTiming();
    harness.reset();
    state.ResumeTiming();
  }
  state.counters["per_space"] = PerStep(count);
}
BENCHMARK(BuildTokenSpaceList)
    ->ArgsProduct({kSizeList, {0, 1}})
    ->ArgNames({"spaces", "image"})
    ->Unit(benchmark::kMicrosecond);

// The first write of a variable-backed pointer token when every one of 30,000 pointer
// tokens is bound to the same variable: the variable does not exist yet, so it is built
// from every bound token's default, and each pointer token's size entry is found by
// counting the pointer tokens before it, so the write costs the square of the token count
// (measured: 75 ms with the host-linked driver, 525 ms with the firmware image).
void FirstVariableWrite30000(benchmark::State &state) {
  constexpr size_t kTokens = 30000;
  PcdDescription d;
  for (size_t i = 0; i < kTokens; ++i) {
    d.Dxe.Tokens.push_back(BoundTo(Pointer(2, {0, 0}), u"Shared", kVendor, static_cast<uint16_t>(i & 0x7FF)));
  }
  StartOptions options;
  if (!Options(state, 0, &options)) return;
  vesk::pcd::PcdBuildOutput images = vesk::pcd::BuildPcdImages(d);
  std::vector<uint8_t> data = {1, 2};
  for (auto _ : state) {
    state.PauseTiming();
    auto harness = std::make_unique<PcdDriverHarness>();
    harness->Prepare(images, options);
    harness->Launch();
    UINTN size = data.size();
    state.ResumeTiming();
    benchmark::DoNotOptimize(harness->Native()->TokenSetPtr(kTokens, &size, data.data()));
    state.PauseTiming();
    harness.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(FirstVariableWrite30000)->Arg(0)->Arg(1)->ArgName("image")->Unit(benchmark::kMillisecond)->Iterations(3);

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
