// EFI_HII_FONT_PROTOCOL and the font description records the string protocol also uses.
// The drivers locate the font protocol at entry and never call it.
#pragma once

#include "graphics-output.h"
#include "hii-image.h"
#include "hii-package.h"

// Lays out the table for drawing text into an image or on the screen, with the records that
// describe fonts and measured lines. A caller fills an EFI_FONT_DISPLAY_INFO, whose mask says how
// its fields are to be used, and passes it with a string or string identifier; the drawing calls
// give back the image and, if asked, one EFI_HII_ROW_INFO per line. GetFontInfo uses the same
// record to search the fonts.
inline constexpr EFI_GUID EFI_HII_FONT_PROTOCOL_GUID = {
    0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};

typedef UINT32 EFI_HII_FONT_STYLE;
// Zero has no bit to test, so normal text is recognised by the absence of the others. Styles
// combine: bold underlined text is 0x00080001.
#define EFI_HII_FONT_STYLE_NORMAL 0x00000000U
#define EFI_HII_FONT_STYLE_BOLD 0x00000001U
#define EFI_HII_FONT_STYLE_ITALIC 0x00000002U
#define EFI_HII_FONT_STYLE_EMBOSS 0x00010000U
#define EFI_HII_FONT_STYLE_OUTLINE 0x00020000U
#define EFI_HII_FONT_STYLE_SHADOW 0x00040000U
#define EFI_HII_FONT_STYLE_UNDERLINE 0x00080000U
#define EFI_HII_FONT_STYLE_DBL_UNDER 0x00100000U

#pragma pack(push, 1)
// FontName is NUL-terminated and as long as it needs.
struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  // The one element leaves room for the NUL. A name of four characters therefore needs 8 + 4 * 2 =
  // 16 bytes in total.
  CHAR16 FontName[1];
};
#pragma pack(pop)
// The members would fall at the same offsets without packing; packing lowers the record's
// alignment to 1, so it may start at any address.
EFI_ASSERT_SIZE(EFI_FONT_INFO, 8);
EFI_ASSERT_OFFSET(EFI_FONT_INFO, FontName, 6);

typedef UINT32 EFI_FONT_INFO_MASK;
// A SYS bit means the system default replaces the matching field: 0x00000003 takes the system font
// and size but keeps the caller's style.
#define EFI_FONT_INFO_SYS_FONT 0x00000001U
#define EFI_FONT_INFO_SYS_SIZE 0x00000002U
#define EFI_FONT_INFO_SYS_STYLE 0x00000004U
#define EFI_FONT_INFO_SYS_FORE_COLOR 0x00000010U
#define EFI_FONT_INFO_SYS_BACK_COLOR 0x00000020U
#define EFI_FONT_INFO_RESIZE 0x00001000U
#define EFI_FONT_INFO_RESTYLE 0x00002000U
#define EFI_FONT_INFO_ANY_FONT 0x00010000U
#define EFI_FONT_INFO_ANY_SIZE 0x00020000U
#define EFI_FONT_INFO_ANY_STYLE 0x00040000U

struct EFI_FONT_DISPLAY_INFO {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL ForegroundColor;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL BackgroundColor;
  EFI_FONT_INFO_MASK FontInfoMask;
  // Must stay last, since a longer name runs on past the end of the record.
  EFI_FONT_INFO FontInfo;
};

struct EFI_HII_ROW_INFO {
  UINTN StartIndex;
  UINTN EndIndex;
  UINTN LineHeight;
  UINTN LineWidth;
  UINTN BaselineOffset;
};
EFI_ASSERT_SIZE(EFI_HII_ROW_INFO, 40);

typedef UINT32 EFI_HII_OUT_FLAGS;
#define EFI_HII_OUT_FLAG_CLIP 0x00000001U
#define EFI_HII_OUT_FLAG_WRAP 0x00000002U
#define EFI_HII_OUT_FLAG_CLIP_CLEAN_Y 0x00000004U
#define EFI_HII_OUT_FLAG_CLIP_CLEAN_X 0x00000008U
#define EFI_HII_OUT_FLAG_TRANSPARENT 0x00000010U
#define EFI_HII_IGNORE_IF_NO_GLYPH 0x00000020U
#define EFI_HII_IGNORE_LINE_BREAK 0x00000040U

// Opaque position in a font search: GetFontInfo starts at the first font when *FontHandle is null
// and stores the place to continue from.
typedef VOID *EFI_FONT_HANDLE;

struct EFI_HII_FONT_PROTOCOL;

// With *Blt null the call allocates an image that the caller later frees; otherwise it draws into
// the given one at BltX, BltY.
typedef EFI_STATUS(EFIAPI *EFI_HII_STRING_TO_IMAGE)(const EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags,
                                                    const CHAR16 *String, const EFI_FONT_DISPLAY_INFO *StringInfo,
                                                    EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY,
                                                    EFI_HII_ROW_INFO **RowInfoArray, UINTN *RowInfoArraySize,
                                                    UINTN *ColumnInfoArray);
typedef EFI_STATUS(EFIAPI *EFI_HII_STRING_ID_TO_IMAGE)(const EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags,
                                                       EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                                       const CHAR8 *Language, const EFI_FONT_DISPLAY_INFO *StringInfo,
                                                       EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY,
                                                       EFI_HII_ROW_INFO **RowInfoArray, UINTN *RowInfoArraySize,
                                                       UINTN *ColumnInfoArray);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_GLYPH)(const EFI_HII_FONT_PROTOCOL *This, CHAR16 Char,
                                              const EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt,
                                              UINTN *Baseline);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_FONT_INFO)(const EFI_HII_FONT_PROTOCOL *This, EFI_FONT_HANDLE *FontHandle,
                                                  const EFI_FONT_DISPLAY_INFO *StringInfoIn,
                                                  EFI_FONT_DISPLAY_INFO **StringInfoOut, const CHAR16 *String);

struct EFI_HII_FONT_PROTOCOL {
  EFI_HII_STRING_TO_IMAGE StringToImage;
  EFI_HII_STRING_ID_TO_IMAGE StringIdToImage;
  EFI_HII_GET_GLYPH GetGlyph;
  EFI_HII_GET_FONT_INFO GetFontInfo;
};
EFI_ASSERT_SIZE(EFI_HII_FONT_PROTOCOL, 32);
