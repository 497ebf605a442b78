// The PCD tokens as the running PCD driver reports them: what `vesk boot --show-pcd`
// prints.
#pragma once

#include <string>
#include <vector>

#include "host/core/platform.h"

namespace vesk::host {

// One line per token, asked of the installed PCD protocols exactly as another driver
// would: first every plain token in GetNextToken order, as
//   "token 12  gVeskPlatformTokenSpaceGuid.PcdBootTimeout  size 2  value 0x000A"
// then, for each token space in GetNextTokenSpace order, its tokens in GetNextToken order:
//   "5B3A7C41-2E8D-4F6A-9C1B-7D2E4A6F8B30 0x00010001  gVesk...PcdPlatformRevision  size 4  value 0x00010002"
// A token without a name shows "-". Fixed-size values are one hex number of the token's
// width; pointer values are their bytes in hex ("value 41 42 00", "value (empty)").
// EFI_NOT_FOUND (no lines) when PCD_NATIVE_PROTOCOL or EFI_PCD_PROTOCOL is not installed;
// the information protocols are optional (names then show "-").
EFI_STATUS PcdReport(Platform &platform, std::vector<std::string> *lines);

}  // namespace vesk::host
