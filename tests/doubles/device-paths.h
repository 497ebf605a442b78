// Device paths the tests build: vendor hardware nodes and whole paths joined.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/device-path.h"

namespace vesk::test {

// The GUID of the numbered vendor paths.
inline constexpr EFI_GUID kTestVendorGuid = {0x0000005A, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// One vendor hardware node (`guid`, then `data`) and the end node.
std::vector<uint8_t> VendorPath(const EFI_GUID &guid, const std::vector<uint8_t> &data = {});
// A numbered vendor path: VendorPath(kTestVendorGuid, {tag}).
std::vector<uint8_t> VendorPath(uint8_t tag);
// Concatenates whole paths: every end node except the last is dropped.
std::vector<uint8_t> JoinPaths(const std::vector<std::vector<uint8_t>> &paths);
inline EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

}  // namespace vesk::test
