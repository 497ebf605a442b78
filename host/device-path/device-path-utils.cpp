// Device path walking and the EFI_DEVICE_PATH_UTILITIES_PROTOCOL.
#include "host/device-path/device-path-utils.h"

#include <cstring>

#include "host/core/core.h"
#include "uefi/device-path-protocols.h"

namespace vesk::host {

namespace {

constexpr size_t kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

const EFI_DEVICE_PATH_PROTOCOL *At(const EFI_DEVICE_PATH_PROTOCOL *base, size_t offset) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(base) + offset);
}

// Walks to the first end node that satisfies `stop`; returns its offset, or SIZE_MAX
// when the path is malformed.
template <typename Stop>
size_t WalkTo(const EFI_DEVICE_PATH_PROTOCOL *path, Stop stop) {
  size_t at = 0;
  while (at <= kMaxDevicePathSize - kHeader) {
    const EFI_DEVICE_PATH_PROTOCOL *node = At(path, at);
    size_t length = DevicePathNodeLength(node);
    if (length < kHeader) return SIZE_MAX;
    if (IsDevicePathEndNode(node) && stop(node)) return at;
    at += length;
  }
  return SIZE_MAX;
}

// Bytes before the end-entire node (instance separators included).
size_t BodySize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  return WalkTo(path, [](const EFI_DEVICE_PATH_PROTOCOL *n) { return IsDevicePathEndEntire(n); });
}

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
  size_t total = aSize + (separator ? kHeader : 0) + bSize + (closeWithEnd ? kHeader : 0);
  EFI_DEVICE_PATH_PROTOCOL *out = NewPath(caller, total);
  if (out == nullptr) return nullptr;
  auto *p = reinterpret_cast<uint8_t *>(out);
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

UINTN EFIAPI GetDevicePathSizeService(const EFI_DEVICE_PATH_PROTOCOL *path) {
  internal::CheckServiceLevel("GetDevicePathSize", internal::kAtMostNotify);
  return DevicePathSize(path);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePathService(const EFI_DEVICE_PATH_PROTOCOL *path) {
  internal::CheckServiceLevel("DuplicateDevicePath", internal::kAtMostNotify);
  size_t size = DevicePathSize(path);
  if (size == 0) return nullptr;
  return Join(__builtin_return_address(0), path, size, false, nullptr, 0, false);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathService(const EFI_DEVICE_PATH_PROTOCOL *first,
                                                         const EFI_DEVICE_PATH_PROTOCOL *second) {
  internal::CheckServiceLevel("AppendDevicePath", internal::kAtMostNotify);
  const void *caller = __builtin_return_address(0);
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
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDeviceNodeService(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                         const EFI_DEVICE_PATH_PROTOCOL *node) {
  internal::CheckServiceLevel("AppendDeviceNode", internal::kAtMostNotify);
  const void *caller = __builtin_return_address(0);
  size_t head = 0;
  if (path != nullptr) {
    head = BodySize(path);
    if (head == SIZE_MAX) return nullptr;
  }
  if (node == nullptr) return Join(caller, path, head, false, nullptr, 0, true);
  size_t length = DevicePathNodeLength(node);
  if (length < kHeader) return nullptr;
  return Join(caller, path, head, false, node, length, true);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathInstanceService(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                                 const EFI_DEVICE_PATH_PROTOCOL *instance) {
  internal::CheckServiceLevel("AppendDevicePathInstance", internal::kAtMostNotify);
  const void *caller = __builtin_return_address(0);
  if (instance == nullptr) return nullptr;
  size_t tail = DevicePathSize(instance);
  if (tail == 0) return nullptr;
  if (path == nullptr) return Join(caller, instance, tail, false, nullptr, 0, false);
  size_t head = BodySize(path);
  if (head == SIZE_MAX) return nullptr;
  return Join(caller, path, head, true, instance, tail, false);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetNextDevicePathInstanceService(EFI_DEVICE_PATH_PROTOCOL **instance, UINTN *size) {
  internal::CheckServiceLevel("GetNextDevicePathInstance", internal::kAtMostNotify);
  const void *caller = __builtin_return_address(0);
  if (size != nullptr) *size = 0;
  if (instance == nullptr || *instance == nullptr) return nullptr;
  bool valid = false;
  size_t body = DevicePathInstanceSize(*instance, &valid);
  if (!valid) return nullptr;
  // The copy is closed with an end-entire node, and the size reported counts it.
  EFI_DEVICE_PATH_PROTOCOL *copy = Join(caller, *instance, body, false, nullptr, 0, true);
  if (copy == nullptr) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *end = At(*instance, body);
  *instance =
      IsDevicePathEndEntire(end) ? nullptr : const_cast<EFI_DEVICE_PATH_PROTOCOL *>(At(*instance, body + kHeader));
  if (size != nullptr) *size = body + kHeader;
  return copy;
}

BOOLEAN EFIAPI IsDevicePathMultiInstanceService(const EFI_DEVICE_PATH_PROTOCOL *path) {
  internal::CheckServiceLevel("IsDevicePathMultiInstance", internal::kAtMostNotify);
  if (path == nullptr) return FALSE;
  size_t firstEnd = WalkTo(path, [](const EFI_DEVICE_PATH_PROTOCOL *) { return true; });
  if (firstEnd == SIZE_MAX) return FALSE;
  return IsDevicePathEndEntire(At(path, firstEnd)) ? FALSE : TRUE;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNodeService(UINT8 type, UINT8 subType, UINT16 length) {
  internal::CheckServiceLevel("CreateDeviceNode", internal::kAtMostNotify);
  if (length < kHeader) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *node = NewPath(__builtin_return_address(0), length);
  if (node == nullptr) return nullptr;
  std::memset(node, 0, length);
  node->Type = type;
  node->SubType = subType;
  node->Length[0] = static_cast<UINT8>(length & 0xFF);
  node->Length[1] = static_cast<UINT8>(length >> 8);
  return node;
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
  return body == SIZE_MAX ? 0 : body + kHeader;
}

size_t DevicePathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *path, bool *valid) {
  *valid = false;
  if (path == nullptr) return 0;
  size_t at = WalkTo(path, [](const EFI_DEVICE_PATH_PROTOCOL *) { return true; });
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
  return sa != 0 && sa == DevicePathSize(b) && std::memcmp(a, b, sa) == 0;
}

std::vector<uint8_t> EndDevicePath() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

void InstallDevicePathUtilities(void **handle) {
  *handle = nullptr;
  internal::C().Install(handle, &EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID,
                        const_cast<EFI_DEVICE_PATH_UTILITIES_PROTOCOL *>(&kUtilities));
}

}  // namespace vesk::host
