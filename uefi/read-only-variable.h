// READ_ONLY_VARIABLE_PROTOCOL: the platform's service that write-protects a UEFI variable.
//
// The PCD driver hands it the variables of read-only tokens. Only slot 0 is part of the
// contract; the platform may keep more behind it.
#pragma once

#include "base.h"
#include "status.h"

inline constexpr EFI_GUID READ_ONLY_VARIABLE_PROTOCOL_GUID = {
    0xCD3D0A05, 0x9E24, 0x437C, {0xA8, 0x91, 0x1E, 0xE0, 0x53, 0xDB, 0x76, 0x38}};

struct READ_ONLY_VARIABLE_PROTOCOL;

// Asks that the named variable refuse every later write, whether or not it exists yet.
typedef EFI_STATUS(EFIAPI *READ_ONLY_VARIABLE_MARK_READ_ONLY)(READ_ONLY_VARIABLE_PROTOCOL *This,
                                                              const CHAR16 *VariableName, const EFI_GUID *VendorGuid);

struct READ_ONLY_VARIABLE_PROTOCOL {
  READ_ONLY_VARIABLE_MARK_READ_ONLY MarkReadOnly;  // slot 0
};
EFI_ASSERT_SIZE(READ_ONLY_VARIABLE_PROTOCOL, 8);
EFI_ASSERT_OFFSET(READ_ONLY_VARIABLE_PROTOCOL, MarkReadOnly, 0);
