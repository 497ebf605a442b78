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
//
// The database at the format's full size (fixtures are built once per process and reused):
//   StartupSharedSpaceName/name/image  the entry point on 1,000 tokens whose space name is
//                                      one pooled string of 2 .. 60,000 characters;
//   StartupCraftedImage/tokens/image   the entry point on a crafted image that gives
//                                      validation the most work per byte (see CraftedImage);
//   ValidateCraftedImage/tokens        the same validation alone, bytes per second;
//   StartupLargestDatabase/image       the entry point on 65,535 named GUID-reachable tokens;
//   FirstVariableWrite/tokens/image    the first write of a variable-backed pointer token;
//   DumpGuidReachable/tokens           `vesk pcd dump` (decode and text) of GUID-reachable
//                                      tokens, per token;
//   BuildSkus/skus                     `vesk pcd build` of 16 tokens with a value per SKU.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "pcd-format/pcd-validation.h"
#include "tests/pcd-database/pcd-driver-fixture.h"
#include "tools/vesk/pcd-image-dump.h"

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

// The first write of a variable-backed pointer token when every one of the tokens is a
// pointer token bound to the same variable: the variable does not exist yet, so it is
// built from every bound token's default, each default's size found by counting the
// pointer tokens in order (once for the whole walk). Was quadratic: 701 ms at 30,000 tokens
// on the image.
void FirstVariableWrite(benchmark::State &state) {
  size_t tokens = static_cast<size_t>(state.range(0));
  static std::map<size_t, vesk::pcd::PcdBuildOutput> built;
  if (!built.count(tokens)) {
    PcdDescription d;
    for (size_t i = 0; i < tokens; ++i) {
      d.Dxe.Tokens.push_back(BoundTo(Pointer(2, {0, 0}), u"Shared", kVendor, static_cast<uint16_t>(i & 0x7FF)));
    }
    built[tokens] = vesk::pcd::BuildPcdImages(d, false);
  }
  StartOptions options;
  if (!Options(state, 1, &options)) return;
  std::vector<uint8_t> data = {1, 2};
  for (auto _ : state) {
    state.PauseTiming();
    auto harness = std::make_unique<PcdDriverHarness>();
    harness->Prepare(built[tokens], options);
    harness->Launch();
    UINTN size = data.size();
    state.ResumeTiming();
    benchmark::DoNotOptimize(harness->Native()->TokenSetPtr(tokens, &size, data.data()));
    state.PauseTiming();
    harness.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(FirstVariableWrite)
    ->ArgsProduct({{10000, 20000, 30000}, {0, 1}})
    ->ArgNames({"tokens", "image"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Times Launch alone for images built once (platform, HOB list and volume prepared outside
// the timing).
void TimeEntryPoint(benchmark::State &state, int imageArgument, const vesk::pcd::PcdBuildOutput &images) {
  StartOptions options;
  if (!Options(state, imageArgument, &options)) return;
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
  state.counters["image_bytes"] = static_cast<double>(images.DxeImage.size());
}

// 1,000 named tokens in one space whose name (a single pooled string) has name characters:
// validation checks the name's bytes once, not once per token. Was 2.05 M, 44 M, 422 M and
// 2,522 M instructions at 2 .. 60,000 characters.
void StartupSharedSpaceName(benchmark::State &state) {
  size_t length = static_cast<size_t>(state.range(0));
  static std::map<size_t, vesk::pcd::PcdBuildOutput> built;
  if (!built.count(length)) {
    PcdDescription d;
    std::string space = "g" + std::string(length - 1, 'S');
    for (size_t i = 0; i < 1000; ++i) {
      d.Dxe.Tokens.push_back(Named(Fixed(TokenType::Uint32, i), space, "PcdToken" + std::to_string(i)));
    }
    built[length] = vesk::pcd::BuildPcdImages(d, false);
  }
  TimeEntryPoint(state, 1, built[length]);
}
BENCHMARK(StartupSharedSpaceName)
    ->ArgsProduct({{2, 1000, 10000, 60000}, {0, 1}})
    ->ArgNames({"name", "image"})
    ->Unit(benchmark::kMicrosecond);

// A DXE image of count tokens that gives validation the most work for its bytes: every
// token is a pooled variable-backed token with a space and a token name, so each has all
// three strings and five guarded ranges, yet costs only its 4-byte entry and 8-byte name
// entry; all of them share one binding, one default and the same strings.
std::vector<uint8_t> CraftedImage(uint32_t count) {
  constexpr uint32_t tokens = 80;
  uint32_t names = tokens + 4 * count;
  uint32_t guids = names + 8 * count;
  uint32_t skus = guids + 16;
  uint32_t binding = skus + 8;
  uint32_t slot = binding + 20;  // the pooled default's index
  uint32_t pool = slot + 4;
  // The pool: the variable name L"V", the names "A" and "B", the 4-byte default.
  uint32_t poolSize = 4 + 2 + 2 + 4;
  uint32_t imageSize = pool + poolSize;
  std::vector<uint8_t> image(imageSize, 0);
  uint8_t *b = image.data();
  StoreLe32(b + offsetof(DatabaseHeader, ImageSize), imageSize);
  StoreLe32(b + offsetof(DatabaseHeader, TokenListOffset), tokens);
  StoreLe32(b + offsetof(DatabaseHeader, GuidMapOffset), guids);
  StoreLe32(b + offsetof(DatabaseHeader, GuidListOffset), guids);
  StoreLe32(b + offsetof(DatabaseHeader, StringPoolOffset), pool);
  StoreLe32(b + offsetof(DatabaseHeader, SizeListOffset), skus);
  StoreLe32(b + offsetof(DatabaseHeader, SkuListOffset), skus);
  StoreLe32(b + offsetof(DatabaseHeader, NameListOffset), names);
  StoreLe16(b + offsetof(DatabaseHeader, TokenListCount), static_cast<uint16_t>(count));
  StoreLe16(b + offsetof(DatabaseHeader, GuidListCount), 1);
  uint32_t entry = TOKEN_STORAGE_VARIABLE_POOLED | (4u << TOKEN_SIZE_CODE_SHIFT) | binding;
  for (uint32_t i = 0; i < count; ++i) {
    StoreLe32(b + tokens + 4 * i, entry);
    StoreLe32(b + names + 8 * i, 4);      // "A"
    StoreLe32(b + names + 8 * i + 4, 6);  // "B"
  }
  std::memcpy(b + guids, &kVendor, sizeof kVendor);
  StoreLe32(b + binding, 0);  // L"V"
  StoreLe32(b + binding + 4, slot);
  StoreLe32(b + slot, 8);  // the default, at pool index 8
  b[pool] = 'V';
  b[pool + 4] = 'A';
  b[pool + 6] = 'B';
  return image;
}

const vesk::pcd::PcdBuildOutput &Crafted(uint32_t count) {
  static std::map<uint32_t, vesk::pcd::PcdBuildOutput> built;
  if (!built.count(count)) {
    vesk::pcd::PcdBuildOutput out = vesk::pcd::BuildPcdImages(PcdDescription{}, false);
    out.DxeImage = CraftedImage(count);
    built[count] = out;
  }
  return built[count];
}

void StartupCraftedImage(benchmark::State &state) {
  TimeEntryPoint(state, 1, Crafted(static_cast<uint32_t>(state.range(0))));
}
BENCHMARK(StartupCraftedImage)
    ->ArgsProduct({{4096, 16384, 65535}, {0, 1}})
    ->ArgNames({"tokens", "image"})
    ->Unit(benchmark::kMillisecond);

// The crafted image's validation alone (host build), as the driver makes it.
void ValidateCraftedImage(benchmark::State &state) {
  const std::vector<uint8_t> &image = Crafted(static_cast<uint32_t>(state.range(0))).DxeImage;
  std::vector<uint8_t> marked = image;
  PcdValidationResult result{};
  for (auto _ : state) {
    EFI_STATUS status = ValidatePcdImage(image.data(), image.size(), FALSE, 0, marked.data(), marked.size(),
                                         &vesk::pcd::kHeapValidationScratch, &result, nullptr);
    if (status != EFI_SUCCESS) {
      state.SkipWithError(PcdValidationCheckName(result.Check));
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(ValidateCraftedImage)->Arg(4096)->Arg(16384)->Arg(65535)->ArgName("tokens")->Unit(benchmark::kMillisecond);

// The largest database the builder makes: 65,535 named GUID-reachable tokens.
void StartupLargestDatabase(benchmark::State &state) {
  static const vesk::pcd::PcdBuildOutput built = [] {
    PcdDescription d;
    for (uint32_t i = 0; i < 65535; ++i) {
      d.Dxe.Tokens.push_back(Named(InSpace(Fixed(TokenType::Uint32, i), kSpace, i + 1), "gLargeTokenSpaceGuid",
                                   "PcdToken" + std::to_string(i)));
    }
    return vesk::pcd::BuildPcdImages(d, false);
  }();
  TimeEntryPoint(state, 0, built);
}
BENCHMARK(StartupLargestDatabase)->Arg(0)->Arg(1)->ArgName("image")->Unit(benchmark::kMillisecond);

// `vesk pcd dump` of a DXE image whose tokens are all GUID-reachable: the decode and the
// text, per token. Was exponent 1.27 from 1,000 to 40,000 tokens (a map search per token).
void DumpGuidReachable(benchmark::State &state) {
  size_t count = static_cast<size_t>(state.range(0));
  static std::map<size_t, std::vector<uint8_t>> built;
  if (!built.count(count)) built[count] = vesk::pcd::BuildPcdImages(SpaceDescription(count), false).DxeImage;
  const std::vector<uint8_t> &image = built[count];
  for (auto _ : state) {
    vesk::pcd::DumpResult dump = vesk::pcd::DumpPcdImage(image, vesk::pcd::DumpKind::Dxe, 0);
    benchmark::DoNotOptimize(vesk::pcd::FormatPcdDump(dump.Json).size());
  }
  state.counters["per_token"] = PerStep(count);
}
BENCHMARK(DumpGuidReachable)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(40000)
    ->ArgName("tokens")
    ->Unit(benchmark::kMillisecond);

// `vesk pcd build` of 16 DXE tokens, each with a value for every one of skus SKUs: each
// SKU's patch block comes from its own values. Was 1.4 s at 1,000 SKUs, 21 s at 4,000 (in
// the sanitizer build), rendering the whole database once per SKU.
void BuildSkus(benchmark::State &state) {
  size_t skus = static_cast<size_t>(state.range(0));
  PcdDescription d;
  for (uint64_t s = 1; s <= skus; ++s) d.Skus.push_back({s, ""});
  for (int i = 0; i < 16; ++i) {
    TokenDesc t = Fixed(TokenType::Uint32, i);
    for (uint64_t s = 1; s <= skus; ++s) t.SkuValues[s] = Le(s * 7 + i, 4);
    d.Dxe.Tokens.push_back(t);
  }
  for (auto _ : state) benchmark::DoNotOptimize(vesk::pcd::BuildPcdImages(d, false).DxeImage.size());
  state.counters["per_sku"] = PerStep(skus);
}
BENCHMARK(BuildSkus)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->ArgName("skus")->Unit(benchmark::kMillisecond);

// The entry point alone (platform, HOB list and volume prepared outside the timing).
void EntryPoint4096Tokens(benchmark::State &state) {
  TimeEntryPoint(state, 0, vesk::pcd::BuildPcdImages(SpaceDescription(4096 - 4)));
}
BENCHMARK(EntryPoint4096Tokens)->Arg(0)->Arg(1)->ArgName("image")->Unit(benchmark::kMicrosecond);

}  // namespace
