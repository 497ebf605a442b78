// Pool-only boot services for the firmware volume tests: AllocatePool and FreePool over
// malloc, with a count of blocks still out and a switch that makes allocations fail.
// Every other service is null; the code under test touches only the pool.
#pragma once

#include <cstdint>

#include "uefi/boot-services.h"

namespace vesk::test {

class PoolBootServices {
 public:
  PoolBootServices();
  ~PoolBootServices();
  PoolBootServices(const PoolBootServices &) = delete;
  PoolBootServices &operator=(const PoolBootServices &) = delete;

  EFI_BOOT_SERVICES *Table() { return &table_; }
  // Blocks allocated and not yet freed.
  int64_t Outstanding() const { return outstanding_; }
  void FailAllocations(bool fail) { fail_ = fail; }
  // Frees a block handed out by the code under test, as its caller would.
  void Free(void *block) { table_.FreePool(block); }

 private:
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *buffer);

  EFI_BOOT_SERVICES table_{};
  int64_t outstanding_ = 0;
  bool fail_ = false;
};

}  // namespace vesk::test
