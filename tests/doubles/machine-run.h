// Runs part of a test in a machine (host/machine/machine.h), the way a boot runs: a
// ResetSystem inside it ends the machine and the test goes on with how it ended. Checks
// that fail inside the machine fail the running test.
#pragma once

#include <functional>

#include "host/machine/machine.h"

namespace vesk::test {

// `body` runs in a new machine; its end (returned, reset with the call, or stopped).
vesk::host::MachineEnd RunInMachine(const std::function<void()> &body);

// The reset that ended `end`, or a test failure and null when it was not a reset.
const vesk::host::ResetRecord *ResetOf(const vesk::host::MachineEnd &end);

}  // namespace vesk::test
