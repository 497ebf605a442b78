// The former validation, the reference of the differential test; see
// reference-validation-fixture.cpp.
#pragma once

#include "pcd-format/pcd-validation.h"

namespace vesk::test::reference {

// A status of EFI_OUT_OF_RESOURCES leaves Result at PcdCheckPassed, so judge by the status, not by
// Result alone.
EFI_STATUS ReferenceValidatePcdDatabase(const UINT8 *Database, UINTN AvailableSize, BOOLEAN IsPei, UINTN TokenBase,
                                        const PcdValidationScratch *Scratch, PcdValidationResult *Result);
// Run only on a Database that passed the check above, whose bounds it relies on. A bad patch
// zeroes its block's first eight bytes in Image and still succeeds; Dropped may be null, and its
// Count may exceed Capacity.
EFI_STATUS ReferenceValidatePcdSkuPatches(UINT8 *Image, UINTN ImageSize, const UINT8 *Database, BOOLEAN IsPei,
                                          const PcdValidationScratch *Scratch, PcdValidationResult *Result,
                                          PcdDroppedBlocks *Dropped);

}  // namespace vesk::test::reference
