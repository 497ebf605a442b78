// Values and layouts that other images and the simulated platform rely on byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "uefi/uefi.h"

namespace {

// The registry form (8-4-4-4-12 hex digits) of a GUID as it sits in memory.
std::string RegistryForm(const EFI_GUID &g) {
  // The text is 32 digits and 4 hyphens, 36 characters plus the terminator, so 40 is enough. The
  // first two bytes of Data4 form the fourth group and the other six the last one.
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// One row of the GUID table: a label for failure messages, the constant under test and the text it
// must print as.
struct NamedGuid {
  const char *Name;
  const EFI_GUID *Guid;
  const char *Registry;
};

TEST(UefiLayout, ProtocolGuidsMatchTheirRegistryForm) {
  const NamedGuid table[] = {
      {"HII database", &EFI_HII_DATABASE_PROTOCOL_GUID, "ef9fc172-a1b2-4693-b327-6d32fc416042"},
      {"HII string", &EFI_HII_STRING_PROTOCOL_GUID, "0fd96974-23aa-4cdc-b9cb-98d17750322a"},
      {"HII config routing", &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, "587e72d7-cc50-4f79-8209-ca291fc1a10f"},
      {"HII config access", &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, "330d4706-f2a0-4e4f-a369-b66fa8d54385"},
      {"form browser 2", &EFI_FORM_BROWSER2_PROTOCOL_GUID, "b9d4c360-bcfb-4f9b-9298-53c136982258"},
      {"HII font", &EFI_HII_FONT_PROTOCOL_GUID, "e9ca4775-8657-47fc-97e7-7ed65a084324"},
      {"HII image", &EFI_HII_IMAGE_PROTOCOL_GUID, "31a6406a-6bdf-4e46-b2a2-ebaa89c40920"},
      {"device path utilities", &EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, "0379be4e-d706-437d-b037-edb82fb772a4"},
      {"device path to text", &EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, "8b843e20-8132-4852-90cc-551a4e4a7f1c"},
      {"device path from text", &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, "05c99a21-c70f-4ad2-8a5f-35df3343f51e"},
      {"graphics output", &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042a9de-23dc-4a38-96fb-7aded080516a"},
      {"simple network", &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, "a19832b9-ac25-11d3-9a2d-0090273fc14d"},
      {"managed network", &EFI_MANAGED_NETWORK_PROTOCOL_GUID, "7ab33a91-ace5-4326-b572-e7ee33d39f16"},
      {"managed network service binding", &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
       "f36ff770-a7e1-42cf-9ed2-56f0f271f44c"},
      {"VLAN config", &EFI_VLAN_CONFIG_PROTOCOL_GUID, "9e23d768-d2f3-4366-9fc3-3a7aba864374"},
      {"driver health", &EFI_DRIVER_HEALTH_PROTOCOL_GUID, "2a534210-9280-41d8-ae79-cada01a2b127"},
      {"simple text input", &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "387477c1-69c7-11d2-8e39-00a0c969723b"},
      {"simple text output", &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "387477c2-69c7-11d2-8e39-00a0c969723b"},
      {"HII popup", &EFI_HII_POPUP_PROTOCOL_GUID, "4311edc0-6054-46d4-9e40-893ea952fccc"},
      {"platform setup class", &EFI_HII_PLATFORM_SETUP_FORMSET_GUID, "93039971-8545-4b04-b45e-32eb8326040e"},
      {"driver health class", &EFI_HII_DRIVER_HEALTH_FORMSET_GUID, "f22fc20c-8cf4-45eb-8e06-ad4e50b95dd3"},
      {"user credential class", &EFI_HII_USER_CREDENTIAL_FORMSET_GUID, "337f4407-5aee-4b83-b2a7-4eadca3088cd"},
      {"REST style class", &EFI_HII_REST_STYLE_FORMSET_GUID, "790217bd-becf-485b-9170-5ff711318b27"},
      {"standard form method", &EFI_HII_STANDARD_FORM_GUID, "3bd2f4ec-e524-46e4-a9d8-510117425562"},
      {"label extension", &LABEL_EXTENSION_GUID, "0f0b1735-87a0-4193-b266-538c38af48ce"},
  };
  // RegistryForm returns a std::string, so the comparison is of the text and not of pointers. The
  // expected texts must be in lower case, as the format prints lower-case digits.
  for (const auto &entry : table) EXPECT_EQ(RegistryForm(*entry.Guid), entry.Registry) << entry.Name;
}

TEST(UefiLayout, GuidFieldsSitLittleEndianInMemory) {
  // Configuration headers print a GUID's bytes in memory order; this is the order they see.
  const UINT8 expected[16] = {0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41,
                              0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE};
  // The three leading fields are stored low byte first: 0f0b1735 becomes 35 17 0B 0F, 87a0 becomes
  // A0 87 and 4193 becomes 93 41. The last eight bytes keep the order in which they are written.
  EXPECT_EQ(std::memcmp(&LABEL_EXTENSION_GUID, expected, 16), 0);
}

TEST(UefiLayout, PackageHeaderLengthIsTwentyFourBitsBeforeTheType) {
  // An end package is nothing but its header, so its length is 4. The type, 0xDF, must land in the
  // fourth byte, behind the three length bytes.
  EFI_HII_PACKAGE_HEADER header = HiiPackageHeader(EFI_HII_PACKAGE_END, 4);
  const UINT8 end[4] = {0x04, 0x00, 0x00, 0xDF};
  EXPECT_EQ(std::memcmp(&header, end, 4), 0);

  // The value puts a different number into each of the three length bytes, so swapped or lost
  // bytes would show. The type is checked afterwards because it shares the same 32 bits and must
  // survive a change of length.
  HiiSetPackageLength(header, 0x123456);
  EXPECT_EQ(HiiPackageLength(header), 0x123456u);
  EXPECT_EQ(header.Type, EFI_HII_PACKAGE_END);
  // The other direction, from raw bytes to fields: 56 34 12 reads as 0x123456 and the fourth byte,
  // 02, as the forms type.
  const UINT8 raw[4] = {0x56, 0x34, 0x12, 0x02};
  EFI_HII_PACKAGE_HEADER forms;
  std::memcpy(&forms, raw, 4);
  EXPECT_EQ(HiiPackageLength(forms), 0x123456u);
  EXPECT_EQ(forms.Type, EFI_HII_PACKAGE_FORMS);
}

TEST(UefiLayout, OpcodeHeaderKeepsScopeInTheTopBitOfTheLength) {
  // The length has the low seven bits of its byte and the scope flag the top one: 26 is 0x1A, and
  // 0x1A + 0x80 = 0x9A. IfrOpLength has to mask the flag off again, or a reader stepping through
  // opcodes would skip 154 bytes instead of 26.
  const EFI_IFR_OP_HEADER oneOf = IfrOpHeader(EFI_IFR_ONE_OF_OP, 26, TRUE);
  EXPECT_EQ(oneOf.OpCode, 0x05);
  EXPECT_EQ(oneOf.Length, 0x9A);  // 26 with the scope bit
  EXPECT_EQ(IfrOpLength(oneOf), 26);
  EXPECT_TRUE(IfrOpScope(oneOf));
  // Leaving out the third argument means no scope. The length of 2 is the header by itself.
  const EFI_IFR_OP_HEADER end = IfrOpHeader(EFI_IFR_END_OP, 2);
  EXPECT_EQ(end.Length, 0x02);
  EXPECT_FALSE(IfrOpScope(end));
}

TEST(UefiLayout, OpcodeSizesMatchTheirEncodedLengths) {
  // These hold only without padding between the fields. The label is 2 bytes of header, 16 of
  // GUID, 1 of extended opcode and 2 of number, 21 in all.
  EXPECT_EQ(sizeof(EFI_IFR_GUID_LABEL), 21u);
  EXPECT_EQ(sizeof(EFI_IFR_CHECKBOX), 14u);
  EXPECT_EQ(sizeof(EFI_IFR_ACTION), 15u);
  EXPECT_EQ(sizeof(EFI_IFR_REF3), 33u);
  EXPECT_EQ(sizeof(EFI_IFR_REF4), 35u);
  // The encoded length depends on the width of the values, so sizeof, which covers the widest
  // variant, would be wrong here. The length is the offset of data plus the three values in use:
  // 14 + 3 * 4 = 26.
  EXPECT_EQ(offsetof(EFI_IFR_ONE_OF, data) + 3 * sizeof(UINT32), 26u);
  EXPECT_EQ(offsetof(EFI_IFR_ONE_OF_OPTION, Value) + sizeof(UINT32), 10u);
  // The same sum for one, two and eight byte values: 14 + 3 = 17, 14 + 6 = 20 and 14 + 24 = 38.
  EXPECT_EQ(offsetof(EFI_IFR_NUMERIC, data) + 3 * sizeof(UINT8), 17u);
  EXPECT_EQ(offsetof(EFI_IFR_NUMERIC, data) + 3 * sizeof(UINT16), 20u);
  EXPECT_EQ(offsetof(EFI_IFR_NUMERIC, data) + 3 * sizeof(UINT64), 38u);
  // Language and Name begin text of variable length, so what matters is where they start, not the
  // size of the struct.
  EXPECT_EQ(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language), 46u);
  EXPECT_EQ(offsetof(EFI_IFR_VARSTORE, Name), 22u);
}

TEST(UefiLayout, LabelOpcodeBytes) {
  EFI_IFR_GUID_LABEL label{};
  // The opcode length is taken from sizeof, so padding in the struct would reach the encoded
  // bytes; 0x15 below is 21 with the scope bit clear.
  label.Header = IfrOpHeader(EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID_LABEL));
  label.Guid = LABEL_EXTENSION_GUID;
  label.ExtendOpCode = EFI_IFR_EXTEND_OP_LABEL;
  label.Number = 1;
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(&label);
  EXPECT_EQ(bytes[0], 0x5F);
  EXPECT_EQ(bytes[1], 0x15);
  EXPECT_EQ(bytes[2], 0x35);  // first byte of the GUID in memory order
  EXPECT_EQ(bytes[18], 0x00);
  // The number is stored low byte first at the odd offset 19, which again needs a packed struct.
  EXPECT_EQ(bytes[19], 0x01);
  EXPECT_EQ(bytes[20], 0x00);
}

// Separately built images call through these tables by offset, so a member added, removed or moved
// would make them call the wrong function. The offsets assume eight-byte pointers: dividing by 8
// gives the slot, so UpdatePackageList at 16 is the third entry.
TEST(UefiLayout, ProtocolTablesHaveTheirMembersAtThePlacesImagesCall) {
  EXPECT_EQ(offsetof(EFI_HII_DATABASE_PROTOCOL, NewPackageList), 0u);
  EXPECT_EQ(offsetof(EFI_HII_DATABASE_PROTOCOL, UpdatePackageList), 16u);
  EXPECT_EQ(offsetof(EFI_HII_DATABASE_PROTOCOL, ExportPackageLists), 32u);
  EXPECT_EQ(offsetof(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle), 80u);
  EXPECT_EQ(offsetof(EFI_HII_STRING_PROTOCOL, GetString), 8u);
  EXPECT_EQ(offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages), 24u);
  EXPECT_EQ(offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, RouteConfig), 16u);
  EXPECT_EQ(offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, BlockToConfig), 24u);
  EXPECT_EQ(offsetof(EFI_HII_CONFIG_ACCESS_PROTOCOL, Callback), 16u);
  EXPECT_EQ(offsetof(EFI_FORM_BROWSER2_PROTOCOL, BrowserCallback), 8u);
  EXPECT_EQ(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, GetDevicePathSize), 0u);
  EXPECT_EQ(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, CreateDeviceNode), 56u);
  EXPECT_EQ(offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText), 8u);
  // Mode comes after fifteen eight-byte slots, 15 * 8 = 120.
  EXPECT_EQ(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Mode), 120u);
  // Ten 32-bit fields and sixteen 32-byte multicast addresses come first: 40 + 512 = 552. Three
  // more addresses and a one-byte interface type lead to the next offset, 552 + 96 + 1 = 649.
  EXPECT_EQ(offsetof(EFI_SIMPLE_NETWORK_MODE, CurrentAddress), 552u);
  EXPECT_EQ(offsetof(EFI_SIMPLE_NETWORK_MODE, MacAddressChangeable), 649u);
  EXPECT_EQ(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode), 24u);
  // Nine 32-bit fields, 9 * 4 = 36, with no padding at the end.
  EXPECT_EQ(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), 36u);
  EXPECT_EQ(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Poll), 56u);
  EXPECT_EQ(offsetof(EFI_VLAN_CONFIG_PROTOCOL, Remove), 16u);
  // A 16-bit id and an 8-bit priority take three bytes; alignment rounds the size up to 4, which
  // is the stride for stepping through an array of entries.
  EXPECT_EQ(sizeof(EFI_VLAN_FIND_DATA), 4u);
  EXPECT_EQ(offsetof(EFI_DRIVER_HEALTH_PROTOCOL, Repair), 8u);
  // The 64-bit message code must be aligned, so the handle and the string id before it take up 16
  // bytes and the total is 24.
  EXPECT_EQ(sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE), 24u);
  EXPECT_EQ(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode), 72u);
  EXPECT_EQ(sizeof(EFI_INPUT_KEY), 4u);
}

}  // namespace
