#include <cstdio>
#include <cstdlib>

#include "support/fault-report.h"

namespace {

UINTN ReportCount = 0;
FaultReportObserver Observer = nullptr;

}  // namespace

VOID ReportFault(const CHAR8 *Source, const CHAR8 *What) {
  ++ReportCount;
  if (Observer != nullptr) {
    Observer(Source, What);
    return;
  }
  std::fprintf(stderr, "vesk: %s fault: %s\n", Source, What);
  std::fflush(stderr);
  std::abort();
}

UINTN FaultReportCount() { return ReportCount; }

VOID SetFaultReportObserver(FaultReportObserver NewObserver) { Observer = NewObserver; }
