// EFI_DEVICE_PATH_UTILITIES_PROTOCOL as a driver finds and uses it.
#include <gtest/gtest.h>

#include <cstring>

#include "host-fixture.h"
#include "host/core/platform.h"
#include "uefi/device-path-protocols.h"

namespace {

using vesk::host::Platform;
using vesk::test::AsPath;
using vesk::test::JoinPaths;
using vesk::test::VendorPath;
using Bytes = std::vector<uint8_t>;

// Looks the protocol up through boot services on a new Platform for each test. What the services
// return are pool blocks, so a test must free each one, through Take or FreePool, or the block
// count in TearDown fails it.
class DevicePathUtilities : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform.BootServices()->LocateProtocol(&EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, nullptr,
                                                      reinterpret_cast<void **>(&u)),
              EFI_SUCCESS);
  }
  // Takes a pool result: its bytes, then frees it.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL *path) {
    // Null becomes an empty vector, which equals no valid path, since even the empty path holds a
    // four-byte end node.
    if (path == nullptr) return {};
    // The length comes from GetDevicePathSize, so this works only on a path with its end node, and
    // the copy must precede FreePool.
    Bytes out(reinterpret_cast<uint8_t *>(path), reinterpret_cast<uint8_t *>(path) + u->GetDevicePathSize(path));
    EXPECT_EQ(platform.BootServices()->FreePool(path), EFI_SUCCESS);
    return out;
  }
  void TearDown() override { EXPECT_EQ(platform.TotalOutstandingBlocks(), 0u) << platform.LeakReport(); }

  Platform platform;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *u = nullptr;
  Bytes end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
};

TEST_F(DevicePathUtilities, SizeDuplicateAndAppend) {
  Bytes a = VendorPath(1), b = VendorPath(2);
  // A 21-byte vendor node plus the 4-byte end node.
  EXPECT_EQ(u->GetDevicePathSize(AsPath(a)), 25u);
  EXPECT_EQ(u->GetDevicePathSize(nullptr), 0u);
  EXPECT_EQ(Take(u->DuplicateDevicePath(AsPath(a))), a);
  EXPECT_EQ(u->DuplicateDevicePath(nullptr), nullptr);
  EXPECT_EQ(Take(u->AppendDevicePath(AsPath(a), AsPath(b))), JoinPaths({a, b}));
  EXPECT_EQ(Take(u->AppendDevicePath(nullptr, AsPath(b))), b);
  EXPECT_EQ(Take(u->AppendDevicePath(AsPath(a), nullptr)), a);
  // With nothing on either side the result is the empty path, a lone end node, not null.
  EXPECT_EQ(Take(u->AppendDevicePath(nullptr, nullptr)), end);

  // Dropping the last 4 bytes leaves the bare node; AppendDeviceNode supplies the end node itself.
  Bytes node(b.begin(), b.end() - 4);
  EXPECT_EQ(Take(u->AppendDeviceNode(AsPath(a), AsPath(node))), JoinPaths({a, b}));
  EXPECT_EQ(Take(u->AppendDeviceNode(nullptr, AsPath(node))), b);
  EXPECT_EQ(Take(u->AppendDeviceNode(AsPath(a), nullptr)), a);
  EXPECT_EQ(Take(u->AppendDeviceNode(nullptr, nullptr)), end);
}

TEST_F(DevicePathUtilities, Instances) {
  Bytes a = VendorPath(1), b = VendorPath(2);
  // Unlike the appends above, a missing instance is refused, not treated as empty.
  EXPECT_EQ(u->AppendDevicePathInstance(AsPath(a), nullptr), nullptr);
  EXPECT_EQ(Take(u->AppendDevicePathInstance(nullptr, AsPath(b))), b);
  EFI_DEVICE_PATH_PROTOCOL *multi = u->AppendDevicePathInstance(AsPath(a), AsPath(b));
  ASSERT_NE(multi, nullptr);
  // The first end node becomes an instance end of the same size, so the total is 50 bytes.
  EXPECT_EQ(u->GetDevicePathSize(multi), 21u + 4 + 21 + 4);
  EXPECT_TRUE(u->IsDevicePathMultiInstance(multi));
  EXPECT_FALSE(u->IsDevicePathMultiInstance(AsPath(a)));
  EXPECT_FALSE(u->IsDevicePathMultiInstance(nullptr));

  // The walk moves the cursor, so multi keeps the block's start for FreePool.
  EFI_DEVICE_PATH_PROTOCOL *cursor = multi;
  UINTN size = 0;
  EXPECT_EQ(Take(u->GetNextDevicePathInstance(&cursor, &size)), a);
  // Each returned instance is a full path: 21 bytes plus an end-entire node in place of the
  // instance end.
  EXPECT_EQ(size, 25u);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(Take(u->GetNextDevicePathInstance(&cursor, &size)), b);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(u->GetNextDevicePathInstance(&cursor, &size), nullptr);
  EXPECT_EQ(size, 0u);
  platform.BootServices()->FreePool(multi);
}

TEST_F(DevicePathUtilities, CreateNodeAndMalformedPaths) {
  // Length 3 cannot hold the 4-byte node header.
  EXPECT_EQ(u->CreateDeviceNode(1, 1, 3), nullptr);
  // A lone node is not a path (no end node): check its bytes directly.
  EFI_DEVICE_PATH_PROTOCOL *raw = u->CreateDeviceNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6);
  ASSERT_NE(raw, nullptr);
  Bytes header(reinterpret_cast<uint8_t *>(raw), reinterpret_cast<uint8_t *>(raw) + 6);
  EXPECT_EQ(header, (Bytes{HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0}));
  platform.BootServices()->FreePool(raw);

  // A zero-length node never loops and never counts as a path.
  Bytes broken = VendorPath(1);
  // Byte 2 is the low half of the length; 21 has a zero high byte, so the length is now 0.
  broken[2] = 0;
  EXPECT_EQ(u->GetDevicePathSize(AsPath(broken)), 0u);
  EXPECT_EQ(u->DuplicateDevicePath(AsPath(broken)), nullptr);
  EXPECT_EQ(u->AppendDevicePath(AsPath(broken), AsPath(broken)), nullptr);
  EXPECT_FALSE(u->IsDevicePathMultiInstance(AsPath(broken)));
  EFI_DEVICE_PATH_PROTOCOL *cursor = AsPath(broken);
  EXPECT_EQ(u->GetNextDevicePathInstance(&cursor, nullptr), nullptr);
}

TEST_F(DevicePathUtilities, ResultsFailCleanlyWithoutMemory) {
  Bytes a = VendorPath(1), b = VendorPath(2);
  // Fails just the next allocation, so it is armed again before the second call.
  platform.FailAllocationAt(1);
  EXPECT_EQ(u->AppendDevicePath(AsPath(a), AsPath(b)), nullptr);
  platform.FailAllocationAt(1);
  EXPECT_EQ(u->DuplicateDevicePath(AsPath(a)), nullptr);
}

}  // namespace
