/*
 * Backs table slots with one stub that counts its calls process-wide.
 */
#include "tests/doubles/refusals.h"

#include <atomic>

namespace vesk::test {
namespace {
std::atomic<size_t> refused{0};
}  // namespace

EFI_STATUS EFIAPI RefuseCall() {
  ++refused;
  return EFI_UNSUPPORTED;
}

size_t RefusedCalls() { return refused; }

void FillSlotsWithRefusals(void *first, size_t size) {
  auto **slots = static_cast<void **>(first);
  // A size of 20 fills two 8-byte slots; the last 4 bytes stay untouched.
  for (size_t i = 0; i < size / sizeof(void *); ++i) slots[i] = reinterpret_cast<void *>(&RefuseCall);
}

}  // namespace vesk::test
