// Host build: tools and fuzz targets validate images with no platform behind the
// support library, so the heap stands in for the pool there. With a platform (the
// driver's tests), the pool is used, so its accounting and fault injection apply.
#include <cstdlib>

#include "pcd-database/pcd-validation.h"
#include "support/memory.h"
#include "support/platform-binding.h"

namespace {
// Blocks come from the heap only while no platform is bound; remember which, since the
// binding may change between allocation and free in a test.
constexpr UINT64 kHeapTag = 0x5041454850434456ULL;  // marks a heap block's header
}

VOID *PcdValidationScratchAllocate(UINTN size) {
  if (PlatformBinding.BootServices != nullptr) {
    UINT64 *block = static_cast<UINT64 *>(PoolAllocate(size + 16));
    if (block == nullptr) return nullptr;
    block[0] = 0;
    return block + 2;
  }
  UINT64 *block = static_cast<UINT64 *>(std::malloc(size + 16));
  if (block == nullptr) return nullptr;
  block[0] = kHeapTag;
  return block + 2;
}

VOID PcdValidationScratchFree(VOID *block) {
  UINT64 *start = static_cast<UINT64 *>(block) - 2;
  if (start[0] == kHeapTag) {
    std::free(start);
  } else {
    PoolFree(start);
  }
}
