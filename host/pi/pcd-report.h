// The PCD tokens as the running PCD driver reports them: what `vesk boot --show-pcd`
// prints.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/core/platform.h"

namespace vesk::host {

// One token as the running PCD driver reports it.
struct PcdReportEntry {
  bool inSpace = false;  // listed under its token space (else by global number)
  EFI_GUID space{};
  uint64_t number = 0;  // the global number, or the token-space number
  std::string name = "-";
  size_t size = 0;
  size_t width = 0;            // 1, 2, 4 or 8 for a fixed-size value read typed; 0 for bytes
  bool boolean = false;        // a BOOLEAN token
  bool readable = true;        // false when the driver gave no pointer
  std::vector<uint8_t> bytes;  // the value, little-endian for fixed sizes
  std::string knownAddress;    // set when the value is a host address the platform named
};

// Asks the installed PCD protocols exactly as another driver would: first every plain
// token in GetNextToken order, then, for each token space in GetNextTokenSpace order, its
// tokens in GetNextToken order. A value equal to one of `knownAddresses` (host addresses
// that change from run to run, such as the mapped area's base) carries that address's
// name, so a report prints the same on every run.
// EFI_NOT_FOUND (no entries) when PCD_NATIVE_PROTOCOL or EFI_PCD_PROTOCOL is not
// installed; the information protocols are optional (names then show "-").
EFI_STATUS PcdReport(Platform &platform, std::vector<PcdReportEntry> *entries,
                     const std::vector<std::pair<uint64_t, std::string>> &knownAddresses = {});

// What the bytes of a pointer value hold: printable ASCII ending in its terminator, such
// UCS-2, or else plain bytes. `text` is the text without its terminator.
struct PcdBytesReading {
  enum Kind { kBytes, kAscii, kUcs2 } kind = kBytes;
  std::string text;
};
PcdBytesReading ReadPcdBytes(const std::vector<uint8_t> &bytes);
// "bytes", "ascii" or "ucs2": the JSON reports' name of the notation.
const char *PcdNotationName(PcdBytesReading::Kind kind);

// A value in the notation of `vesk pcd dump`, which is a description's notation: numbers
// in decimal, booleans as true and false, pointer values as "text" (ASCII with its
// terminator), L"text" (UCS-2 with its terminator), a quote or backslash in the text
// escaped with a backslash, or else their bytes as [0x56, 0x45] (no quotes, so bytes
// never read as text); a named host address as <its name>.
std::string PcdValueText(const PcdReportEntry &entry);
std::string PcdBytesText(const std::vector<uint8_t> &bytes);

// One line per entry:
//   "token 12  gVeskPlatformTokenSpaceGuid.PcdBootTimeout  size 2  value 10"
//   "5B3A7C41-2E8D-4F6A-9C1B-7D2E4A6F8B30 0x00010001  gVesk...PcdPlatformRevision  size 4  value 65538"
std::string PcdReportLine(const PcdReportEntry &entry);

// The report as lines.
EFI_STATUS PcdReport(Platform &platform, std::vector<std::string> *lines,
                     const std::vector<std::pair<uint64_t, std::string>> &knownAddresses = {});

}  // namespace vesk::host
