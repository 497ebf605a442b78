#include "tools/vesk/pcd-report-json.h"

#include <cstdio>
#include <string>

#include "host/helpers/names.h"

namespace vesk::tool {

nlohmann::json PcdReportEntryJson(const host::PcdReportEntry &e) {
  nlohmann::json t;
  if (e.inSpace) {
    t["space_guid"] = host::GuidText(e.space);
    t["space_number"] = e.number;
  } else {
    t["number"] = e.number;
  }
  t["name"] = e.name == "-" ? nlohmann::json() : nlohmann::json(e.name);
  t["size"] = e.size;
  if (!e.knownAddress.empty()) {
    t["value"] = nullptr;
    t["host_address_of"] = e.knownAddress;
  } else if (!e.readable) {
    t["value"] = nullptr;
  } else if (e.width != 0) {
    uint64_t v = 0;
    for (size_t i = 0; i < e.width; ++i) v |= static_cast<uint64_t>(e.bytes[i]) << (8 * i);
    if (e.boolean && v <= 1) {
      t["value"] = v == 1;
    } else {
      t["value"] = v;
    }
  } else {
    // As `vesk pcd dump --json` gives pointer values: their bytes in hex, the notation
    // they are read in, and the text when they hold one.
    std::string hex;
    for (uint8_t b : e.bytes) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02X", b);
      hex += pair;
    }
    t["value"] = hex;
    host::PcdBytesReading reading = host::ReadPcdBytes(e.bytes);
    t["notation"] = host::PcdNotationName(reading.kind);
    if (reading.kind != host::PcdBytesReading::kBytes) t["text"] = reading.text;
  }
  return t;
}

nlohmann::json PcdReportJson(const std::vector<host::PcdReportEntry> &entries) {
  nlohmann::json tokens = nlohmann::json::array();
  for (const auto &e : entries) tokens.push_back(PcdReportEntryJson(e));
  return tokens;
}

// A console for a boot nobody watches: no screens, no keys, boot lines kept for when
// something went wrong.

}  // namespace vesk::tool
