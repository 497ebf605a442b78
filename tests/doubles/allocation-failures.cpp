/*
 * Reruns an operation with the nth pool allocation set to fail, n rising by one per run, and uses
 * the platform's call counter to see whether the run got that far.
 */
#include "tests/doubles/allocation-failures.h"

#include <gtest/gtest.h>

namespace vesk::test {

uint64_t ForEachAllocationFailure(host::Platform &platform, const std::function<void()> &operation,
                                  const std::function<void(uint64_t n)> &check) {
  // An operation that keeps allocating for ever would make this loop for ever too.
  constexpr uint64_t kMostAllocations = 100000;
  for (uint64_t n = 1; n <= kMostAllocations; ++n) {
    const size_t blocksBefore = platform.TotalOutstandingBlocks();
    const uint64_t callsBefore = platform.AllocationCalls();
    platform.FailAllocationAt(n);
    operation();
    const bool reached = platform.AllocationCalls() - callsBefore >= n;
    platform.FailAllocationAt(0);
    // With three allocations, runs 1 to 3 fail one each; run 4 counts 3 calls, fewer than 4, so 3
    // is returned.
    if (!reached) return n - 1;
    check(n);
    EXPECT_EQ(platform.TotalOutstandingBlocks(), blocksBefore)
        << "pool blocks left after allocation " << n << " failed";
  }
  ADD_FAILURE() << "the operation still allocates after " << kMostAllocations << " allocations";
  return kMostAllocations;
}

}  // namespace vesk::test
