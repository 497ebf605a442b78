#include "support/fault-report.h"

VOID ReportFault(const CHAR8 *Source, const CHAR8 *What) {}
