/*
 * Builds a small PE32+ image in memory by filling header structs and copying them to fixed file
 * offsets. BuildSyntheticPe starts from a zeroed 0x600-byte vector, so padding and unset fields
 * need no writes, then lays down headers, section table, code and, if asked, the relocation block.
 * The offsets come from SyntheticPe, which the tests also use to patch fields.
 */
#include "pe-fixture.h"

#include <cstring>

#include "uefi/pe-image.h"

namespace vesk::test {

// Copies in host byte order, so the result is little-endian only on a little-endian host. The
// caller keeps offset plus width within b.size(); the vector is not grown.
void Put16(std::vector<uint8_t> &b, uint64_t offset, uint16_t v) { std::memcpy(b.data() + offset, &v, 2); }
void Put32(std::vector<uint8_t> &b, uint64_t offset, uint32_t v) { std::memcpy(b.data() + offset, &v, 4); }
void Put64(std::vector<uint8_t> &b, uint64_t offset, uint64_t v) { std::memcpy(b.data() + offset, &v, 8); }

namespace {

template <typename T>
void PutRecord(std::vector<uint8_t> &b, uint64_t offset, const T &record) {
  std::memcpy(b.data() + offset, &record, sizeof record);
}

EFI_IMAGE_SECTION_HEADER Section(const char *name, uint32_t rva, uint32_t virtualSize, uint32_t raw, uint32_t rawSize,
                                 uint32_t characteristics) {
  EFI_IMAGE_SECTION_HEADER s{};
  // No terminator is copied: the zeroed header supplies the padding, and a name may fill the
  // 8-byte field but not exceed it.
  std::memcpy(s.Name, name, std::strlen(name));
  s.VirtualAddress = rva;
  s.VirtualSize = virtualSize;
  s.PointerToRawData = raw;
  s.SizeOfRawData = rawSize;
  s.Characteristics = characteristics;
  return s;
}

}  // namespace

std::vector<uint8_t> BuildSyntheticPe(const SyntheticPeOptions &options) {
  using P = SyntheticPe;
  std::vector<uint8_t> b(P::kFileSize, 0);

  EFI_IMAGE_DOS_HEADER dos{};
  dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
  dos.e_lfanew = P::kPeOffset;
  PutRecord(b, 0, dos);

  EFI_IMAGE_NT_HEADERS64 nt{};
  nt.Signature = EFI_IMAGE_NT_SIGNATURE;
  nt.FileHeader.Machine = EFI_IMAGE_MACHINE_X64;
  // Has to match the headers written to the table below.
  nt.FileHeader.NumberOfSections = options.relocations ? 3 : 2;
  nt.FileHeader.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
  nt.FileHeader.Characteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE;
  if (!options.relocations) nt.FileHeader.Characteristics |= EFI_IMAGE_FILE_RELOCS_STRIPPED;
  auto &o = nt.OptionalHeader;
  o.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  o.SizeOfCode = 0x200;
  o.AddressOfEntryPoint = P::kEntryRva;
  o.BaseOfCode = 0x1000;
  o.ImageBase = P::kImageBase;
  o.SectionAlignment = 0x1000;
  o.FileAlignment = 0x200;
  o.SizeOfImage = P::kSizeOfImage;
  o.SizeOfHeaders = 0x200;
  o.Subsystem = options.subsystem;
  o.DllCharacteristics = EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE;
  o.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  // 16 bytes cover the one block: an 8-byte header and four 2-byte entries.
  if (options.relocations) o.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {P::kRelocRva, 16};
  PutRecord(b, P::kPeOffset, nt);

  const uint32_t code = EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ;
  const uint32_t data = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ;
  const uint32_t bss = EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_WRITE;
  uint64_t table = P::kSectionTable;
  PutRecord(b, table, Section(".text", 0x1000, 0x30, P::kTextRaw, 0x200, code));
  table += P::kSectionHeaderSize;
  if (options.relocations) {
    PutRecord(b, table, Section(".reloc", P::kRelocRva, 16, P::kRelocRaw, 0x200, data | EFI_IMAGE_SCN_MEM_DISCARDABLE));
    table += P::kSectionHeaderSize;
  }
  // Without .reloc this header takes the second slot instead of the third.
  PutRecord(b, table, Section(".bss", P::kBssRva, 0x100, 0, 0, bss));

  // mov rax, [rip + 9]; ret -- the displacement counts from the end of the 7-byte mov.
  const uint8_t entry[] = {0x48, 0x8B, 0x05, 0x09, 0x00, 0x00, 0x00, 0xC3};
  std::memcpy(b.data() + P::kTextRaw, entry, sizeof entry);
  // File offset 0x200 + (0x1010 - 0x1000) = 0x210 gets 0x140001020, which is right only at the
  // preferred base and so needs a fixup.
  Put64(b, P::kTextRaw + (P::kPointerRva - 0x1000), P::kImageBase + P::kTargetRva);
  Put64(b, P::kTextRaw + (P::kBssPointerRva - 0x1000), P::kImageBase + P::kBssRva);
  std::memcpy(b.data() + P::kTextRaw + (P::kTargetRva - 0x1000), "VESK", 4);

  if (options.relocations) {
    EFI_IMAGE_BASE_RELOCATION block{0x1000, 16};
    PutRecord(b, P::kRelocRaw, block);
    // The type fills the top 4 bits and the page offset the low 12: 10 << 12 | 0x10 = 0xA010, then
    // 0xA018 below.
    Put16(b, P::kRelocRaw + 8, (EFI_IMAGE_REL_BASED_DIR64 << 12) | (P::kPointerRva - 0x1000));
    Put16(b, P::kRelocRaw + 10, (EFI_IMAGE_REL_BASED_DIR64 << 12) | (P::kBssPointerRva - 0x1000));
    // Entries 12 and 14 stay zero: ABSOLUTE padding, as linkers emit it.
  } else {
    // Ends the file at 0x400, where the .text data stops.
    b.resize(P::kRelocRaw);
  }
  return b;
}

}  // namespace vesk::test
