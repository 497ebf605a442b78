// Instruction counts of the print pairs, for callgrind (scripts/print-ratios.sh runs it).
//   print-count                  checks that both sides of every pair render the same text
//                                and lists the pairs
//   print-count INDEX SIDE N     renders pair INDEX N times on SIDE (engine or library),
//                                with callgrind's instrumentation on only around the loop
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
      const std::string engine = pair.engineText();
      const std::string library = pair.libraryText();
      const bool same = engine == library;
      failures += same ? 0 : 1;
      std::printf("%zu\t%s\t%s\t%s\n", index, pair.name, pair.wide ? "wide" : "narrow", same ? "same" : "DIFFERENT");
    }
    return failures == 0 ? 0 : 1;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: print-count [INDEX engine|library ITERATIONS]\n");
    return 2;
  }
  const size_t index = std::strtoul(argv[1], nullptr, 10);
  const bool engine = std::strcmp(argv[2], "engine") == 0;
  const long iterations = std::strtol(argv[3], nullptr, 10);
  if (index >= count) return 2;
  const Pair &pair = PAIRS[index];
  size_t (*render)() = engine ? pair.engine : pair.library;
  volatile size_t sink = render();  // first call outside the count: lazy set-up of both sides
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_ZERO_STATS;
  for (long round = 0; round < iterations; ++round) sink = render();
  CALLGRIND_STOP_INSTRUMENTATION;
  (void)sink;
  return 0;
}
