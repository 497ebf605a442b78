// What the HII database checks before it takes a package list (NewPackageList, and the
// list UpdatePackageList is given): everything its readers later walk without checking
// again. A list that fails any check is refused whole, and nothing of it is kept.
//
//  - Framing: a list header, packages back to back, each with a length that covers its
//    own header and stays inside PackageLength, then an end package (a bare header)
//    that ends exactly at PackageLength. A list of the header alone, one without an end
//    package, one whose PackageLength reaches past its end package or cuts it off, is
//    refused.
//  - Packages: no package of the pseudo-type "all"; a GUID package holds its GUID; a
//    device-path package holds a device path whose nodes stay inside it and whose end
//    node ends it.
//  - String packages: a header of at least its fixed size, HdrSize and StringInfoOffset
//    inside the package (blocks after the header), a language tag terminated inside the
//    header, made of letters, digits and '-', and no two string packages of one language
//    (compared without case, as string lookups compare them).
//  - Forms packages: every opcode at least its 2-byte header long and inside the
//    package; scopes balanced (an END closes one, none is left open, an END never opens
//    one); at the top level only form sets, each opening a scope and long enough for
//    its fixed fields. What the opcodes inside a form set mean is the browser's concern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::host {

// True when a language tag is one a string package may carry (and NewString may create):
// not empty, letters, digits and '-' only.
bool IsPackageLanguageTag(const std::string &tag);

// A language tag as string lookups compare it: ASCII letters lowered.
std::string FoldedLanguageTag(std::string tag);

// Checks the list of `size` (its PackageLength) bytes at `list` and splits it into its
// packages, end package excluded. False with the reason in `why` (optional) when the
// list is refused; `packages` is then empty.
bool SplitPackageList(const uint8_t *list, size_t size, std::vector<std::vector<uint8_t>> *packages,
                      std::string *why = nullptr);

}  // namespace vesk::host
