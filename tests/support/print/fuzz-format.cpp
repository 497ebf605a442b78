// Fuzz target of the print engine: arbitrary formats (1- or 2-byte), arbitrary argument
// slots and buffer sizes. The engine must never write past the buffer, must always
// terminate it when its size is not 0, must return the characters before the
// terminator, and a smaller buffer must receive a prefix of what a larger one gets.
//
// Input: byte 0 mode (bit 0 wide format, bit 1 wide output, bit 2 pointer slots),
// bytes 1-2 the buffer size in characters (little-endian, 0 to 4095), byte 3 the slot
// count (0 to 8), then 8 bytes per slot, then the format.
//
// Slots are either arbitrary integers, with the pointer conversions ("s", "S", "a",
// "g", "t") taken out of the format, or pointers into an exactly sized copy of the input
// (or null), with the format as given: a pointer conversion then reads memory the
// sanitizer watches.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/print.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define VESK_POISON(address, size) __asan_poison_memory_region(address, size)
#define VESK_UNPOISON(address, size) __asan_unpoison_memory_region(address, size)
#endif
#endif
#ifndef VESK_POISON
#define VESK_POISON(address, size) ((void)(address), (void)(size))
#define VESK_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

constexpr size_t GUARD = 64;
constexpr uint8_t UNTOUCHED = 0xA5;
constexpr size_t LARGE = 4096;
// Zero bytes after the pointed-to data, so every string ends inside the allocation.
constexpr size_t TRAILING_ZEROS = 32;

[[noreturn]] void Fail() { std::abort(); }

struct Output {
  std::vector<uint8_t> Bytes;  // what the engine wrote, guard included
  UINTN Result;
};

Output Run(UINTN Mode, const void *Format, const std::vector<UINT64> &Slots, size_t Characters) {
  const size_t width = (Mode & PRINT_WIDE_OUTPUT) != 0 ? 2 : 1;
  const size_t bytes = Characters * width;
  auto *buffer = static_cast<uint8_t *>(std::malloc(bytes + GUARD));
  std::memset(buffer, UNTOUCHED, bytes + GUARD);
  VESK_POISON(buffer + bytes, GUARD);
  const UINTN result = FormatCore(Characters == 0 ? nullptr : buffer, Characters, Mode, Format,
                                  PrintArguments{Slots.data(), Slots.size()});
  VESK_UNPOISON(buffer + bytes, GUARD);
  for (size_t i = bytes; i < bytes + GUARD; ++i)
    if (buffer[i] != UNTOUCHED) Fail();  // written past the buffer
  Output out{std::vector<uint8_t>(buffer, buffer + bytes), result};
  std::free(buffer);

  if (Characters == 0) {
    if (result != 0) Fail();
    return out;
  }
  if (result >= Characters) Fail();
  for (size_t k = 0; k < width; ++k)
    if (out.Bytes[result * width + k] != 0) Fail();  // no terminator at the result
  for (size_t i = (result + 1) * width; i < bytes; ++i)
    if (out.Bytes[i] != UNTOUCHED) Fail();  // written after the terminator
  return out;
}

bool IsPointerConversion(uint16_t c) { return c == 's' || c == 'S' || c == 'a' || c == 'g' || c == 't'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 4) return 0;
  const uint8_t modeByte = Data[0];
  const UINTN mode = ((modeByte & 1) != 0 ? PRINT_WIDE_FORMAT : 0) | ((modeByte & 2) != 0 ? PRINT_WIDE_OUTPUT : 0);
  const bool pointerSlots = (modeByte & 4) != 0;
  const size_t characters = (size_t)(Data[1] | (Data[2] << 8)) % LARGE;
  size_t slotCount = Data[3] % 9;
  size_t offset = 4;
  if (Size - offset < slotCount * 8) slotCount = (Size - offset) / 8;

  // The pointed-to region: a copy of the whole input, exactly sized, zeros at the end.
  const size_t regionSize = Size + TRAILING_ZEROS;
  auto *region = static_cast<uint8_t *>(std::malloc(regionSize));
  std::memcpy(region, Data, Size);
  std::memset(region + Size, 0, TRAILING_ZEROS);

  std::vector<UINT64> slots;
  for (size_t i = 0; i < slotCount; ++i, offset += 8) {
    UINT64 value;
    std::memcpy(&value, Data + offset, 8);
    if (pointerSlots) {
      // Room for a GUID or a time at every offset: 16 bytes read, all inside the copy.
      value = (value & 0xFF) == 0 ? 0 : (UINT64)(uintptr_t)(region + (value >> 8) % Size);
    }
    slots.push_back(value);
  }

  // The format: the rest of the input, NUL-terminated in its character size.
  const bool wideFormat = (mode & PRINT_WIDE_FORMAT) != 0;
  std::vector<uint16_t> wide;
  std::vector<uint8_t> narrow;
  if (wideFormat) {
    for (size_t i = offset; i + 1 < Size; i += 2) wide.push_back((uint16_t)(Data[i] | (Data[i + 1] << 8)));
    if (!pointerSlots)
      for (auto &c : wide)
        if (IsPointerConversion(c)) c = 'd';
    wide.push_back(0);
  } else {
    narrow.assign(Data + offset, Data + Size);
    if (!pointerSlots)
      for (auto &c : narrow)
        if (IsPointerConversion(c)) c = 'd';
    narrow.push_back(0);
  }
  const void *format = wideFormat ? (const void *)wide.data() : (const void *)narrow.data();

  const Output small = Run(mode, format, slots, characters);
  if (characters > 1) {
    const Output large = Run(mode, format, slots, LARGE);
    const UINTN expected = large.Result < characters - 1 ? large.Result : characters - 1;
    if (small.Result != expected) Fail();
    const size_t width = (mode & PRINT_WIDE_OUTPUT) != 0 ? 2 : 1;
    if (std::memcmp(small.Bytes.data(), large.Bytes.data(), small.Result * width) != 0) Fail();
  }
  std::free(region);
  return 0;
}
