// EFI_HII_IMAGE_PROTOCOL. The drivers locate it at entry and never call it; the records
// are complete so that the table has the right shape.
#pragma once

#include "graphics-output.h"
#include "hii-package.h"
#include "ifr.h"

// Lays out the table that stores pictures in a package list and draws them. NewImage adds a
// picture and returns its identifier, GetImage and SetImage read or replace it under that
// identifier, and the two draw calls differ in taking the picture directly or by identifier. The
// source is a plain pixel array; the target may be a pixel array or the screen.
inline constexpr EFI_GUID EFI_HII_IMAGE_PROTOCOL_GUID = {
    0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};

#define EFI_IMAGE_TRANSPARENT 0x00000001U

struct EFI_IMAGE_INPUT {
  UINT32 Flags;
  UINT16 Width;
  UINT16 Height;
  // Points to Width * Height pixels of 4 bytes: 16 by 16 takes 1024 bytes.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Bitmap;
};
EFI_ASSERT_SIZE(EFI_IMAGE_INPUT, 16);

struct EFI_IMAGE_OUTPUT {
  UINT16 Width;
  UINT16 Height;
  // The record does not say which member is in use; EFI_HII_DIRECT_TO_SCREEN in the draw flags
  // selects Screen.
  union {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Bitmap;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Screen;
  } Image;
};
EFI_ASSERT_SIZE(EFI_IMAGE_OUTPUT, 16);

typedef UINT32 EFI_HII_DRAW_FLAGS;
#define EFI_HII_DRAW_FLAG_CLIP 0x00000001U
// A two-bit field mask, not a flag of its own: compare (Flags & 0x30) with 0x00, 0x10 or 0x20.
// Testing it for non-zero would take force-opaque for transparent.
#define EFI_HII_DRAW_FLAG_TRANSPARENT 0x00000030U
#define EFI_HII_DRAW_FLAG_DEFAULT 0x00000000U
#define EFI_HII_DRAW_FLAG_FORCE_TRANS 0x00000010U
#define EFI_HII_DRAW_FLAG_FORCE_OPAQUE 0x00000020U
#define EFI_HII_DIRECT_TO_SCREEN 0x00000080U

struct EFI_HII_IMAGE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID *ImageId, const EFI_IMAGE_INPUT *Image);
// Image is filled in by the call, and its Bitmap is allocated for the caller to free.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID ImageId, EFI_IMAGE_INPUT *Image);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID ImageId, const EFI_IMAGE_INPUT *Image);
typedef EFI_STATUS(EFIAPI *EFI_HII_DRAW_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_DRAW_FLAGS Flags,
                                               const EFI_IMAGE_INPUT *Image, EFI_IMAGE_OUTPUT **Blt, UINTN BltX,
                                               UINTN BltY);
typedef EFI_STATUS(EFIAPI *EFI_HII_DRAW_IMAGE_ID)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_DRAW_FLAGS Flags,
                                                  EFI_HII_HANDLE PackageList, EFI_IMAGE_ID ImageId,
                                                  EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY);

struct EFI_HII_IMAGE_PROTOCOL {
  EFI_HII_NEW_IMAGE NewImage;
  EFI_HII_GET_IMAGE GetImage;
  EFI_HII_SET_IMAGE SetImage;
  EFI_HII_DRAW_IMAGE DrawImage;
  EFI_HII_DRAW_IMAGE_ID DrawImageId;
};
EFI_ASSERT_SIZE(EFI_HII_IMAGE_PROTOCOL, 40);
