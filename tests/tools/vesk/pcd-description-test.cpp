// Descriptions the builder cannot encode are refused with a message naming the entry.
#include <gtest/gtest.h>

#include "pcd-image-fixture.h"
#include "tools/vesk/pcd-image-builder.h"

using namespace vesk::test;
using namespace vesk::pcd;

namespace {

std::string RefusalOf(const std::string &toml) {
  try {
    BuildPcdImages(ReadPcdDescription(toml, "test.toml"));
  } catch (const DescriptionError &e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(PcdDescription, RefusesWhatItCannotEncode) {
  const std::string head = "[guids]\ngS = \"00112233-4455-6677-8899-AABBCCDDEEFF\"\n[[skus]]\nid = 1\nname = \"One\"\n";
  struct Case {
    const char *Toml;
    const char *Message;
  } cases[] = {
      {"[[pei.tokens]]\nname = \"A\"\ntype = \"uint8\"\nvalue = 256\n",
       "pei.tokens[0] (A): uint8 value 256 does not fit"},
      {"[[pei.tokens]]\ntype = \"uint16\"\nvalue = -1\n", "pei.tokens[0]: uint16 value -1 does not fit"},
      {"[[dxe.tokens]]\ntype = \"bool\"\nvalue = 2\n", "dxe.tokens[0]: bool value 2 does not fit"},
      {"[[pei.tokens]]\nname = \"A\"\ntype = \"uint8\"\n[[dxe.tokens]]\nname = \"A\"\ntype = \"uint8\"\n",
       "dxe.tokens[0] (A): duplicate name; also used by pei.tokens[0] (A)"},
      {"[[pei.tokens]]\nspace = \"gS\"\nnumber = 5\ntype = \"uint8\"\n[[dxe.tokens]]\nspace = \"gS\"\nnumber = 5\ntype "
       "= \"uint8\"\n",
       "dxe.tokens[0]: token-space number already used by pei.tokens[0]"},
      {"[[pei.tokens]]\ntype = \"pointer\"\nmax_size = 2\nvalue = \"abc\"\n",
       "pei.tokens[0]: value of 4 bytes exceeds max_size 2"},
      {"[[pei.tokens]]\ntype = \"pointer\"\nmax_size = 4\nvalue = \"ab\"\nsku_values = { One = \"abcd\" }\n",
       "pei.tokens[0] sku_values.One: value of 5 bytes exceeds max_size 4"},
      {"[[pei.tokens]]\ntype = \"uint8\"\nsku_values = { Two = 1 }\n", "'Two' is not a SKU listed in [[skus]]"},
      {"[[pei.tokens]]\ntype = \"uint8\"\ncolour = 1\n", "pei.tokens[0]: unknown key 'colour'"},
      {"[[pei.tokens]]\nspace = \"gNope\"\ntype = \"uint8\"\n", "token space 'gNope' is not declared in [guids]"},
      {"[[pei.tokens]]\nnumber = 1\ntype = \"uint8\"\n", "a token-space number needs a space"},
      {"[[pei.tokens]]\ntype = \"uint32\"\nstorage = \"string\"\n", "string storage holds pointer tokens only"},
      {"[[pei.tokens]]\ntype = \"uint32\"\nvalue = 1\nzero_fill = true\n", "a zero-filled value must be zero"},
      {"[[pei.tokens]]\ntype = \"uint32\"\nstorage = \"mapped\"\nvalue = 1\n", "give mapped_offset, not value"},
      {"[[pei.tokens]]\ntype = \"uint32\"\nstorage = \"variable\"\n", "needs variable = { name = ..., guid = ... }"},
      {"[[pei.tokens]]\ntype = \"uint8\"\ntoken_number = 2\n", "would get token number 1, not the 2 it asks for"},
      {"[pei]\nactive_sku = 9\n", "pei.active_sku: SKU 9 is not listed in [[skus]]"},
      {"[dxe]\nactive_sku = 1\n", "dxe.active_sku: the DXE image is built for the default SKU"},
      {"[[skus]]\nid = 1\n", "skus[1]: SKU id 1 listed twice"},
      {"[[pei.tokens]]\ntype = \"uint8\"\nvalue = [\n", "test.toml:"},
      // A table header the TOML reader asserts on when its checks are compiled in.
      {"[[{ pei.tokens]]\n", "expected bare key starting character"},
  };
  for (auto &c : cases) {
    std::string message = RefusalOf(head + c.Toml);
    EXPECT_NE(message.find(c.Message), std::string::npos) << c.Toml << "\n  gave: " << message;
  }
}

TEST(PcdDescription, RefusesMoreTokensThanADatabaseHolds) {
  PcdDescription d;
  d.Dxe.Tokens.assign(65536, Token(TokenType::Uint8, {0}));
  try {
    BuildPcdImages(d);
    FAIL() << "accepted";
  } catch (const DescriptionError &e) {
    EXPECT_STREQ(e.what(), "dxe: 65536 tokens; a database holds at most 65,535");
  }
}

TEST(PcdDescription, RefusesAGuidTokenNumberedAboveSixteenBits) {
  PcdDescription d;
  d.Pei.Tokens.assign(65535, Token(TokenType::Uint8, {0}));
  TokenDesc t = Token(TokenType::Uint8, {0});
  t.SpaceGuid = TestGuid(1);
  t.SpaceNumber = 1;
  t.Where = "dxe.tokens[0]";
  d.Dxe.Tokens = {t};
  try {
    BuildPcdImages(d);
    FAIL() << "accepted";
  } catch (const DescriptionError &e) {
    EXPECT_NE(std::string(e.what()).find("dxe.tokens[0]: reachable by GUID but its token number 65536"),
              std::string::npos)
        << e.what();
  }
}

TEST(PcdDescription, RefusesAPeiDatabaseThatDoesNotFitAHob) {
  PcdDescription d;
  TokenDesc big = Token(TokenType::Pointer, std::vector<uint8_t>(40000, 1));
  d.Pei.Tokens = {big, big};
  try {
    BuildPcdImages(d);
    FAIL() << "accepted";
  } catch (const DescriptionError &e) {
    EXPECT_NE(std::string(e.what()).find("does not fit a hand-off HOB"), std::string::npos) << e.what();
  }
}

}  // namespace
