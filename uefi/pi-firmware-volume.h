// PI firmware volume format: volume header and block map, FFS file headers, section
// headers, their type codes and the checksum rules that make a volume valid.
//
//   volume header (HeaderLength bytes, block map ends with a {0, 0} entry)
//   [extension header at ExtHeaderOffset]
//   files, each starting 8-byte aligned from the start of the volume;
//     file header (24 bytes, or 32 with FFS_ATTRIB_LARGE_FILE), then the file data,
//     which for most file types is a run of sections, each 4-byte aligned
//   free space: bytes of the erase polarity value up to FvLength
#pragma once

#include "base.h"

// ---- Volume header ----

#define EFI_FVH_SIGNATURE 0x4856465FU  // "_FVH" as a little-endian UINT32
#define EFI_FVH_REVISION 0x02U

inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// FFS3 adds large files (EFI_FFS_FILE_HEADER2) on top of the FFS2 layout.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

typedef UINT32 EFI_FVB_ATTRIBUTES_2;

#define EFI_FVB2_READ_DISABLED_CAP 0x00000001U
#define EFI_FVB2_READ_ENABLED_CAP 0x00000002U
#define EFI_FVB2_READ_STATUS 0x00000004U
#define EFI_FVB2_WRITE_DISABLED_CAP 0x00000008U
#define EFI_FVB2_WRITE_ENABLED_CAP 0x00000010U
#define EFI_FVB2_WRITE_STATUS 0x00000020U
#define EFI_FVB2_LOCK_CAP 0x00000040U
#define EFI_FVB2_LOCK_STATUS 0x00000080U
#define EFI_FVB2_STICKY_WRITE 0x00000200U
#define EFI_FVB2_MEMORY_MAPPED 0x00000400U
#define EFI_FVB2_ERASE_POLARITY 0x00000800U  // set: erased bytes read 0xFF
#define EFI_FVB2_READ_LOCK_CAP 0x00001000U
#define EFI_FVB2_READ_LOCK_STATUS 0x00002000U
#define EFI_FVB2_WRITE_LOCK_CAP 0x00004000U
#define EFI_FVB2_WRITE_LOCK_STATUS 0x00008000U
#define EFI_FVB2_ALIGNMENT 0x001F0000U  // log2 of the volume's alignment, in bits 16..20
#define EFI_FVB2_ALIGNMENT_8 0x00030000U
#define EFI_FVB2_WEAK_ALIGNMENT 0x80000000U

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
EFI_ASSERT_SIZE(EFI_FV_BLOCK_MAP_ENTRY, 8);

// Checksum: the 16-bit words of the first HeaderLength bytes sum to zero.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;  // whole volume, header included
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;  // header and the whole block map, terminator included
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;  // 0: no extension header
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];  // more entries follow, up to a {0, 0} entry
};
EFI_ASSERT_SIZE(EFI_FIRMWARE_VOLUME_HEADER, 64);
EFI_ASSERT_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid, 16);
EFI_ASSERT_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, FvLength, 32);
EFI_ASSERT_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, Signature, 40);
EFI_ASSERT_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, Attributes, 44);
EFI_ASSERT_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength, 48);
EFI_ASSERT_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, Checksum, 50);
EFI_ASSERT_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset, 52);
EFI_ASSERT_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, Revision, 55);
EFI_ASSERT_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, BlockMap, 56);

// Optional extension header: the volume's name, then extension entries up to
// ExtHeaderSize.
struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};
EFI_ASSERT_SIZE(EFI_FIRMWARE_VOLUME_EXT_HEADER, 20);

struct EFI_FIRMWARE_VOLUME_EXT_ENTRY {
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
};
EFI_ASSERT_SIZE(EFI_FIRMWARE_VOLUME_EXT_ENTRY, 4);

// ---- Files ----

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8 EFI_FFS_FILE_STATE;

#define EFI_FV_FILETYPE_ALL 0x00
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0F
#define EFI_FV_FILETYPE_OEM_MIN 0xC0
#define EFI_FV_FILETYPE_OEM_MAX 0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN 0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX 0xEF
#define EFI_FV_FILETYPE_FFS_MIN 0xF0
#define EFI_FV_FILETYPE_FFS_PAD 0xF0
#define EFI_FV_FILETYPE_FFS_MAX 0xFF

#define FFS_ATTRIB_LARGE_FILE 0x01
#define FFS_ATTRIB_DATA_ALIGNMENT_2 0x02
#define FFS_ATTRIB_FIXED 0x04
#define FFS_ATTRIB_DATA_ALIGNMENT 0x38
#define FFS_ATTRIB_CHECKSUM 0x40

