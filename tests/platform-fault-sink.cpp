// Linked into every test program that runs the simulated platform: a platform destroyed
// with faults nobody took fails the test that was running, the way a leak does.
#include <gtest/gtest.h>

#include "host/core/platform.h"

namespace {

void FailTest(const std::string &fault) { ADD_FAILURE() << "platform fault: " << fault; }

[[maybe_unused]] const bool kInstalled = [] {
  vesk::host::SetPlatformFaultSink(FailTest);
  return true;
}();

}  // namespace
