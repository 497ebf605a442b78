// The listener that fails a test during which a fault is reported (fault-reports.h). It is
// linked into every test program and registers itself before main runs, so no fixture can
// forget it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fault-report.h"
#include "tests/doubles/fault-reports.h"

namespace vesk::test {
namespace {

// The count when the running test started, plus the reports it took.
UINTN gTaken = 0;
std::vector<std::string> gReports;  // made since the running test started, not taken

std::string Lines(const std::vector<std::string> &reports) {
  std::string text;
  for (const std::string &report : reports) text += "\n  " + report;
  return text;
}

VOID Record(const CHAR8 *source, const CHAR8 *what) {
  std::string report = std::string(source) + ": " + what;
  // Outside a test (a suite's set-up, an environment) the program as a whole fails.
  if (::testing::UnitTest::GetInstance()->current_test_info() == nullptr) {
    ADD_FAILURE() << "fault reported outside a test:\n  " << report;
    return;
  }
  gReports.push_back(report);
}

class FaultListener : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest &) override { SetFaultReportObserver(Record); }
  void OnTestStart(const ::testing::TestInfo &) override {
    gTaken = FaultReportCount();
    gReports.clear();
  }
  // Runs before the result printer's OnTestEnd (end events go to the listeners in reverse
  // order), so the failure is the test's own.
  void OnTestEnd(const ::testing::TestInfo &) override {
    if (FaultReportCount() > gTaken) {
      ADD_FAILURE() << FaultReportCount() - gTaken << " fault report(s) during this test:" << Lines(gReports);
    }
    gReports.clear();
  }
  // After the tests (static destructors) nobody can fail a test: back to printing and
  // stopping the program.
  void OnTestProgramEnd(const ::testing::UnitTest &) override { SetFaultReportObserver(nullptr); }
};

[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FaultListener);
  return true;
}();

}  // namespace

std::vector<std::string> TakeFaultReports() {
  gTaken = FaultReportCount();
  return std::exchange(gReports, {});
}

}  // namespace vesk::test
