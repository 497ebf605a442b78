// Checks that a PCD database, and the SKU patch chain that follows it in an image, stay
// inside their bounds, before the driver trusts any offset in them.
//
// The format has no checksum or signature; every offset and count is taken on trust by
// the accessors. These checks make that trust safe: an accepted database has every table,
// item, string, binding, name and pointer-size entry inside its storage (ImageSize +
// ZeroFillSize), counts that fit their tables, map entries that name tokens of their own
// database, and bytes written at run time (values, pointer size words, the DXE
// ActiveSku) that lie neither on the tables nor on an index or string terminator that
// another check relied on, and patch blocks that do not run past their image. A patch
// block that would write outside the database or into its structure is
// dropped, not refused: the rest of the image stays usable. Header bytes 0-19, 32-35
// and 74-79 are never looked at.
#pragma once

#include "pcd-format/pcd-image.h"

// Scratch memory for validation's range index, lent by the caller: pool memory in the
// driver, the C library's heap in host tools. Every block is freed before validation
// returns.
struct PcdValidationScratch {
  VOID *(*Allocate)(UINTN Size);
  VOID (*Free)(VOID *Block);
};

// The first check a database or a patch chain failed.
typedef enum {
  PcdCheckPassed = 0,
  PcdCheckHeaderTruncated,        // fewer than 80 bytes available
  PcdCheckImageSizeBeyondImage,   // ImageSize larger than the bytes available
  PcdCheckImageSizeBelowHeader,   // ImageSize smaller than the header (DXE image)
  PcdCheckStorageSizeOverflow,    // ImageSize + ZeroFillSize does not fit 32 bits
  PcdCheckZeroFillBeyondHandOff,  // a database used in place lacks its zero-filled bytes
  PcdCheckTokenTable,
  PcdCheckGuidTable,
  PcdCheckGuidMapTable,
  PcdCheckGuidMapCount,       // more map entries than tokens
  PcdCheckGuidMapGuidIndex,   // a map entry's GuidIndex beyond the GUID table
  PcdCheckGuidMapLocalToken,  // a map entry's LocalToken outside its own database
  PcdCheckSizeTable,
  PcdCheckPointerCurrentSize,  // CurrentSize above MaximumSize
  PcdCheckSkuList,
  PcdCheckStringPool,
  PcdCheckNameTable,
  PcdCheckNameString,  // a token or space name not terminated inside the database
  PcdCheckItem,        // a token's item outside the database
  PcdCheckStringValue,
  PcdCheckVariableName,
  PcdCheckVariableGuidIndex,
  PcdCheckVariableDefault,
  PcdCheckValueOverlapsTables,    // a writable value lies on the header fields or the tables
  PcdCheckPatchBlockHead,         // a block's head runs past the image's end
  PcdCheckPatchBlockLength,       // shorter than its head, or it or its last patch past the image
  PcdCheckPatchOffset,            // a patch outside the database
  PcdCheckPatchStructure,         // a patch on a table, a binding, an index or a terminator
  PcdCheckValueOverlapsIndices,   // a writable value lies on an index or a string terminator
  PcdCheckSizeWordOverlaps,       // a CurrentSize word lies on the tables, an index or a terminator
  PcdCheckWrittenHeaderOverlaps,  // the DXE ActiveSku lies on the tables, an index or a terminator
  PcdCheckCount
} PcdValidationCheck;

struct PcdValidationResult {
  UINT32 Check;   // a PcdValidationCheck
  UINT32 Index;   // the token-table, map or name entry at fault; for patch checks the
                  // block's offset in the image
  UINT64 Offset;  // the database (or image) offset that failed, where there is one
};

// A short English description of a check, for tools and tests.
const CHAR8 *PcdValidationCheckName(UINT32 Check);

// Validates the database at database, of which AvailableSize bytes can be read.
//
// IsPei: the database is used where it lies (the first hand-off HOB's data), so its
// zero-filled storage must be among the available bytes; the SKU id list is not checked
// (only the DXE list is ever consulted). Otherwise the database is an image that the
// driver copies: its first ImageSize bytes are read from image, the zero-filled storage is
// the copy's, and the SKU id list is checked.
//
// TokenBase: the global number before this database's first token (0 for PEI, P for DXE;
// for a DXE image booted without a PEI hand-off, PcdImpliedTokenBase), for the map's
// LocalToken check.
//
// EFI_SUCCESS, EFI_INVALID_PARAMETER for a missing pointer, EFI_OUT_OF_RESOURCES when
// scratch cannot be had, EFI_VOLUME_CORRUPTED with the failed check in *result.
EFI_STATUS ValidatePcdDatabase(const UINT8 *Database, UINTN AvailableSize, BOOLEAN IsPei, UINTN TokenBase,
                               const PcdValidationScratch *Scratch, PcdValidationResult *Result);

// Blocks of a patch chain that validation dropped, and why (their Index is the block's
// offset in the image). Reasons holds the first Capacity of them; Count counts them all.
struct PcdDroppedBlocks {
  PcdValidationResult *Reasons;
  UINTN Capacity;
  UINTN Count;
};

// Validates the SKU patch chain of image (ImageSize bytes) whose patches go into database
// (a database already accepted by ValidatePcdDatabase with the same IsPei): the DXE image
// and its own database (database = image, IsPei FALSE), or the full PEI image and the live
// PEI database (IsPei TRUE). The chain starts at the database's ImageSize rounded up to 8.
// Every block must have a whole head, a length of at least its head, and end inside the
// image together with every patch it takes (a patch is taken while it starts before the
// block's end); otherwise the chain cannot be walked and the image is refused
// (EFI_VOLUME_CORRUPTED). A block that can be applied (BaseSku 0) but writes outside the
// database's storage or on its structure is dropped instead: its TargetSku is set to 0 in
// image, a SKU that is never applied, and it is listed in *dropped (may be null).
EFI_STATUS ValidatePcdSkuPatches(UINT8 *Image, UINTN ImageSize, const UINT8 *Database, BOOLEAN IsPei,
                                 const PcdValidationScratch *Scratch, PcdValidationResult *Result,
                                 PcdDroppedBlocks *Dropped);

// Both at once, as the driver validates what it is handed: the database (as
// ValidatePcdDatabase) and then, when PatchImage is not null, the patch chain of PatchImage
// (PatchImageSize bytes) that goes into it (as ValidatePcdSkuPatches). The strings and
// guarded ranges of the database are worked out once for both.
EFI_STATUS ValidatePcdImage(const UINT8 *Database, UINTN AvailableSize, BOOLEAN IsPei, UINTN TokenBase,
                            UINT8 *PatchImage, UINTN PatchImageSize, const PcdValidationScratch *Scratch,
                            PcdValidationResult *Result, PcdDroppedBlocks *Dropped);

// The number of tokens a DXE image was numbered after, read off its GUID map: the tokens
// reachable by GUID are the last ones of the database, so the largest LocalToken is that
// number plus TokenListCount. 0 when the map is empty or does not lie in the image.
UINTN PcdImpliedTokenBase(const UINT8 *Image, UINTN ImageSize);
