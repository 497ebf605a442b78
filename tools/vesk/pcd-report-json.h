// The PCD report of a boot as JSON, for `vesk boot --show-pcd --json` and `vesk pcd show
// --json`: numbers and booleans as JSON values, pointer values as the hex of their bytes
// (as `vesk pcd dump --json` gives them) with their text beside them when they hold one.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "host/pi/pcd-report.h"

namespace vesk::tool {

nlohmann::json PcdReportEntryJson(const host::PcdReportEntry &entry);
// An array of the entries, in report order.
nlohmann::json PcdReportJson(const std::vector<host::PcdReportEntry> &entries);

}  // namespace vesk::tool
