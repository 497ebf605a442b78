// The few C symbols the compiler may emit calls to (structure copies, large zero
// initialisers). Firmware build only; the host build has the C library's.
#include "support/memory.h"
#include "uefi/base.h"

extern "C" {

// Both copies are the support library's: MemoryCopy is correct for overlapping ranges.
void *memcpy(void *destination, const void *source, size_t length) { return MemoryCopy(destination, source, length); }

void *memmove(void *destination, const void *source, size_t length) { return MemoryCopy(destination, source, length); }

void *memset(void *buffer, int value, size_t length) { return MemorySet(buffer, length, static_cast<UINT8>(value)); }

int memcmp(const void *first, const void *second, size_t length) {
  const auto *a = static_cast<const unsigned char *>(first);
  const auto *b = static_cast<const unsigned char *>(second);
  for (size_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return a[i] - b[i];
  }
  return 0;
}

// -ffreestanding implies -fno-builtin, so the loops here and in the support library are
// never turned back into calls to these symbols.
}
