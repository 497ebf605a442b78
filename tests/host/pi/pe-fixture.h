// A tiny but complete PE32+ EFI image, written byte by byte, for mapper tests and as
// the fuzz seed. Layout (ImageBase 0x140000000, SizeOfImage 0x4000):
//   headers  file 0x000..0x200
//   .text    RVA 0x1000, file 0x200, 0x30 bytes:
//              0x1000  mov rax, [rip + 9]; ret      (returns the pointer at 0x1010)
//              0x1010  ImageBase + 0x1020           (DIR64)
//              0x1018  ImageBase + 0x3000           (DIR64, points into .bss)
//              0x1020  "VESK"
//   .reloc   RVA 0x2000, file 0x400: one block for page 0x1000 (two DIR64, two ABSOLUTE)
//   .bss     RVA 0x3000, 0x100 bytes, nothing in the file
#pragma once

#include <cstdint>
#include <vector>

namespace vesk::test {

struct SyntheticPe {
  static constexpr uint64_t kImageBase = 0x140000000ULL;
  static constexpr uint32_t kSizeOfImage = 0x4000;
  static constexpr uint32_t kEntryRva = 0x1000;
  static constexpr uint32_t kPointerRva = 0x1010;     // -> kTargetRva
  static constexpr uint32_t kBssPointerRva = 0x1018;  // -> kBssRva
  static constexpr uint32_t kTargetRva = 0x1020;
  static constexpr uint32_t kRelocRva = 0x2000;
  static constexpr uint32_t kBssRva = 0x3000;

  // File offsets of the fields the malformation tests patch.
  static constexpr uint32_t kPeOffset = 0x40;
  static constexpr uint32_t kFileHeader = kPeOffset + 4;
  static constexpr uint32_t kOptionalHeader = kFileHeader + 20;
  static constexpr uint32_t kSectionTable = kOptionalHeader + 240;
  static constexpr uint32_t kSectionHeaderSize = 40;
  static constexpr uint32_t kTextRaw = 0x200;
  static constexpr uint32_t kRelocRaw = 0x400;
  static constexpr uint32_t kFileSize = 0x600;
};

struct SyntheticPeOptions {
  uint16_t subsystem = 11;  // boot-service driver
  bool relocations = true;  // false: no .reloc section and RELOCS_STRIPPED set
};

std::vector<uint8_t> BuildSyntheticPe(const SyntheticPeOptions &options = {});

// Little-endian patch helpers for tests that corrupt an image.
void Put16(std::vector<uint8_t> &b, uint64_t offset, uint16_t v);
void Put32(std::vector<uint8_t> &b, uint64_t offset, uint32_t v);
void Put64(std::vector<uint8_t> &b, uint64_t offset, uint64_t v);

}  // namespace vesk::test
