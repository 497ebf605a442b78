/*
 * Serves pool calls from malloc and books them on the one live double. The constructor makes its
 * object current, so a second double takes over the count and the failure switch. A block is
 * counted only once malloc has delivered it.
 */
#include "boot-services-fixture.h"

#include <cstdlib>

namespace vesk::test {

namespace {
// The pool callbacks carry no context, so the live double is found through this.
PoolBootServices *current = nullptr;
}  // namespace

PoolBootServices::PoolBootServices() {
  table_.AllocatePool = AllocatePool;
  table_.FreePool = FreePool;
  current = this;
}

PoolBootServices::~PoolBootServices() {
  // A double destroyed after a newer one was built must not clear the newer one's pointer.
  if (current == this) current = nullptr;
}

EFI_STATUS EFIAPI PoolBootServices::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (current == nullptr || current->fail_) return EFI_OUT_OF_RESOURCES;
  *buffer = std::malloc(size == 0 ? 1 : size);
  if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  ++current->outstanding_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PoolBootServices::FreePool(VOID *buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::free(buffer);
  if (current != nullptr) --current->outstanding_;
  return EFI_SUCCESS;
}

}  // namespace vesk::test
