#include "config-fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/config-strings.h"
#include "support/memory.h"
#include "support/platform-binding.h"

namespace config_test {

ConfigPlatform::ConfigPlatform() : hii(vesk::host::InstallHiiServices(platform)) {
  EXPECT_NE(hii, nullptr);
  ResetPlatformBinding();
  ResetBrowserStorageCache();
  RunPlatformSetupPrologue(nullptr, platform.SystemTable());
}

ConfigPlatform::~ConfigPlatform() {
  EXPECT_EQ(platform.InvalidFrees(), 0u);
  ResetPlatformBinding();
  ResetBrowserStorageCache();
}

std::vector<uint8_t> ConfigPlatform::VendorPath(const EFI_GUID &guid) {
  std::vector<uint8_t> path = {0x01, 0x04, 20, 0};
  const auto *bytes = reinterpret_cast<const uint8_t *>(&guid);
  path.insert(path.end(), bytes, bytes + sizeof guid);
  path.insert(path.end(), {0x7F, 0xFF, 4, 0});
  return path;
}

EFI_HANDLE ConfigPlatform::DriverHandle(const EFI_GUID &guid) {
  std::vector<uint8_t> path = VendorPath(guid);
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(platform.CreateDeviceHandle(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), &handle),
            EFI_SUCCESS);
  return handle;
}

int ConfigPlatform::ForEachFailingAllocation(const std::function<void()> &run,
                                             const std::function<void(bool failed)> &verify) {
  int failedRuns = 0;
  for (uint64_t n = 1;; ++n) {
    size_t blocksBefore = platform.TotalOutstandingBlocks();
    uint64_t callsBefore = platform.AllocationCalls();
    platform.FailAllocationAt(n);
    run();
    bool failed = platform.AllocationCalls() - callsBefore >= n;
    platform.FailAllocationAt(0);
    verify(failed);
    EXPECT_EQ(platform.TotalOutstandingBlocks(), blocksBefore) << "allocation " << n << " failing";
    if (!failed) break;
    ++failedRuns;
  }
  return failedRuns;
}

std::u16string Text(const char16_t *text) { return text == nullptr ? u"<null>" : std::u16string(text); }

PoolString::~PoolString() { PoolFree(text); }

}  // namespace config_test