// State bits. They are written one by one as a file is created and retired, so the
// highest bit set is the file's state. With erase polarity 1 the byte holds them
// inverted.
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
#define EFI_FILE_HEADER_VALID 0x02
#define EFI_FILE_DATA_VALID 0x04
#define EFI_FILE_MARKED_FOR_UPDATE 0x08
#define EFI_FILE_DELETED 0x10
#define EFI_FILE_HEADER_INVALID 0x20

// IntegrityCheck.File when FFS_ATTRIB_CHECKSUM is clear.
#define FFS_FIXED_CHECKSUM 0xAA

#define FFS_FILE_SIZE_MAX 0x00FFFFFFU  // largest size a 24-bit Size field holds

// IntegrityCheck.Checksum.Header makes the header's bytes sum to zero (8-bit) with
// State and IntegrityCheck.Checksum.File counted as zero. With FFS_ATTRIB_CHECKSUM,
// IntegrityCheck.Checksum.File makes the file data and itself sum to zero.
union EFI_FFS_INTEGRITY_CHECK {
  struct {
    UINT8 Header;
    UINT8 File;
  } Checksum;
  UINT16 Checksum16;
};
EFI_ASSERT_SIZE(EFI_FFS_INTEGRITY_CHECK, 2);

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];  // whole file, header included
  EFI_FFS_FILE_STATE State;
};
EFI_ASSERT_SIZE(EFI_FFS_FILE_HEADER, 24);
EFI_ASSERT_OFFSET(EFI_FFS_FILE_HEADER, IntegrityCheck, 16);
EFI_ASSERT_OFFSET(EFI_FFS_FILE_HEADER, Type, 18);
EFI_ASSERT_OFFSET(EFI_FFS_FILE_HEADER, Attributes, 19);
EFI_ASSERT_OFFSET(EFI_FFS_FILE_HEADER, Size, 20);
EFI_ASSERT_OFFSET(EFI_FFS_FILE_HEADER, State, 23);

// Large file (FFS_ATTRIB_LARGE_FILE, FFS3 volumes only): Size is zero and
// ExtendedSize holds the whole file's size.
struct EFI_FFS_FILE_HEADER2 {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  UINT64 ExtendedSize;
};
EFI_ASSERT_SIZE(EFI_FFS_FILE_HEADER2, 32);
EFI_ASSERT_OFFSET(EFI_FFS_FILE_HEADER2, ExtendedSize, 24);

// ---- Sections ----

typedef UINT8 EFI_SECTION_TYPE;

#define EFI_SECTION_ALL 0x00
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C

#define EFI_SECTION_SIZE_EXTENDED 0x00FFFFFFU  // Size value that means "see ExtendedSize"

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];  // whole section, header included
  EFI_SECTION_TYPE Type;
};
EFI_ASSERT_SIZE(EFI_COMMON_SECTION_HEADER, 4);

struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];  // EFI_SECTION_SIZE_EXTENDED
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
};
EFI_ASSERT_SIZE(EFI_COMMON_SECTION_HEADER2, 8);

// COMPRESSION section body, after the common header: UINT32 UncompressedLength (the
// size of the sections once decompressed), then UINT8 CompressionType; 5 bytes, packed,
// and the stored bytes follow.
#define EFI_COMPRESSION_SECTION_BODY_SIZE 5
#define EFI_NOT_COMPRESSED 0x00
#define EFI_STANDARD_COMPRESSION 0x01

// GUID_DEFINED section body, after the common header. DataOffset counts from the start
// of the section (common header included) to the encapsulated data.
struct EFI_GUID_DEFINED_SECTION_BODY {
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
EFI_ASSERT_SIZE(EFI_GUID_DEFINED_SECTION_BODY, 20);
#define EFI_GUIDED_SECTION_PROCESSING_REQUIRED 0x01
#define EFI_GUIDED_SECTION_AUTH_STATUS_VALID 0x02

// GUID-defined encapsulations met in vendor volumes. LZMA: the data is an LZMA stream in
// the classic 13-byte-header form (properties, dictionary size, uncompressed size).
// CRC32: a UINT32 CRC-32 of the data follows the body; the data are sections as stored.
inline constexpr EFI_GUID EFI_LZMA_CUSTOM_DECOMPRESS_GUID = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
inline constexpr EFI_GUID EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID = {
    0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83}};

// VERSION section body: a build number, then a NUL-terminated UCS-2 string.
struct EFI_VERSION_SECTION_BODY {
  UINT16 BuildNumber;
};
EFI_ASSERT_SIZE(EFI_VERSION_SECTION_BODY, 2);

// ---- Size fields ----

inline constexpr UINT32 FfsUint24(const UINT8 size[3]) {
  return (UINT32)size[0] | ((UINT32)size[1] << 8) | ((UINT32)size[2] << 16);
}
