// Device path walking and the EFI_DEVICE_PATH_UTILITIES_PROTOCOL.
#include "host/device-path/device-path-utils.h"

#include <cstring>

#include "host/core/core.h"
#include "host/core/member-trace.h"
#include "uefi/device-path-protocols.h"

namespace vesk::host {

namespace {

// Four bytes: type, subtype and a 16-bit little-endian length that counts these four too. It is
// therefore both the shortest valid node length and the size of an end node.
constexpr size_t kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// Offsets are in bytes, so the pointer goes through uint8_t; adding to the node pointer directly
// would step four bytes at a time.
const EFI_DEVICE_PATH_PROTOCOL *At(const EFI_DEVICE_PATH_PROTOCOL *base, size_t offset) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(base) + offset);
}

// Walks to the first end node that satisfies `stop`; returns its offset, or SIZE_MAX
// when the path is malformed.
template <typename Stop>
size_t WalkTo(const EFI_DEVICE_PATH_PROTOCOL *path, Stop stop) {
  size_t at = 0;
  // Subtracting the header keeps all four bytes of a node inside the limit before its length is
  // read; the last offset looked at is 65532.
  while (at <= kMaxDevicePathSize - kHeader) {
    const EFI_DEVICE_PATH_PROTOCOL *node = At(path, at);
    size_t length = DevicePathNodeLength(node);
    if (length < kHeader) return SIZE_MAX;
    // The predicate is asked about end nodes alone. One it turns down is stepped over by its
    // length like an ordinary node: nodes of 12 and 6 bytes and then an accepted end return 18.
    if (IsDevicePathEndNode(node) && stop(node)) return at;
    at += length;
  }
  return SIZE_MAX;
}

// Bytes before the end-entire node (instance separators included).
size_t BodySize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  return WalkTo(path, [](const EFI_DEVICE_PATH_PROTOCOL *n) { return IsDevicePathEndEntire(n); });
}

