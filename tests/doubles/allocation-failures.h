// Fault injection: an operation run once with each of its pool allocations failing in turn.
#pragma once

#include <cstdint>
#include <functional>

#include "host/core/platform.h"

namespace vesk::test {

// Runs `operation` with its first, second, ... pool allocation on `platform` failing, one
// failure per run, until a run ends without reaching the allocation meant to fail. After
// each run that did reach it, `check(n)` judges the outcome (n: the failed allocation,
// from 1) and may free what the operation handed out; then the platform must hold as
// many pool blocks as before the run. Returns the number of runs that failed an
// allocation; the final, complete run is left to the caller to judge.
//
// `operation` must start from the same state on every run: undo in `check` whatever a
// run leaves behind (or make `operation` set its own state up).
uint64_t ForEachAllocationFailure(host::Platform &platform, const std::function<void()> &operation,
                                  const std::function<void(uint64_t n)> &check);

}  // namespace vesk::test
