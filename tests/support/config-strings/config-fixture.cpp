/*
 * Sets up and tears down the simulated platform that configuration-string tests run on. The
 * support library's binding and storage cache live outside the fixture object, so both constructor
 * and destructor reset them to keep one fixture's state from reaching the next.
 */
#include "config-fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/config-strings.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tests/doubles/allocation-failures.h"
#include "tests/doubles/device-paths.h"

namespace vesk::test {

// `platform` is declared before `hii`, so it is already built here and is destroyed after it.
ConfigPlatform::ConfigPlatform() : hii(vesk::host::InstallHiiServices(platform)) {
  EXPECT_NE(hii, nullptr);
  // Both resets come before the prologue, which binds the library to this platform; resetting
  // afterwards would undo that.
  ResetPlatformBinding();
  ResetBrowserStorageCache();
  RunPlatformSetupPrologue(nullptr, platform.SystemTable());
}

ConfigPlatform::~ConfigPlatform() {
  EXPECT_EQ(platform.InvalidFrees(), 0u);
  ResetPlatformBinding();
  ResetBrowserStorageCache();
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
  // Every failing run leaves the pool as it found it, so this is also the count before
  // the final, complete run.
  const size_t blocksBefore = platform.TotalOutstandingBlocks();
  // With three allocations in `run`, `verify(true)` follows three failing runs, a fourth run
  // completes, and the result is 3.
  const uint64_t failedRuns = vesk::test::ForEachAllocationFailure(platform, run, [&](uint64_t) { verify(true); });
  // Must precede the block count, because `verify` frees what the complete run returned.
  verify(false);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), blocksBefore) << "pool blocks left after the complete run";
  return static_cast<int>(failedRuns);
}

// Constructing a string from null is undefined, so null becomes a visible marker instead.
std::u16string Text(const char16_t *text) { return text == nullptr ? u"<null>" : std::u16string(text); }

PoolString::~PoolString() { PoolFree(text); }

}  // namespace vesk::test
