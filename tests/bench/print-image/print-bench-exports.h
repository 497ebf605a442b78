// What the print benchmark image hands its caller: the engine's entry, called across the
// image boundary with the firmware calling convention.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

// FormatCore with its argument slots spelled out (Slots may be null when Count is 0).
typedef UINTN(EFIAPI *PRINT_BENCH_FORMAT)(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format,
                                          const UINT64 *Slots, UINTN Count);

struct PRINT_BENCH_EXPORTS {
  PRINT_BENCH_FORMAT Format;
};

// The image's entry point: fills in Exports. EFI_INVALID_PARAMETER for a null record.
typedef EFI_STATUS(EFIAPI *PRINT_BENCH_ENTRY)(PRINT_BENCH_EXPORTS *Exports, VOID *Unused);
