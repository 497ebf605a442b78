// PI platform configuration database types shared by the PCD protocols.
#pragma once

#include "base.h"

// The type a token reports through the information protocols.
typedef enum {
  EFI_PCD_TYPE_8 = 0,
  EFI_PCD_TYPE_16 = 1,
  EFI_PCD_TYPE_32 = 2,
  EFI_PCD_TYPE_64 = 3,
  EFI_PCD_TYPE_BOOL = 4,
  EFI_PCD_TYPE_PTR = 5,
} EFI_PCD_TYPE;
static_assert(sizeof(EFI_PCD_TYPE) == 4, "EFI_PCD_TYPE is 32 bits");