// The block is charged to the image that holds returnAddress. Each service must therefore take
// __builtin_return_address(0) itself and hand it down; taken in here, it would point into this
// file.
EFI_DEVICE_PATH_PROTOCOL *NewPath(const void *returnAddress, size_t size) {
  internal::Core &c = internal::C();
  void *block = nullptr;
  if (EFI_ERROR(c.Allocate(EfiBootServicesData, size, &block, c.OwnerOf(returnAddress)))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
}

void PutEnd(uint8_t *at, UINT8 subType) {
  at[0] = END_DEVICE_PATH_TYPE;
  at[1] = subType;
  at[2] = kHeader;
  at[3] = 0;
}

// Concatenation of `a` (its first aSize bytes), an optional separator, `b` (bSize bytes),
// and an end-entire node when `closeWithEnd`.
EFI_DEVICE_PATH_PROTOCOL *Join(const void *caller, const void *a, size_t aSize, bool separator, const void *b,
                               size_t bSize, bool closeWithEnd) {
  // The pieces are sized exactly. An 18-byte body, a separator and a 10-byte path that brings its
  // own end node take 18 + 4 + 10 = 32 bytes; two empty pieces with closeWithEnd give a lone
  // 4-byte end node.
  size_t total = aSize + (separator ? kHeader : 0) + bSize + (closeWithEnd ? kHeader : 0);
  EFI_DEVICE_PATH_PROTOCOL *out = NewPath(caller, total);
  if (out == nullptr) return nullptr;
  auto *p = reinterpret_cast<uint8_t *>(out);
  // Callers pass a null pointer with size 0 for an absent piece, and memcpy must not be given null
  // even for zero bytes.
  if (aSize != 0) std::memcpy(p, a, aSize);
  p += aSize;
  if (separator) {
    PutEnd(p, END_INSTANCE_DEVICE_PATH_SUBTYPE);
    p += kHeader;
  }
  if (bSize != 0) std::memcpy(p, b, bSize);
  p += bSize;
  if (closeWithEnd) PutEnd(p, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return out;
}

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
constexpr internal::MemberTrace kGetDevicePathSize = internal::Member(
    "DevicePathUtilities.GetDevicePathSize", internal::TraceResult::kCount, {{"DevicePath", K::kPointer}});
constexpr internal::MemberTrace kDuplicateDevicePath = internal::Member(
    "DevicePathUtilities.DuplicateDevicePath", internal::TraceResult::kPointer, {{"DevicePath", K::kPointer}});
constexpr internal::MemberTrace kAppendDevicePath =
    internal::Member("DevicePathUtilities.AppendDevicePath", internal::TraceResult::kPointer,
                     {{"Src1", K::kPointer}, {"Src2", K::kPointer}});
constexpr internal::MemberTrace kAppendDeviceNode =
    internal::Member("DevicePathUtilities.AppendDeviceNode", internal::TraceResult::kPointer,
                     {{"DevicePath", K::kPointer}, {"DeviceNode", K::kPointer}});
constexpr internal::MemberTrace kAppendDevicePathInstance =
    internal::Member("DevicePathUtilities.AppendDevicePathInstance", internal::TraceResult::kPointer,
                     {{"DevicePath", K::kPointer}, {"DevicePathInstance", K::kPointer}});
constexpr internal::MemberTrace kGetNextDevicePathInstance =
    internal::Member("DevicePathUtilities.GetNextDevicePathInstance", internal::TraceResult::kPointer,
                     {{"DevicePathInstance", K::kPointerInOut}, {"DevicePathInstanceSize", K::kCountOut}});
constexpr internal::MemberTrace kIsDevicePathMultiInstance = internal::Member(
    "DevicePathUtilities.IsDevicePathMultiInstance", internal::TraceResult::kBool, {{"DevicePath", K::kPointer}});
constexpr internal::MemberTrace kCreateDeviceNode =
    internal::Member("DevicePathUtilities.CreateDeviceNode", internal::TraceResult::kPointer,
                     {{"NodeType", K::kHex}, {"NodeSubType", K::kHex}, {"NodeLength", K::kCount}});
}  // namespace

UINTN EFIAPI GetDevicePathSizeService(const EFI_DEVICE_PATH_PROTOCOL *path) {
  return internal::TraceMember<kGetDevicePathSize>(
      __builtin_return_address(0),
      [&]() -> UINTN {
        internal::CheckServiceLevel("GetDevicePathSize", internal::kAtMostNotify);
        return DevicePathSize(path);
      },
      path);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePathService(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kDuplicateDevicePath>(
      caller,
      [&]() -> EFI_DEVICE_PATH_PROTOCOL * {
        internal::CheckServiceLevel("DuplicateDevicePath", internal::kAtMostNotify);
        size_t size = DevicePathSize(path);
        if (size == 0) return nullptr;
        return Join(caller, path, size, false, nullptr, 0, false);
      },
      path);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathService(const EFI_DEVICE_PATH_PROTOCOL *first,
                                                         const EFI_DEVICE_PATH_PROTOCOL *second) {
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kAppendDevicePath>(
      caller,
      [&]() -> EFI_DEVICE_PATH_PROTOCOL * {
        internal::CheckServiceLevel("AppendDevicePath", internal::kAtMostNotify);
        if (first == nullptr && second == nullptr) return Join(caller, nullptr, 0, false, nullptr, 0, true);
        if (first == nullptr || second == nullptr) {
          const EFI_DEVICE_PATH_PROTOCOL *only = first != nullptr ? first : second;
          size_t size = DevicePathSize(only);
          return size == 0 ? nullptr : Join(caller, only, size, false, nullptr, 0, false);
        }
        size_t head = BodySize(first);
        size_t tail = DevicePathSize(second);
        if (head == SIZE_MAX || tail == 0) return nullptr;
        return Join(caller, first, head, false, second, tail, false);
      },
      first, second);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDeviceNodeService(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                         const EFI_DEVICE_PATH_PROTOCOL *node) {
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kAppendDeviceNode>(
      caller,
      [&]() -> EFI_DEVICE_PATH_PROTOCOL * {
        internal::CheckServiceLevel("AppendDeviceNode", internal::kAtMostNotify);
        size_t head = 0;
        if (path != nullptr) {
          head = BodySize(path);
          if (head == SIZE_MAX) return nullptr;
        }
        if (node == nullptr) return Join(caller, path, head, false, nullptr, 0, true);
        size_t length = DevicePathNodeLength(node);
        if (length < kHeader) return nullptr;
        return Join(caller, path, head, false, node, length, true);
      },
      path, node);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathInstanceService(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                                 const EFI_DEVICE_PATH_PROTOCOL *instance) {
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kAppendDevicePathInstance>(
      caller,
      [&]() -> EFI_DEVICE_PATH_PROTOCOL * {
        internal::CheckServiceLevel("AppendDevicePathInstance", internal::kAtMostNotify);
        if (instance == nullptr) return nullptr;
        size_t tail = DevicePathSize(instance);
        if (tail == 0) return nullptr;
        if (path == nullptr) return Join(caller, instance, tail, false, nullptr, 0, false);
        size_t head = BodySize(path);
        if (head == SIZE_MAX) return nullptr;
        return Join(caller, path, head, true, instance, tail, false);
      },
      path, instance);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetNextDevicePathInstanceService(EFI_DEVICE_PATH_PROTOCOL **instance, UINTN *size) {
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kGetNextDevicePathInstance>(
      caller,
      [&]() -> EFI_DEVICE_PATH_PROTOCOL * {
        internal::CheckServiceLevel("GetNextDevicePathInstance", internal::kAtMostNotify);
        if (size != nullptr) *size = 0;
        if (instance == nullptr || *instance == nullptr) return nullptr;
        bool valid = false;
        size_t body = DevicePathInstanceSize(*instance, &valid);
        if (!valid) return nullptr;
        // The copy is closed with an end-entire node, and the size reported counts it.
        EFI_DEVICE_PATH_PROTOCOL *copy = Join(caller, *instance, body, false, nullptr, 0, true);
        if (copy == nullptr) return nullptr;
        const EFI_DEVICE_PATH_PROTOCOL *end = At(*instance, body);
        *instance = IsDevicePathEndEntire(end) ? nullptr
                                               : const_cast<EFI_DEVICE_PATH_PROTOCOL *>(At(*instance, body + kHeader));
        if (size != nullptr) *size = body + kHeader;
        return copy;
      },
      instance, size);
}

BOOLEAN EFIAPI IsDevicePathMultiInstanceService(const EFI_DEVICE_PATH_PROTOCOL *path) {
  return internal::TraceMember<kIsDevicePathMultiInstance>(
      __builtin_return_address(0),
      [&]() -> BOOLEAN {
        internal::CheckServiceLevel("IsDevicePathMultiInstance", internal::kAtMostNotify);
        if (path == nullptr) return FALSE;
        size_t firstEnd = WalkTo(path, [](const EFI_DEVICE_PATH_PROTOCOL *) { return true; });
        if (firstEnd == SIZE_MAX) return FALSE;
        return IsDevicePathEndEntire(At(path, firstEnd)) ? FALSE : TRUE;
      },
      path);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNodeService(UINT8 type, UINT8 subType, UINT16 length) {
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kCreateDeviceNode>(
      caller,
      [&]() -> EFI_DEVICE_PATH_PROTOCOL * {
        internal::CheckServiceLevel("CreateDeviceNode", internal::kAtMostNotify);
        if (length < kHeader) return nullptr;
        EFI_DEVICE_PATH_PROTOCOL *node = NewPath(caller, length);
        if (node == nullptr) return nullptr;
        std::memset(node, 0, length);
        node->Type = type;
        node->SubType = subType;
        node->Length[0] = static_cast<UINT8>(length & 0xFF);
        node->Length[1] = static_cast<UINT8>(length >> 8);
        return node;
      },
      type, subType, length);
}

constexpr EFI_DEVICE_PATH_UTILITIES_PROTOCOL kUtilities = {
    GetDevicePathSizeService,         DuplicateDevicePathService,      AppendDevicePathService,
    AppendDeviceNodeService,          AppendDevicePathInstanceService, GetNextDevicePathInstanceService,
    IsDevicePathMultiInstanceService, CreateDeviceNodeService,
};

}  // namespace

size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return 0;
  size_t body = BodySize(path);
  // 0 is free to mean failure, because even an empty path measures 4 bytes.
  return body == SIZE_MAX ? 0 : body + kHeader;
}

size_t DevicePathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *path, bool *valid) {
  *valid = false;
  if (path == nullptr) return 0;
  size_t at = WalkTo(path, [](const EFI_DEVICE_PATH_PROTOCOL *) { return true; });
  // A path that starts with an end node has a valid first instance of 0 bytes, so the flag and not
  // the size tells failure apart.
  if (at == SIZE_MAX) return 0;
  *valid = true;
  return at;
}

std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  size_t size = DevicePathSize(path);
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  return size == 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + size);
}

bool DevicePathEqual(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b) {
  size_t sa = DevicePathSize(a);
  // The nonzero test also rules out null, so memcmp sees only paths that were walked to their end.
  return sa != 0 && sa == DevicePathSize(b) && std::memcmp(a, b, sa) == 0;
}

std::vector<uint8_t> EndDevicePath() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

void InstallDevicePathUtilities(void **handle) {
  *handle = nullptr;
  internal::C().Install(handle, &EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID,
                        const_cast<EFI_DEVICE_PATH_UTILITIES_PROTOCOL *>(&kUtilities));
}

}  // namespace vesk::host
