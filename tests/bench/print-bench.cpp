// The print engine against the host C library, timed by Google Benchmark: one benchmark
// per side of every pair in print-pairs.h (host form, firmware form, C library). Measures only; scripts/print-ratios.sh
// turns the medians and callgrind's instruction counts into ratios.
#include <benchmark/benchmark.h>

#include <string>

#include "print-pairs.h"

using namespace print_pairs;

namespace {

void Run(benchmark::State &State, size_t (*Render)()) {
  for (auto _ : State) {
    benchmark::DoNotOptimize(Render());
    benchmark::ClobberMemory();
  }
}

const bool REGISTERED = [] {
  for (const Pair &pair : PAIRS) {
    const std::string stem = std::string(pair.wide ? "wide/" : "narrow/") + pair.name;
    benchmark::RegisterBenchmark((stem + "/engine").c_str(), Run, pair.engine);
    benchmark::RegisterBenchmark((stem + "/firmware").c_str(), Run, pair.firmware);
    benchmark::RegisterBenchmark((stem + "/library").c_str(), Run, pair.library);
  }
  return true;
}();

}  // namespace
