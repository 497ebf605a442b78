// FindHealthFormSet over whatever another driver's package list exports. The search must
// stay inside the exported bytes, never loop, give back the copy it made, and answer
// only with a GUID that stands in the list.
#include <cstdint>
#include <cstring>
#include <vector>

#include "health-manager/health-manager.h"
#include "host/core/platform.h"
#include "support/platform-binding.h"

namespace {

std::vector<uint8_t> exported;

EFI_STATUS EFIAPI Export(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, UINTN *size,
                         EFI_HII_PACKAGE_LIST_HEADER *buffer) {
  if (*size < exported.size()) {
    *size = exported.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, exported.data(), exported.size());
  *size = exported.size();
  return EFI_SUCCESS;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static vesk::host::Platform *platform = [] {
    auto *p = new vesk::host::Platform();
    ResetPlatformBinding();
    RunHealthManagerPrologue(p->FirmwareImageHandle(), p->SystemTable());
    return p;
  }();
  static EFI_HII_DATABASE_PROTOCOL database = [] {
    EFI_HII_DATABASE_PROTOCOL d{};
    d.ExportPackageLists = Export;
    return d;
  }();
  HealthHiiDatabase = &database;
  // An empty export would be a probe that succeeds: nothing to search.
  exported.assign(data, data + size);
  if (exported.empty()) exported.push_back(0);

  const size_t blocks = platform->TotalOutstandingBlocks();
  EFI_GUID guid{};
  int marker = 0;
  if (FindHealthFormSet(&marker, &guid) == EFI_SUCCESS) {
    bool inside = false;
    for (size_t at = 0; at + sizeof guid <= exported.size() && !inside; ++at) {
      inside = std::memcmp(exported.data() + at, &guid, sizeof guid) == 0;
    }
    Check(inside);
  }
  Check(platform->TotalOutstandingBlocks() == blocks);
  return 0;
}
