/*
 * Builds device paths as raw bytes: one hardware vendor node plus an end node, or several whole
 * paths merged under a single end node.
 */
#include "tests/doubles/device-paths.h"

namespace vesk::test {

std::vector<uint8_t> VendorPath(const EFI_GUID &guid, const std::vector<uint8_t> &data) {
  const size_t length = sizeof(VENDOR_DEVICE_PATH) + data.size();
  // The length goes in low byte first and leaves out the end node: one data byte gives 20 + 1 =
  // 21, stored as 21, 0.
  std::vector<uint8_t> path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, static_cast<uint8_t>(length),
                               static_cast<uint8_t>(length >> 8)};
  const auto *bytes = reinterpret_cast<const uint8_t *>(&guid);
  path.insert(path.end(), bytes, bytes + sizeof guid);
  path.insert(path.end(), data.begin(), data.end());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

std::vector<uint8_t> VendorPath(uint8_t tag) { return VendorPath(kTestVendorGuid, {tag}); }

std::vector<uint8_t> JoinPaths(const std::vector<std::vector<uint8_t>> &paths) {
  std::vector<uint8_t> out;
  // Every input must finish with its 4-byte end node, because the last four bytes are cut without
  // being looked at.
  for (const auto &p : paths) out.insert(out.end(), p.begin(), p.end() - 4);
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

}  // namespace vesk::test
