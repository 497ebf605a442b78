// HII package lists, package headers and the string package format.
//
// Packages are byte streams: every record here is byte packed and every multi-byte field
// may sit at any address, so code reading them copies fields out rather than casting
// through aligned pointers.
#pragma once

#include "base.h"

typedef VOID *EFI_HII_HANDLE;
typedef UINT16 EFI_STRING_ID;
typedef CHAR16 *EFI_STRING;

#pragma pack(push, 1)

struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;  // the whole list, this header and the end package included
};
EFI_ASSERT_SIZE(EFI_HII_PACKAGE_LIST_HEADER, 20);
EFI_ASSERT_OFFSET(EFI_HII_PACKAGE_LIST_HEADER, PackageLength, 16);

// A 24-bit length (this header included) and an 8-bit type. Kept as bytes: the layout
// must not depend on how a compiler allocates bit-fields.
struct EFI_HII_PACKAGE_HEADER {
  UINT8 Length[3];
  UINT8 Type;
};
EFI_ASSERT_SIZE(EFI_HII_PACKAGE_HEADER, 4);
EFI_ASSERT_OFFSET(EFI_HII_PACKAGE_HEADER, Type, 3);

#pragma pack(pop)

#define EFI_HII_PACKAGE_LENGTH_MAX 0x00FFFFFFU

inline constexpr UINT32 HiiPackageLength(const EFI_HII_PACKAGE_HEADER &Header) {
  return (UINT32)Header.Length[0] | ((UINT32)Header.Length[1] << 8) | ((UINT32)Header.Length[2] << 16);
}

inline constexpr VOID HiiSetPackageLength(EFI_HII_PACKAGE_HEADER &Header, UINT32 Length) {
  Header.Length[0] = (UINT8)Length;
  Header.Length[1] = (UINT8)(Length >> 8);
  Header.Length[2] = (UINT8)(Length >> 16);
}

inline constexpr EFI_HII_PACKAGE_HEADER HiiPackageHeader(UINT8 Type, UINT32 Length) {
  return EFI_HII_PACKAGE_HEADER{{(UINT8)Length, (UINT8)(Length >> 8), (UINT8)(Length >> 16)}, Type};
}

// Package types.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

#pragma pack(push, 1)

struct EFI_HII_GUID_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  EFI_GUID Guid;
  // Data defined by Guid follows.
};
EFI_ASSERT_SIZE(EFI_HII_GUID_PACKAGE_HDR, 20);

// The IFR opcode stream follows the header.
struct EFI_HII_FORM_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
};
EFI_ASSERT_SIZE(EFI_HII_FORM_PACKAGE_HDR, 4);

// The device path bytes follow the header.
struct EFI_HII_DEVICE_PATH_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
};
EFI_ASSERT_SIZE(EFI_HII_DEVICE_PATH_PACKAGE_HDR, 4);

// String package. HdrSize counts the whole header, the Language tag and its NUL included;
// the first string block is at StringInfoOffset from the start of the package.
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];  // NUL-terminated ASCII tag, as long as it needs
};
EFI_ASSERT_SIZE(EFI_HII_STRING_PACKAGE_HDR, 47);
EFI_ASSERT_OFFSET(EFI_HII_STRING_PACKAGE_HDR, HdrSize, 4);
EFI_ASSERT_OFFSET(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset, 8);
EFI_ASSERT_OFFSET(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow, 12);
EFI_ASSERT_OFFSET(EFI_HII_STRING_PACKAGE_HDR, LanguageName, 44);
EFI_ASSERT_OFFSET(EFI_HII_STRING_PACKAGE_HDR, Language, 46);

// Size of the fixed part of a string package header, before the language tag.
#define EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE 46U

#pragma pack(pop)

// String block types. String identifiers are numbered from 1 in block order.
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40  // carried as BlockType2 of an EXT2 block

#pragma pack(push, 1)

struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
};
EFI_ASSERT_SIZE(EFI_HII_STRING_BLOCK, 1);

// UCS-2 text at an odd offset: read it byte-wise.
struct EFI_HII_SIBT_STRING_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  CHAR16 StringText[1];
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_STRING_UCS2_BLOCK, 3);

struct EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[1];
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK, 4);

struct EFI_HII_SIBT_STRINGS_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  CHAR16 StringText[1];
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_STRINGS_UCS2_BLOCK, 5);

struct EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  CHAR16 StringText[1];
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK, 6);

struct EFI_HII_SIBT_STRING_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 StringText[1];
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_STRING_SCSU_BLOCK, 2);

struct EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT8 StringText[1];
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK, 3);

struct EFI_HII_SIBT_STRINGS_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  UINT8 StringText[1];
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_STRINGS_SCSU_BLOCK, 4);

struct EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  UINT8 StringText[1];
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK, 5);

struct EFI_HII_SIBT_DUPLICATE_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID StringId;
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_DUPLICATE_BLOCK, 3);

struct EFI_HII_SIBT_SKIP1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_SKIP1_BLOCK, 2);

struct EFI_HII_SIBT_SKIP2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_SKIP2_BLOCK, 3);

// Extended blocks: Length is the size of the whole block, its header included.
struct EFI_HII_SIBT_EXT1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT8 Length;
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_EXT1_BLOCK, 3);

struct EFI_HII_SIBT_EXT2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_EXT2_BLOCK, 4);

struct EFI_HII_SIBT_EXT4_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_EXT4_BLOCK, 6);

struct EFI_HII_SIBT_FONT_BLOCK {
  EFI_HII_SIBT_EXT2_BLOCK Header;
  UINT8 FontId;
  UINT16 FontSize;
  UINT32 FontStyle;
  CHAR16 FontName[1];
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_FONT_BLOCK, 13);
EFI_ASSERT_OFFSET(EFI_HII_SIBT_FONT_BLOCK, FontStyle, 7);

struct EFI_HII_SIBT_END_BLOCK {
  EFI_HII_STRING_BLOCK Header;
};
EFI_ASSERT_SIZE(EFI_HII_SIBT_END_BLOCK, 1);

#pragma pack(pop)

// Private-use languages that carry configuration keywords rather than display text.
#define UEFI_CONFIG_LANG "x-UEFI"
#define UEFI_CONFIG_LANG_2 "x-i-UEFI"

// Values that stored forms, packages and other images were built with: a change here
// breaks them, so the compiler holds each to its number.
static_assert(EFI_HII_PACKAGE_STRINGS == 0x04);
static_assert(EFI_HII_PACKAGE_END == 0xDF);
static_assert(EFI_HII_SIBT_STRING_UCS2 == 0x14);
static_assert(EFI_HII_SIBT_SKIP1 == 0x22);
static_assert(EFI_HII_SIBT_SKIP2 == 0x21);
