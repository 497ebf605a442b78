// A PCD_NATIVE_PROTOCOL double that records the token writes a driver makes.
//
// TokenSet8 and TokenSet32 record their call and succeed; every other slot refuses
// (EFI_UNSUPPORTED, counted by RefusedCalls) instead of crashing on a null slot. The
// calls carry no This pointer, so one double at a time records (the most recently
// constructed one still alive).
#pragma once

#include <vector>

#include "host/core/platform.h"
#include "uefi/pcd.h"

namespace vesk::test {

// One call into the double: the slot (15 TokenSet8, 17 TokenSet32), token and value.
struct PcdCall {
  int slot;
  UINTN token;
  UINT64 value;
  bool operator==(const PcdCall &) const = default;
};

class PcdNativeDouble {
 public:
  PcdNativeDouble();
  ~PcdNativeDouble();
  PcdNativeDouble(const PcdNativeDouble &) = delete;
  PcdNativeDouble &operator=(const PcdNativeDouble &) = delete;

  EFI_STATUS Install(vesk::host::Platform &platform);
  const std::vector<PcdCall> &Calls() const { return calls_; }
  PCD_NATIVE_PROTOCOL table{};

 private:
  static EFI_STATUS EFIAPI TokenSet8(UINTN TokenNumber, UINT8 Value);
  static EFI_STATUS EFIAPI TokenSet32(UINTN TokenNumber, UINT32 Value);
  std::vector<PcdCall> calls_;
  PcdNativeDouble *previous_;
};

}  // namespace vesk::test
