// Fault reports in tests. Every test program gets the listener of fault-listener.cpp: a
// test fails when a fault is reported while it runs (support/fault-report.h: the PCD
// driver's lock taken twice, a platform destroyed with faults nobody took, a platform
// left at a raised level) unless the test takes the report itself.
#pragma once

#include <string>
#include <vector>

namespace vesk::test {

// The reports made since the running test started and not taken yet, as
// "<source>: <text>"; they no longer fail the test. For a test that means to show one.
std::vector<std::string> TakeFaultReports();

}  // namespace vesk::test
