// Builders for HII package lists and a platform with the HII services installed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/hii-services.h"
#include "host/platform.h"
#include "uefi/uefi.h"

namespace hii_test {

using Bytes = std::vector<uint8_t>;

inline constexpr EFI_GUID kListGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID kOtherGuid = {0xA0A0A0A0, 0xB1B1, 0xC2C2, {0xD3, 0xD3, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4}};

void Append16(Bytes &out, uint16_t v);
void Append32(Bytes &out, uint32_t v);
// A package of `type` around `body` (header length set).
Bytes Package(uint8_t type, const Bytes &body);
// A forms package holding a form set with one form whose title is `title`.
Bytes FormsPackage(uint16_t title);
// A GUID package carrying `guid` and `data`.
Bytes GuidPackage(const EFI_GUID &guid, const Bytes &data);
// String blocks.
Bytes Ucs2Block(const std::u16string &text);
Bytes EndBlock();
// A string package for `language` whose blocks follow the header.
Bytes StringPackage(const std::string &language, const Bytes &blocks);
// A string package with strings 1..n as given.
Bytes SimpleStrings(const std::string &language, const std::vector<std::u16string> &texts);
// A whole package list: header, packages, end package.
Bytes PackageList(const EFI_GUID &guid, const std::vector<Bytes> &packages);

// A vendor hardware device path node plus end node.
Bytes VendorPath(const EFI_GUID &guid);

class HiiPlatform {
 public:
  HiiPlatform();
  vesk::host::Platform platform;
  vesk::host::HiiServices services{platform};
  const EFI_HII_DATABASE_PROTOCOL *db;
  const EFI_HII_STRING_PROTOCOL *strings;
  const EFI_HII_CONFIG_ROUTING_PROTOCOL *routing;

  EFI_HII_HANDLE Register(const Bytes &list, EFI_HANDLE driver = nullptr);
  // The exported list through the protocol (size probe first).
  Bytes Export(EFI_HII_HANDLE handle);
  // GetString through the protocol; the status when it fails.
  EFI_STATUS Get(EFI_HII_HANDLE handle, const char *language, EFI_STRING_ID id, std::u16string *text);
};

}  // namespace hii_test
