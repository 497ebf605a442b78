// The DXE services table of PI firmware: published as a configuration table, found by
// this GUID. Its services are not declared: no image here calls them.
#pragma once

#include "base.h"

inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
