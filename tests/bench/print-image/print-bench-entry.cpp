// The print engine as the drivers' images carry it, for the benchmarks on the host: the
// firmware objects of the support library (general-purpose registers only, -Oz, link-time
// optimised), linked by lld-link into a PE32+ image of their own. The benchmarks map the
// image into their process and call the engine through the record below; no platform ever
// loads it, so its entry point takes that record in place of an image handle.
#include "support/print.h"
#include "tests/bench/print-image/print-bench-exports.h"

namespace {

UINTN EFIAPI FormatThroughImage(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, const UINT64 *Slots,
                                UINTN Count) {
  return FormatCore(Buffer, BufferSize, Flags, Format, PrintArguments{Slots, Count});
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PrintBenchEntry(PRINT_BENCH_EXPORTS *Exports, VOID *Unused) {
  if (Exports == nullptr) return EFI_INVALID_PARAMETER;
  Exports->Format = FormatThroughImage;
  return EFI_SUCCESS;
}
