#include "host-fixture.h"

#include <algorithm>
#include <cstring>

namespace vesk::test {

namespace {
void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
}  // namespace

std::vector<uint8_t> BuildAllocatingPe(bool failing) {
  constexpr uint64_t kImageBase = 0x140000000ULL;
  std::vector<uint8_t> f(0x600, 0);
  f[0] = 'M';
  f[1] = 'Z';
  Put32(f, 0x3C, 0x40);
  std::memcpy(&f[0x40], "PE\0\0", 4);
  // COFF header: AMD64, two sections, PE32+ optional header, executable image.
  Put16(f, 0x44, 0x8664);
  Put16(f, 0x46, 2);
  // Size of the optional header: 112 fixed bytes plus 16 data directories of 8 bytes.
  Put16(f, 0x54, 240);
  Put16(f, 0x56, 0x0022);
  // The signature at 0x40 takes 4 bytes and the COFF header 20, which leads to 0x58.
  const size_t opt = 0x58;
  Put16(f, opt + 0, 0x20B);
  Put32(f, opt + 4, 0x200);    // SizeOfCode
  Put32(f, opt + 16, 0x1000);  // AddressOfEntryPoint
  Put32(f, opt + 20, 0x1000);  // BaseOfCode
  Put64(f, opt + 24, kImageBase);
  Put32(f, opt + 32, 0x1000);           // SectionAlignment
  Put32(f, opt + 36, 0x200);            // FileAlignment
  Put32(f, opt + 56, 0x3000);           // SizeOfImage
  Put32(f, opt + 60, 0x200);            // SizeOfHeaders
  Put16(f, opt + 68, 11);               // boot-service driver
  Put32(f, opt + 108, 16);              // NumberOfRvaAndSizes
  Put32(f, opt + 112 + 5 * 8, 0x2000);  // base relocation directory
  Put32(f, opt + 112 + 5 * 8 + 4, 12);
  const size_t sections = opt + 240;
  std::memcpy(&f[sections], ".text\0\0\0", 8);
  Put32(f, sections + 8, 0x100);
  Put32(f, sections + 12, 0x1000);
  Put32(f, sections + 16, 0x200);
  Put32(f, sections + 20, 0x200);
  Put32(f, sections + 36, 0x60000020);
  std::memcpy(&f[sections + 40], ".reloc\0\0", 8);
  Put32(f, sections + 48, 12);
  Put32(f, sections + 52, 0x2000);
  Put32(f, sections + 56, 0x200);
  Put32(f, sections + 60, 0x400);
  Put32(f, sections + 76, 0x42000040);

  // On entry rsp is 8 past a 16-byte boundary, so subtracting 0x38 aligns it for the call and
  // leaves room for the 32-byte shadow space and the result slot. AllocatePool's status stays in
  // rax and becomes the return value.
  static const uint8_t kAllocate[] = {
      0x48, 0x83, 0xEC, 0x38,        // sub rsp, 0x38
      0x48, 0x8B, 0x42, 0x60,        // mov rax, [rdx + 0x60]   SystemTable->BootServices
      0xB9, 0x04, 0,    0,    0,     // mov ecx, EfiBootServicesData
      0xBA, 0x10, 0,    0,    0,     // mov edx, 16
      0x4C, 0x8D, 0x44, 0x24, 0x28,  // lea r8, [rsp + 0x28]
      0xFF, 0x50, 0x40,              // call [rax + 0x40]       AllocatePool
      0x48, 0x83, 0xC4, 0x38,        // add rsp, 0x38
      0xC3,                          // ret
  };
  static const uint8_t kFail[] = {
      0x48, 0xB8, 3, 0, 0, 0, 0, 0, 0, 0x80,  // mov rax, EFI_UNSUPPORTED
      0xC3,                                   // ret
  };
  if (failing) {
    std::memcpy(&f[0x200], kFail, sizeof kFail);
  } else {
    std::memcpy(&f[0x200], kAllocate, sizeof kAllocate);
  }
  // A pointer the loader must relocate (unused by the code).
  Put64(f, 0x200 + 0x80, kImageBase + 0x1000);
  // One relocation block for page 0x1000: an 8-byte header plus two 2-byte entries gives the size
  // of 12. File offset 0x280 is RVA 0x1080, because .text lies at 0x200 in the file and at 0x1000
  // in memory.
  Put32(f, 0x400, 0x1000);
  Put32(f, 0x404, 12);
  Put16(f, 0x408, (10 << 12) | 0x080);  // DIR64 at RVA 0x1080
  Put16(f, 0x40A, 0);                   // padding
  return f;
}

}  // namespace vesk::test
