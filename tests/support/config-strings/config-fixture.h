// A simulated platform with the HII services installed and the support library bound to
// it, as a form driver's entry prologue leaves it; helpers for configuration strings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/hii/hii-services.h"
#include "uefi/uefi.h"

namespace vesk::test {

// The VLAN driver's storage.
inline constexpr EFI_GUID kVlanFormSetGuid = {
    0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};
inline constexpr char16_t kVlanStorageName[] = u"VlanNvData";
// Every nibble a letter somewhere, so that case handling shows.
inline constexpr EFI_GUID kLetterGuid = {0xABCDEFAB, 0xCDEF, 0xFACE, {0xBA, 0xDC, 0xAF, 0xEE, 0xDE, 0xAD, 0xBE, 0xEF}};

class ConfigPlatform {
 public:
  ConfigPlatform();
  ~ConfigPlatform();

  vesk::host::Platform platform;
  std::unique_ptr<vesk::host::HiiServices> hii;

  // A new handle carrying a vendor hardware node with `guid`, then the end node.
  EFI_HANDLE DriverHandle(const EFI_GUID &guid);

  // Runs `run` with the n-th pool allocation from its start failing, for n = 1, 2, ...,
  // until a run makes fewer than n allocations (the last run is the one without a
  // failure). After each run `verify(failed)` checks the outcome and frees what it was
  // handed; then the pool must hold no more blocks than before the run. Returns the
  // number of runs in which an allocation failed.
  int ForEachFailingAllocation(const std::function<void()> &run, const std::function<void(bool failed)> &verify);
};

std::u16string Text(const char16_t *text);
// Owns a pool string returned by the support library.
struct PoolString {
  explicit PoolString(char16_t *text) : text(text) {}
  ~PoolString();
  PoolString(const PoolString &) = delete;
  PoolString &operator=(const PoolString &) = delete;
  char16_t *text;
};

}  // namespace vesk::test
