// Device path walking for the platform, and the EFI_DEVICE_PATH_UTILITIES_PROTOCOL it
// publishes.
//
// A device path handed over by a driver comes without a size, so every walk here is
// bounded twice: a node shorter than its own header ends the walk as malformed (it
// would otherwise loop on a zero length), and no path is followed past
// kMaxDevicePathSize bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "uefi/device-path.h"

namespace vesk::host {

inline constexpr size_t kMaxDevicePathSize = 64 * 1024;

inline size_t DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return static_cast<size_t>(node->Length[0]) | (static_cast<size_t>(node->Length[1]) << 8);
}

inline bool IsDevicePathEndNode(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Type == END_DEVICE_PATH_TYPE; }

inline bool IsDevicePathEndEntire(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Bytes of the whole path including its end-entire node; 0 when `path` is null or
// malformed (a node shorter than 4 bytes, or no end within kMaxDevicePathSize).
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path);

// Bytes of the first instance, without the end node that closes it; sets *valid
// false (and returns 0) for a malformed path.
size_t DevicePathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *path, bool *valid);

// Copy of the whole path including its end node; empty when malformed or null.
std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path);

// Byte-wise equality of two whole paths; malformed paths are equal to nothing.
bool DevicePathEqual(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b);

// A lone end-entire node.
std::vector<uint8_t> EndDevicePath();

// Installs the platform's EFI_DEVICE_PATH_UTILITIES_PROTOCOL on a new handle (Platform
// constructor). Results it hands out are pool blocks owned by the calling image.
void InstallDevicePathUtilities(void **handle);

}  // namespace vesk::host
