// Shared pieces for the platform tests: the test doubles they use (protocol GUIDs with no
// meaning beyond the tests, a configurable driver-model driver, device path builders) and
// a hand-made PE32+ image.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "tests/doubles/device-paths.h"
#include "tests/doubles/fake-driver.h"

namespace vesk::test {

// A minimal PE32+ boot-service driver whose entry point allocates 16 bytes of pool
// (and leaks them) and returns AllocatePool's status; with `failing`, an entry point that
// returns EFI_UNSUPPORTED instead.
std::vector<uint8_t> BuildAllocatingPe(bool failing = false);

}  // namespace vesk::test
