#include <cstdio>

#include "pcd-database/pcd-driver.h"

namespace {
UINTN FaultCount = 0;
}

// The blocks the previous start-up allocated belonged to a platform that is gone; only
// the record is cleared.
VOID ResetPcdDriverState() { PcdDriver = PcdDriverState{}; }

VOID ReportPcdDriverFault(const CHAR8 *What) {
  ++FaultCount;
  std::fprintf(stderr, "pcd-database-driver fault: %s\n", What);
}

UINTN PcdDriverFaultCount() { return FaultCount; }
