// Reports of a rule broken where firmware would assert or crash: a driver's own (the PCD
// driver's lock taken twice) and the simulated platform's (a task-priority rule, a protocol
// left in an unloaded image, handed over as the platform goes). Every host build routes
// them through one counter, so a test program can fail the test during which the count
// grows (tests/doubles/fault-listener.cpp). The firmware build has nowhere to report to.
#pragma once

#include "uefi/base.h"

// Source names the reporter ("pcd-database-driver", "platform"); What is one line.
VOID ReportFault(const CHAR8 *Source, const CHAR8 *What);

#if !defined(VESK_FIRMWARE)
// Host build only.

// Reports made since the process started.
UINTN FaultReportCount();

// Called with every report from now on (after the count grows). Null restores the
// default: the report is printed and the process aborts, so a program nobody watches for
// reports (a fuzz target, vesk) never goes on past one.
using FaultReportObserver = VOID (*)(const CHAR8 *Source, const CHAR8 *What);
VOID SetFaultReportObserver(FaultReportObserver Observer);
#endif
