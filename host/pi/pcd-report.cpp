#include "host/pi/pcd-report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/core/names.h"
#include "uefi/pcd.h"

namespace vesk::host {
namespace {

// A driver that never ends an enumeration must not hang the report: no database holds
// more than 65,535 tokens, so twice that many steps means a loop.
constexpr size_t kMaxSteps = 2 * 65536;

struct Protocols {
  PCD_NATIVE_PROTOCOL *native = nullptr;
  EFI_PCD_PROTOCOL *pi = nullptr;
  PCD_NATIVE_INFO_PROTOCOL *nativeInfo = nullptr;
  EFI_GET_PCD_INFO_PROTOCOL *info = nullptr;
  EFI_BOOT_SERVICES *bootServices = nullptr;
};

// Takes the name out of an info record and gives its pool block back.
std::string TakeName(const Protocols &p, EFI_PCD_INFO &info) {
  if (info.PcdName == nullptr) return "-";
  std::string name(info.PcdName, strnlen(info.PcdName, 4096));
  p.bootServices->FreePool(info.PcdName);
  info.PcdName = nullptr;
  return name.empty() ? "-" : name;
}

std::string HexNumber(uint64_t value, size_t width) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*" PRIX64, static_cast<int>(2 * width), value);
  return text;
}

std::string HexBytes(const void *data, size_t size) {
  if (data == nullptr) return "(unreadable)";
  if (size == 0) return "(empty)";
  std::string text;
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02X", i == 0 ? "" : " ", bytes[i]);
    text += pair;
  }
  return text;
}

// The value text of a token: a typed read for the fixed types, the bytes behind the
// pointer read otherwise.
template <typename Typed, typename Pointer>
std::string ValueText(EFI_PCD_TYPE type, bool typeKnown, size_t size, Typed typed, Pointer pointer) {
  size_t width = 0;
  if (typeKnown) {
    switch (type) {
      case EFI_PCD_TYPE_8:
      case EFI_PCD_TYPE_BOOL: width = 1; break;
      case EFI_PCD_TYPE_16: width = 2; break;
      case EFI_PCD_TYPE_32: width = 4; break;
      case EFI_PCD_TYPE_64: width = 8; break;
      default: break;
    }
  }
  if (width != 0 && width == size) return HexNumber(typed(width), width);
  return HexBytes(pointer(), size);
}

std::string Line(const std::string &key, const std::string &name, size_t size, const std::string &value) {
  return key + "  " + name + "  size " + std::to_string(size) + "  value " + value;
}

void PlainTokens(const Protocols &p, std::vector<std::string> *lines) {
  UINTN number = 0;
  for (size_t step = 0; step < kMaxSteps; ++step) {
    if (p.native->GetNextToken(nullptr, &number) != EFI_SUCCESS || number == 0) return;
    UINTN n = number;
    size_t size = p.native->TokenGetSize(n);
    EFI_PCD_INFO info{};
    bool known = p.nativeInfo != nullptr && p.nativeInfo->TokenGetInfo(n, &info) == EFI_SUCCESS;
    std::string name = known ? TakeName(p, info) : "-";
    auto typed = [&](size_t width) -> uint64_t {
      switch (width) {
        case 1: return p.native->TokenGet8(n);
        case 2: return p.native->TokenGet16(n);
        case 4: return p.native->TokenGet32(n);
        default: return p.native->TokenGet64(n);
      }
    };
    auto pointer = [&]() { return p.native->TokenGetPtr(n); };
    lines->push_back(Line("token " + std::to_string(n), name, size, ValueText(info.PcdType, known, size, typed, pointer)));
  }
}

void SpaceTokens(const Protocols &p, const EFI_GUID &space, std::vector<std::string> *lines) {
  UINTN number = 0;
  for (size_t step = 0; step < kMaxSteps; ++step) {
    if (p.pi->GetNextToken(&space, &number) != EFI_SUCCESS) return;
    UINTN n = number;
    size_t size = p.pi->GetSize(&space, n);
    EFI_PCD_INFO info{};
    bool known = p.info != nullptr && p.info->GetInfo(&space, n, &info) == EFI_SUCCESS;
    std::string name = known ? TakeName(p, info) : "-";
    auto typed = [&](size_t width) -> uint64_t {
      switch (width) {
        case 1: return p.pi->Get8(&space, n);
        case 2: return p.pi->Get16(&space, n);
        case 4: return p.pi->Get32(&space, n);
        default: return p.pi->Get64(&space, n);
      }
    };
    auto pointer = [&]() { return p.pi->GetPtr(&space, n); };
    char key[64];
    std::snprintf(key, sizeof key, "%s 0x%08" PRIX64, GuidText(space).c_str(), static_cast<uint64_t>(n));
    lines->push_back(Line(key, name, size, ValueText(info.PcdType, known, size, typed, pointer)));
    if (number == 0) return;
  }
}

template <typename T>
T *Locate(EFI_BOOT_SERVICES *bootServices, const EFI_GUID &guid) {
  VOID *interface = nullptr;
  if (bootServices->LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<T *>(interface);
}

}  // namespace

EFI_STATUS PcdReport(Platform &platform, std::vector<std::string> *lines) {
  if (lines == nullptr) return EFI_INVALID_PARAMETER;
  lines->clear();
  CurrentPlatformGuard guard(platform);
  Protocols p;
  p.bootServices = platform.BootServices();
  p.native = Locate<PCD_NATIVE_PROTOCOL>(p.bootServices, PCD_NATIVE_PROTOCOL_GUID);
  p.pi = Locate<EFI_PCD_PROTOCOL>(p.bootServices, EFI_PCD_PROTOCOL_GUID);
  if (p.native == nullptr || p.pi == nullptr) return EFI_NOT_FOUND;
  p.nativeInfo = Locate<PCD_NATIVE_INFO_PROTOCOL>(p.bootServices, PCD_NATIVE_INFO_PROTOCOL_GUID);
  p.info = Locate<EFI_GET_PCD_INFO_PROTOCOL>(p.bootServices, EFI_GET_PCD_INFO_PROTOCOL_GUID);

  PlainTokens(p, lines);

  const EFI_GUID *space = nullptr;
  std::vector<EFI_GUID> seen;
  for (size_t step = 0; step < kMaxSteps; ++step) {
    if (p.pi->GetNextTokenSpace(&space) != EFI_SUCCESS || space == nullptr) break;
    EFI_GUID copy = *space;
    bool repeated = false;
    for (const EFI_GUID &g : seen) repeated = repeated || std::memcmp(&g, &copy, sizeof copy) == 0;
    if (repeated) break;
    seen.push_back(copy);
    SpaceTokens(p, copy, lines);
  }
  return EFI_SUCCESS;
}

}  // namespace vesk::host
