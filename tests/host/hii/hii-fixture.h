// Builders for HII package lists and a platform with the HII services installed (for the
// GoogleTest files only: it reports through EXPECT).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/hii/hii-services.h"
#include "tests/doubles/device-paths.h"
#include "uefi/uefi.h"

namespace vesk::test {

using Bytes = std::vector<uint8_t>;

inline constexpr EFI_GUID kListGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID kOtherGuid = {0xA0A0A0A0, 0xB1B1, 0xC2C2, {0xD3, 0xD3, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4}};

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

inline void Append16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void Append32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A package of `type` around `body` (header length set).
inline Bytes Package(uint8_t type, const Bytes &body) {
  Bytes out;
  uint32_t length = static_cast<uint32_t>(4 + body.size());
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length >> 16));
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A forms package holding a form set with one form whose title is `title`.
inline Bytes FormsPackage(uint16_t title) {
  Bytes ifr;
  // Form set (scope), form (scope) with the title, end, end.
  ifr.push_back(EFI_IFR_FORM_SET_OP);
  ifr.push_back(0x80 | 23);
  const auto *g = reinterpret_cast<const uint8_t *>(&kListGuid);
  ifr.insert(ifr.end(), g, g + 16);
  Append16(ifr, title);
  Append16(ifr, 0);
  ifr.push_back(0);
  ifr.push_back(EFI_IFR_FORM_OP);
  ifr.push_back(0x80 | 6);
  Append16(ifr, 1);
  Append16(ifr, title);
  ifr.push_back(EFI_IFR_END_OP);
  ifr.push_back(2);
  ifr.push_back(EFI_IFR_END_OP);
  ifr.push_back(2);
  return Package(EFI_HII_PACKAGE_FORMS, ifr);
}

// A GUID package carrying `guid` and `data`.
inline Bytes GuidPackage(const EFI_GUID &guid, const Bytes &data) {
  Bytes body(reinterpret_cast<const uint8_t *>(&guid), reinterpret_cast<const uint8_t *>(&guid) + 16);
  body.insert(body.end(), data.begin(), data.end());
  return Package(EFI_HII_PACKAGE_TYPE_GUID, body);
}

// String blocks.
inline Bytes Ucs2Block(const std::u16string &text) {
  Bytes out{EFI_HII_SIBT_STRING_UCS2};
  for (char16_t c : text) Append16(out, c);
  Append16(out, 0);
  return out;
}

inline Bytes EndBlock() { return Bytes{EFI_HII_SIBT_END}; }

// A string package for `language` whose blocks follow the header.
inline Bytes StringPackage(const std::string &language, const Bytes &blocks) {
  Bytes body;
  uint32_t hdrSize = static_cast<uint32_t>(EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE + language.size() + 1);
  Append32(body, hdrSize);
  Append32(body, hdrSize);
  body.resize(body.size() + 32, 0);  // language window
  Append16(body, 0);                 // language name
  body.insert(body.end(), language.begin(), language.end());
  body.push_back(0);
  body.insert(body.end(), blocks.begin(), blocks.end());
  return Package(EFI_HII_PACKAGE_STRINGS, body);
}

// A string package with strings 1..n as given.
inline Bytes SimpleStrings(const std::string &language, const std::vector<std::u16string> &texts) {
  Bytes blocks;
  for (const auto &t : texts) {
    Bytes b = Ucs2Block(t);
    blocks.insert(blocks.end(), b.begin(), b.end());
  }
  blocks.push_back(EFI_HII_SIBT_END);
  return StringPackage(language, blocks);
}

// A whole package list: header, packages, end package.
inline Bytes PackageList(const EFI_GUID &guid, const std::vector<Bytes> &packages) {
  Bytes out(reinterpret_cast<const uint8_t *>(&guid), reinterpret_cast<const uint8_t *>(&guid) + 16);
  Append32(out, 0);
  for (const auto &p : packages) out.insert(out.end(), p.begin(), p.end());
  Bytes end{0x04, 0x00, 0x00, EFI_HII_PACKAGE_END};
  out.insert(out.end(), end.begin(), end.end());
  uint32_t total = static_cast<uint32_t>(out.size());
  std::memcpy(out.data() + 16, &total, 4);
  return out;
}

inline HiiPlatform::HiiPlatform()
    : db(services.Database().Protocol()),
      strings(services.Strings().Protocol()),
      routing(services.Routing().Protocol()) {
  EXPECT_EQ(services.Install(), EFI_SUCCESS);
}

inline EFI_HII_HANDLE HiiPlatform::Register(const Bytes &list, EFI_HANDLE driver) {
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), driver, &handle),
            EFI_SUCCESS);
  return handle;
}

inline Bytes HiiPlatform::Export(EFI_HII_HANDLE handle) {
  UINTN size = 0;
  EXPECT_EQ(db->ExportPackageLists(db, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  Bytes out(size);
  EXPECT_EQ(db->ExportPackageLists(db, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(out.data())),
            EFI_SUCCESS);
  EXPECT_EQ(size, out.size());
  return out;
}

inline EFI_STATUS HiiPlatform::Get(EFI_HII_HANDLE handle, const char *language, EFI_STRING_ID id,
                                   std::u16string *text) {
  CHAR16 probe[1];
  UINTN size = 0;
  EFI_STATUS status = strings->GetString(strings, language, handle, id, probe, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  std::vector<CHAR16> buffer(size / 2);
  status = strings->GetString(strings, language, handle, id, buffer.data(), &size, nullptr);
  if (status == EFI_SUCCESS) *text = std::u16string(buffer.data());
  return status;
}

}  // namespace vesk::test
