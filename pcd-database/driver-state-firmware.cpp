#include "pcd-database/pcd-driver.h"

// Firmware has nowhere to report to; the lock already keeps the caller's level.
VOID ReportPcdDriverFault(const CHAR8 *What) {}
