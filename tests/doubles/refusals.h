// Tables of services whose every slot refuses: a double fills its table with these, then
// sets the services it serves, so a call the test did not expect gets EFI_UNSUPPORTED
// (and the test fails on it) instead of jumping through a null slot.
#pragma once

#include <cstddef>

#include "uefi/base.h"
#include "uefi/status.h"

namespace vesk::test {

// EFI_UNSUPPORTED; also counts the call (RefusedCalls) so that a test may check that
// nothing it did not expect was called.
EFI_STATUS EFIAPI RefuseCall();

// Calls refused since the process started.
size_t RefusedCalls();

// Points every 8-byte slot of [first, first + size) at RefuseCall.
void FillSlotsWithRefusals(void *first, size_t size);

// A table of function slots after a header (EFI_BOOT_SERVICES, EFI_RUNTIME_SERVICES):
// every slot past the header refuses.
template <typename Table>
void FillWithRefusals(Table *table) {
  constexpr size_t kHeader = sizeof(table->Hdr);
  FillSlotsWithRefusals(reinterpret_cast<char *>(table) + kHeader, sizeof(Table) - kHeader);
}

}  // namespace vesk::test
