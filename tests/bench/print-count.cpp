// Instruction counts of the print pairs, for callgrind (scripts/print-ratios.sh runs it).
//   print-count                  checks that every side of every pair renders the same
//                                text and lists the pairs: index, name, form, text bytes
//   print-count INDEX SIDE N     renders pair INDEX N times on SIDE (engine, firmware or
//                                library), with callgrind's instrumentation on only
//                                around the loop
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "print-pairs.h"

using namespace print_pairs;

int main(int argc, char **argv) {
  constexpr size_t count = sizeof PAIRS / sizeof PAIRS[0];
  if (argc == 1) {
    int failures = 0;
    for (size_t index = 0; index < count; ++index) {
      const Pair &pair = PAIRS[index];
      // Each side starts from empty buffers, so one that writes nothing cannot pass on
      // what an earlier pair left there.
      const auto fresh = [](std::string (*text)()) {
        std::memset(asciiOut, 0, sizeof asciiOut);
        std::memset(wideOut, 0, sizeof wideOut);
        std::memset(hostAsciiOut, 0, sizeof hostAsciiOut);
        std::memset(hostWideOut, 0, sizeof hostWideOut);
        return text();
      };
      const std::string library = fresh(pair.libraryText);
      const bool same = fresh(pair.engineText) == library && fresh(pair.firmwareText) == library;
      failures += same ? 0 : 1;
      std::printf("%zu\t%s\t%s\t%zu\t%s\n", index, pair.name, pair.wide ? "wide" : "narrow", pair.textBytes,
                  same ? "same" : "DIFFERENT");
    }
    return failures == 0 ? 0 : 1;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: print-count [INDEX engine|firmware|library ITERATIONS]\n");
    return 2;
  }
  const size_t index = std::strtoul(argv[1], nullptr, 10);
  const long iterations = std::strtol(argv[3], nullptr, 10);
  if (index >= count) return 2;
  const Pair &pair = PAIRS[index];
  size_t (*render)() = nullptr;
  if (std::strcmp(argv[2], "engine") == 0) render = pair.engine;
  if (std::strcmp(argv[2], "firmware") == 0) render = pair.firmware;
  if (std::strcmp(argv[2], "library") == 0) render = pair.library;
  if (render == nullptr) return 2;
  volatile size_t sink = render();  // first call outside the count: lazy set-up of every side
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_ZERO_STATS;
  for (long round = 0; round < iterations; ++round) sink = render();
  CALLGRIND_STOP_INSTRUMENTATION;
  (void)sink;
  return 0;
}
