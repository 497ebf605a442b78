// PE32+ image format: the headers, section table and base relocations that an image
// loader reads. Only what a loader of AMD64 EFI images needs is named here.
#pragma once

#include "base.h"

// File bytes read as a little-endian integer: 4D 5A gives 0x5A4D, and 50 45 00 00 gives
// 0x00004550.
#define EFI_IMAGE_DOS_SIGNATURE 0x5A4DU     // "MZ"
#define EFI_IMAGE_NT_SIGNATURE 0x00004550U  // "PE\0\0"

#define EFI_IMAGE_MACHINE_X64 0x8664U
// Read Magic before any field from offset 24 on: the 32-bit form has a 4-byte ImageBase there, so
// the 64-bit struct does not fit it.
#define EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x20BU
#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC 0x10BU

#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION 10U
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11U
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER 12U

// COFF file header characteristics.
#define EFI_IMAGE_FILE_RELOCS_STRIPPED 0x0001U
#define EFI_IMAGE_FILE_EXECUTABLE_IMAGE 0x0002U
#define EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE 0x0020U
#define EFI_IMAGE_FILE_DLL 0x2000U

// Optional header DLL characteristics.
#define EFI_IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA 0x0020U
#define EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE 0x0040U
#define EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT 0x0100U

// Section characteristics.
#define EFI_IMAGE_SCN_CNT_CODE 0x00000020U
#define EFI_IMAGE_SCN_CNT_INITIALIZED_DATA 0x00000040U
// Such a section has no bytes in the file, so the loader has to supply zeroed memory for it.
#define EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA 0x00000080U
#define EFI_IMAGE_SCN_MEM_DISCARDABLE 0x02000000U
#define EFI_IMAGE_SCN_MEM_EXECUTE 0x20000000U
#define EFI_IMAGE_SCN_MEM_READ 0x40000000U
#define EFI_IMAGE_SCN_MEM_WRITE 0x80000000U

// Data directory slots.
#define EFI_IMAGE_DIRECTORY_ENTRY_EXPORT 0
#define EFI_IMAGE_DIRECTORY_ENTRY_IMPORT 1
#define EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE 2
#define EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION 3
// Unlike the other slots, this one's VirtualAddress is a file offset, because the certificates are
// not mapped with the image.
#define EFI_IMAGE_DIRECTORY_ENTRY_SECURITY 4
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC 5
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG 6
#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES 16

// Base relocation entry: type in the top 4 bits, page offset in the low 12.
#define EFI_IMAGE_REL_BASED_ABSOLUTE 0
// The load delta is added to the 64-bit value at the target; ABSOLUTE entries only pad a block and
// are skipped.
#define EFI_IMAGE_REL_BASED_DIR64 10
// 0xA123 gives 0xA123 >> 12 = 10, which is DIR64.
#define EFI_IMAGE_REL_TYPE(entry) ((UINT16)(entry) >> 12)
// 0xA123 gives 0x123; in a block whose VirtualAddress is 0x3000 the value to patch is at RVA
// 0x3123.
#define EFI_IMAGE_REL_OFFSET(entry) ((UINT16)(entry)&0x0FFFU)

// A PE loader needs just e_magic and e_lfanew; the fields between them stay because they put
// e_lfanew at offset 60.
struct EFI_IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  UINT32 e_lfanew;  // file offset of the PE signature
};
EFI_ASSERT_SIZE(EFI_IMAGE_DOS_HEADER, 64);
EFI_ASSERT_OFFSET(EFI_IMAGE_DOS_HEADER, e_lfanew, 60);

struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // Locates the section table, which starts at e_lfanew + 24 + this value: 0x80 + 24 + 240 =
  // 0x188. Using sizeof the optional header instead goes wrong when fewer directories are present.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
EFI_ASSERT_SIZE(EFI_IMAGE_FILE_HEADER, 20);

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};
EFI_ASSERT_SIZE(EFI_IMAGE_DATA_DIRECTORY, 8);

struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // Preferred base. Relocation adds (actual base - ImageBase), modulo 2^64: with ImageBase 0x10000
  // and a load at 0x7E000000, a stored pointer 0x11040 becomes 0x7E001040.
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  // Memory span of the loaded image, headers included, so it sizes the allocation; the file itself
  // may be shorter.
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;  // directories actually present; may be fewer than 16
  // Check a slot number against NumberOfRvaAndSizes before indexing: in an image with fewer
  // directories, the later slots overlay whatever follows the optional header.
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
EFI_ASSERT_SIZE(EFI_IMAGE_OPTIONAL_HEADER64, 240);
EFI_ASSERT_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint, 16);
EFI_ASSERT_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase, 24);
EFI_ASSERT_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage, 56);
EFI_ASSERT_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem, 68);
EFI_ASSERT_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes, 108);
EFI_ASSERT_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory, 112);

// Signature, file header and optional header as they follow one another in the file.
struct EFI_IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
EFI_ASSERT_SIZE(EFI_IMAGE_NT_HEADERS64, 264);
EFI_ASSERT_OFFSET(EFI_IMAGE_NT_HEADERS64, OptionalHeader, 24);

#define EFI_IMAGE_SIZEOF_SHORT_NAME 8

struct EFI_IMAGE_SECTION_HEADER {
  // A name of exactly 8 characters has no terminating NUL.
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  // Size in memory. Where it exceeds SizeOfRawData the rest is zero-filled: 0x1200 against 0x1000
  // leaves 0x200 zero bytes.
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
EFI_ASSERT_SIZE(EFI_IMAGE_SECTION_HEADER, 40);
EFI_ASSERT_OFFSET(EFI_IMAGE_SECTION_HEADER, VirtualSize, 8);
EFI_ASSERT_OFFSET(EFI_IMAGE_SECTION_HEADER, PointerToRawData, 20);
EFI_ASSERT_OFFSET(EFI_IMAGE_SECTION_HEADER, Characteristics, 36);

// One page's worth of relocations: the header is followed by
// (SizeOfBlock - 8) / 2 16-bit entries.
struct EFI_IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;
  // Counts this header too, and is the step to the next block: 12 means (12 - 8) / 2 = 2 entries.
  // A value below 8 would make the entry count underflow.
  UINT32 SizeOfBlock;
};
EFI_ASSERT_SIZE(EFI_IMAGE_BASE_RELOCATION, 8);

#define EFI_IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT 13
#define EFI_IMAGE_ORDINAL_FLAG64 0x8000000000000000ULL

// One imported DLL: the import directory is an array of these ended by a zeroed one.
// Name is the RVA of the DLL's ASCII name; OriginalFirstThunk (else FirstThunk) the RVA
// of its 64-bit lookup entries, each an ordinal (EFI_IMAGE_ORDINAL_FLAG64 set) or the
// RVA of a 16-bit hint followed by the function's name.
struct EFI_IMAGE_IMPORT_DESCRIPTOR {
  UINT32 OriginalFirstThunk;
  UINT32 TimeDateStamp;
  UINT32 ForwarderChain;
  UINT32 Name;
  UINT32 FirstThunk;
};
EFI_ASSERT_SIZE(EFI_IMAGE_IMPORT_DESCRIPTOR, 20);
EFI_ASSERT_OFFSET(EFI_IMAGE_IMPORT_DESCRIPTOR, Name, 12);

// The resource directory: a tree of directories whose entries name a resource by number
// or by a counted UCS-2 string, and lead to a subdirectory (high bit of OffsetToData set)
// or to a data entry. Offsets inside the tree count from the directory's start; a data
// entry's OffsetToData is an RVA. EFI images carry their HII package list as the data of
// a resource whose type is named "HII".
#define EFI_IMAGE_RESOURCE_NAME_IS_STRING 0x80000000U
#define EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY 0x80000000U

struct EFI_IMAGE_RESOURCE_DIRECTORY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT16 NumberOfNamedEntries;
  UINT16 NumberOfIdEntries;
};
EFI_ASSERT_SIZE(EFI_IMAGE_RESOURCE_DIRECTORY, 16);

struct EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY {
  UINT32 Name;
  UINT32 OffsetToData;
};
EFI_ASSERT_SIZE(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY, 8);

struct EFI_IMAGE_RESOURCE_DATA_ENTRY {
  UINT32 OffsetToData;
  UINT32 Size;
  UINT32 CodePage;
  UINT32 Reserved;
};
EFI_ASSERT_SIZE(EFI_IMAGE_RESOURCE_DATA_ENTRY, 16);
