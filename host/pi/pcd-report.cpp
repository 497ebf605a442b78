/*
 * Turns the tokens a running PCD driver lists into entries, and entries into text. The entry form
 * of PcdReport locates the protocols, walks the plain tokens, then each token space, and last
 * matches 8-byte values against the known addresses. Both walks pass their getters to ReadValue,
 * which stores the value as bytes. An entry with a nonzero width holds exactly that many bytes,
 * and the later steps index them on that promise. The text functions work from a finished entry
 * and call no protocol.
 */
#include "host/pi/pcd-report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/helpers/names.h"
#include "uefi/pcd.h"

namespace vesk::host {
namespace {

// A driver that never ends an enumeration must not hang the report: no database holds
// more than 65,535 tokens, so twice that many steps means a loop.
constexpr size_t kMaxSteps = 2 * 65536;

struct Protocols {
  PCD_NATIVE_PROTOCOL *native = nullptr;
  EFI_PCD_PROTOCOL *pi = nullptr;
  // The two information protocols may stay null; the walks test them before each use. The other
  // pointers must be set.
  PCD_NATIVE_INFO_PROTOCOL *nativeInfo = nullptr;
  EFI_GET_PCD_INFO_PROTOCOL *info = nullptr;
  EFI_BOOT_SERVICES *bootServices = nullptr;
};

// Takes the name out of an info record and gives its pool block back.
std::string TakeName(const Protocols &p, EFI_PCD_INFO &info) {
  if (info.PcdName == nullptr) return "-";
  // The copy has to come before FreePool. The 4096 limit bounds the scan when the name has no
  // terminator.
  std::string name(info.PcdName, strnlen(info.PcdName, 4096));
  p.bootServices->FreePool(info.PcdName);
  info.PcdName = nullptr;
  return name.empty() ? "-" : name;
}

// Reads one token's value into the entry: typed for the fixed sizes, the bytes behind
// the pointer otherwise.
template <typename Typed, typename Pointer>
void ReadValue(PcdReportEntry &e, EFI_PCD_TYPE type, bool typeKnown, Typed typed, Pointer pointer) {
  size_t width = 0;
  if (typeKnown) {
    switch (type) {
      case EFI_PCD_TYPE_8:
        width = 1;
        break;
      case EFI_PCD_TYPE_BOOL:
        width = 1;
        e.boolean = true;
        break;
      case EFI_PCD_TYPE_16:
        width = 2;
        break;
      case EFI_PCD_TYPE_32:
        width = 4;
        break;
      case EFI_PCD_TYPE_64:
        width = 8;
        break;
      // Other types leave width at 0 and so take the pointer path.
      default:
        break;
    }
  }
  // The typed getter is used only when the reported type and size agree: a 32-bit type with size 4
  // is read typed, the same type with size 8 goes through the pointer.
  if (width != 0 && width == e.size) {
    e.width = width;
    uint64_t v = typed(width);
    // Lowest byte first: 10 with width 2 is stored as 0x0A, 0x00.
    for (size_t i = 0; i < width; ++i) e.bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return;
  }
  // The switch may have set this for a BOOLEAN whose size is not 1; such a value is reported as
  // bytes.
  e.boolean = false;
  const void *data = pointer();
  if (data == nullptr) {
    e.readable = false;
    return;
  }
  const auto *bytes = static_cast<const uint8_t *>(data);
  e.bytes.assign(bytes, bytes + e.size);
}

void PlainTokens(const Protocols &p, std::vector<PcdReportEntry> *entries) {
  UINTN number = 0;
  for (size_t step = 0; step < kMaxSteps; ++step) {
    // The null GUID selects the plain tokens. The number is both input and output: 0 starts the
    // walk, so getting 0 back means the end, and going on would start over.
    if (p.native->GetNextToken(nullptr, &number) != EFI_SUCCESS || number == 0) return;
    UINTN n = number;
    PcdReportEntry e;
    e.number = n;
    e.size = p.native->TokenGetSize(n);
    // Zeroed because PcdType is passed on even when the lookup fails; ReadValue then ignores it.
    EFI_PCD_INFO info{};
    bool known = p.nativeInfo != nullptr && p.nativeInfo->TokenGetInfo(n, &info) == EFI_SUCCESS;
    if (known) e.name = TakeName(p, info);
    auto typed = [&](size_t width) -> uint64_t {
      switch (width) {
        case 1:
          return p.native->TokenGet8(n);
        case 2:
          return p.native->TokenGet16(n);
        case 4:
          return p.native->TokenGet32(n);
        default:
          return p.native->TokenGet64(n);
      }
    };
    auto pointer = [&]() { return p.native->TokenGetPtr(n); };
    ReadValue(e, info.PcdType, known, typed, pointer);
    entries->push_back(std::move(e));
  }
}

void SpaceTokens(const Protocols &p, const EFI_GUID &space, std::vector<PcdReportEntry> *entries) {
  UINTN number = 0;
  for (size_t step = 0; step < kMaxSteps; ++step) {
    if (p.pi->GetNextToken(&space, &number) != EFI_SUCCESS) return;
    UINTN n = number;
    PcdReportEntry e;
    e.inSpace = true;
    e.space = space;
    e.number = n;
    e.size = p.pi->GetSize(&space, n);
    EFI_PCD_INFO info{};
    bool known = p.info != nullptr && p.info->GetInfo(&space, n, &info) == EFI_SUCCESS;
    if (known) e.name = TakeName(p, info);
    auto typed = [&](size_t width) -> uint64_t {
      switch (width) {
        case 1:
          return p.pi->Get8(&space, n);
        case 2:
          return p.pi->Get16(&space, n);
        case 4:
          return p.pi->Get32(&space, n);
        default:
          return p.pi->Get64(&space, n);
      }
    };
    auto pointer = [&]() { return p.pi->GetPtr(&space, n); };
    ReadValue(e, info.PcdType, known, typed, pointer);
    entries->push_back(std::move(e));
    // Checked after the entry is stored, unlike in PlainTokens: a successful step that yields 0 is
    // still reported, then the walk stops before 0 would restart it.
    if (number == 0) return;
  }
}

bool Printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

// The lookup yields an untyped pointer, so T must be the type that belongs to guid. Null means not
// found, and the caller decides whether that matters.
template <typename T>
T *Locate(EFI_BOOT_SERVICES *bootServices, const EFI_GUID &guid) {
  VOID *interface = nullptr;
  if (bootServices->LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<T *>(interface);
}

}  // namespace

EFI_STATUS PcdReport(Platform &platform, std::vector<PcdReportEntry> *entries,
                     const std::vector<std::pair<uint64_t, std::string>> &knownAddresses) {
  if (entries == nullptr) return EFI_INVALID_PARAMETER;
  entries->clear();
  // Held until return, so it spans every protocol call below.
  CurrentPlatformGuard guard(platform);
  Protocols p;
  p.bootServices = platform.BootServices();
  p.native = Locate<PCD_NATIVE_PROTOCOL>(p.bootServices, PCD_NATIVE_PROTOCOL_GUID);
  p.pi = Locate<EFI_PCD_PROTOCOL>(p.bootServices, EFI_PCD_PROTOCOL_GUID);
  if (p.native == nullptr || p.pi == nullptr) return EFI_NOT_FOUND;
  p.nativeInfo = Locate<PCD_NATIVE_INFO_PROTOCOL>(p.bootServices, PCD_NATIVE_INFO_PROTOCOL_GUID);
  p.info = Locate<EFI_GET_PCD_INFO_PROTOCOL>(p.bootServices, EFI_GET_PCD_INFO_PROTOCOL_GUID);

  PlainTokens(p, entries);

  const EFI_GUID *space = nullptr;
  std::vector<EFI_GUID> seen;
  for (size_t step = 0; step < kMaxSteps; ++step) {
    if (p.pi->GetNextTokenSpace(&space) != EFI_SUCCESS || space == nullptr) break;
    // Copied so that later comparisons go by value and do not depend on the driver's pointer.
    EFI_GUID copy = *space;
    bool repeated = false;
    for (const EFI_GUID &g : seen) repeated = repeated || std::memcmp(&g, &copy, sizeof copy) == 0;
    // A space seen before means the enumeration has wrapped; going on would list its tokens twice.
    if (repeated) break;
    seen.push_back(copy);
    SpaceTokens(p, copy, entries);
  }

  for (PcdReportEntry &e : *entries) {
    // Only 8-byte typed values can hold a host address.
    if (e.width != 8) continue;
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(e.bytes[i]) << (8 * i);
    // There is no early exit, so the last match names an address listed twice. Zero never matches.
    for (const auto &[address, name] : knownAddresses)
      if (v == address && v != 0) e.knownAddress = name;
  }
  return EFI_SUCCESS;
}

PcdBytesReading ReadPcdBytes(const std::vector<uint8_t> &bytes) {
  size_t n = bytes.size();
  // A lone zero byte is too short to count as text and stays bytes.
  bool ascii = n >= 2 && bytes[n - 1] == 0;
  for (size_t i = 0; ascii && i + 1 < n; ++i) ascii = Printable(bytes[i]);
  if (ascii) return {PcdBytesReading::kAscii, std::string(bytes.begin(), bytes.end() - 1)};
  // No value passes both tests: ASCII needs a printable byte before the last, UCS-2 a zero there.
  // 0x41 0x00 0x00 0x00 fails the first and reads as L"A".
  bool ucs2 = n >= 4 && n % 2 == 0 && bytes[n - 1] == 0 && bytes[n - 2] == 0;
  for (size_t i = 0; ucs2 && i + 2 < n; i += 2) ucs2 = Printable(bytes[i]) && bytes[i + 1] == 0;
  if (ucs2) {
    std::string text;
    for (size_t i = 0; i + 2 < n; i += 2) text += static_cast<char>(bytes[i]);
    return {PcdBytesReading::kUcs2, text};
  }
  return {PcdBytesReading::kBytes, {}};
}

const char *PcdNotationName(PcdBytesReading::Kind kind) {
  switch (kind) {
    case PcdBytesReading::kAscii:
      return "ascii";
    case PcdBytesReading::kUcs2:
      return "ucs2";
    default:
      return "bytes";
  }
}

std::string PcdBytesText(const std::vector<uint8_t> &bytes) {
  PcdBytesReading reading = ReadPcdBytes(bytes);
  if (reading.kind != PcdBytesReading::kBytes) {
    // Quoted as a description writes text, so a quote or backslash inside reads back.
    std::string quoted = reading.kind == PcdBytesReading::kUcs2 ? "L\"" : "\"";
    for (char c : reading.text) {
      // The text a"b comes out as "a\"b".
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\"";
  }
  std::string list = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    char byte[8];
    // The longest piece, such as ", 0x56", takes 6 characters and a terminator, which fits in 8.
    std::snprintf(byte, sizeof byte, "%s0x%02X", i == 0 ? "" : ", ", bytes[i]);
    list += byte;
  }
  return list + "]";
}

std::string PcdValueText(const PcdReportEntry &e) {
  // Comes first so that the changing number behind a named address is never printed.
  if (!e.knownAddress.empty()) return "<" + e.knownAddress + ">";
  if (!e.readable) return "(unreadable)";
  if (e.width == 0) return PcdBytesText(e.bytes);
  uint64_t v = 0;
  for (size_t i = 0; i < e.width; ++i) v |= static_cast<uint64_t>(e.bytes[i]) << (8 * i);
  // A BOOLEAN holding anything but 0 or 1, say 2, is printed as a number so the odd value stays
  // visible.
  if (e.boolean && v <= 1) return v == 1 ? "true" : "false";
  return std::to_string(v);
}

std::string PcdReportLine(const PcdReportEntry &e) {
  std::string key;
  if (e.inSpace) {
    char text[64];
    // A 36-character GUID, " 0x", up to 16 digits and the terminator need 56 bytes.
    std::snprintf(text, sizeof text, "%s 0x%08" PRIX64, GuidText(e.space).c_str(), e.number);
    key = text;
  } else {
    key = "token " + std::to_string(e.number);
  }
  return key + "  " + e.name + "  size " + std::to_string(e.size) + "  value " + PcdValueText(e);
}

EFI_STATUS PcdReport(Platform &platform, std::vector<std::string> *lines,
                     const std::vector<std::pair<uint64_t, std::string>> &knownAddresses) {
  if (lines == nullptr) return EFI_INVALID_PARAMETER;
  lines->clear();
  std::vector<PcdReportEntry> entries;
  EFI_STATUS status = PcdReport(platform, &entries, knownAddresses);
  // Needs no status check: on failure the entry list is empty, so no lines are added.
  for (const PcdReportEntry &e : entries) lines->push_back(PcdReportLine(e));
  return status;
}

}  // namespace vesk::host
