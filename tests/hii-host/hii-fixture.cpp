/*
 * Builds HII package lists byte by byte and runs them through the HII protocols of a test
 * platform. The builders nest: opcodes or string blocks form a body, Package puts the header in
 * front of it, and PackageList joins finished packages behind a GUID and a total length.
 * HiiPlatform installs the services; Register turns a list into a handle, which Export and Get
 * then take. Unexpected statuses in setup, Register and Export are recorded as gtest expectations,
 * so the test runs on after them.
 */
#include "hii-fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace hii_test {

void Append16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Append32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Package(uint8_t type, const Bytes &body) {
  Bytes out;
  // The length counts the four header bytes too and is stored in three bytes, low byte first: a
  // 3-byte body gives 07 00 00, then the type.
  uint32_t length = static_cast<uint32_t>(4 + body.size());
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length >> 16));
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes FormsPackage(uint16_t title) {
  Bytes ifr;
  // Form set (scope), form (scope) with the title, end, end.
  ifr.push_back(EFI_IFR_FORM_SET_OP);
  // The top bit opens a scope; the low bits are the opcode's own length: 2 header + 16 GUID + 2
  // title + 2 help + 1 flags = 23.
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

Bytes GuidPackage(const EFI_GUID &guid, const Bytes &data) {
  Bytes body(reinterpret_cast<const uint8_t *>(&guid), reinterpret_cast<const uint8_t *>(&guid) + 16);
  body.insert(body.end(), data.begin(), data.end());
  return Package(EFI_HII_PACKAGE_TYPE_GUID, body);
}

Bytes Ucs2Block(const std::u16string &text) {
  Bytes out{EFI_HII_SIBT_STRING_UCS2};
  for (char16_t c : text) Append16(out, c);
  Append16(out, 0);
  return out;
}

Bytes EndBlock() { return Bytes{EFI_HII_SIBT_END}; }

Bytes StringPackage(const std::string &language, const Bytes &blocks) {
  Bytes body;
  // Counts the language with its NUL, so "en-US" adds 6. The same value is written twice, as
  // header size and as offset of the first block, because the blocks follow the language directly.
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

Bytes SimpleStrings(const std::string &language, const std::vector<std::u16string> &texts) {
  Bytes blocks;
  for (const auto &t : texts) {
    Bytes b = Ucs2Block(t);
    blocks.insert(blocks.end(), b.begin(), b.end());
  }
  blocks.push_back(EFI_HII_SIBT_END);
  return StringPackage(language, blocks);
}

Bytes PackageList(const EFI_GUID &guid, const std::vector<Bytes> &packages) {
  Bytes out(reinterpret_cast<const uint8_t *>(&guid), reinterpret_cast<const uint8_t *>(&guid) + 16);
  Append32(out, 0);
  for (const auto &p : packages) out.insert(out.end(), p.begin(), p.end());
  Bytes end{0x04, 0x00, 0x00, EFI_HII_PACKAGE_END};
  out.insert(out.end(), end.begin(), end.end());
  uint32_t total = static_cast<uint32_t>(out.size());
  // The total is known only now and goes over the zero written behind the 16-byte GUID. It
  // includes GUID, length field and end package: an empty list is 16 + 4 + 4 = 24.
  std::memcpy(out.data() + 16, &total, 4);
  return out;
}

Bytes VendorPath(const EFI_GUID &guid) {
  // The node length 20 is the 4-byte node header plus the 16-byte GUID.
  Bytes out{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  const auto *g = reinterpret_cast<const uint8_t *>(&guid);
  out.insert(out.end(), g, g + 16);
  Bytes end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

HiiPlatform::HiiPlatform()
    : db(services.Database().Protocol()),
      strings(services.Strings().Protocol()),
      routing(services.Routing().Protocol()) {
  EXPECT_EQ(services.Install(), EFI_SUCCESS);
}

EFI_HII_HANDLE HiiPlatform::Register(const Bytes &list, EFI_HANDLE driver) {
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), driver,
                               &handle),
            EFI_SUCCESS);
  return handle;
}

Bytes HiiPlatform::Export(EFI_HII_HANDLE handle) {
  UINTN size = 0;
  EXPECT_EQ(db->ExportPackageLists(db, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  Bytes out(size);
  EXPECT_EQ(db->ExportPackageLists(db, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(out.data())),
            EFI_SUCCESS);
  EXPECT_EQ(size, out.size());
  return out;
}

EFI_STATUS HiiPlatform::Get(EFI_HII_HANDLE handle, const char *language, EFI_STRING_ID id, std::u16string *text) {
  CHAR16 probe[1];
  UINTN size = 0;
  // With size 0 a string that exists answers EFI_BUFFER_TOO_SMALL and sets the size; another
  // status is the final answer and leaves *text alone.
  EFI_STATUS status = strings->GetString(strings, language, handle, id, probe, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  // The size is in bytes, the buffer in 2-byte characters.
  std::vector<CHAR16> buffer(size / 2);
  status = strings->GetString(strings, language, handle, id, buffer.data(), &size, nullptr);
  if (status == EFI_SUCCESS) *text = std::u16string(buffer.data());
  return status;
}

}  // namespace hii_test
