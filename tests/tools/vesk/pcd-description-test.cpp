// Descriptions the builder cannot encode are refused with a message naming the entry.
#include <gtest/gtest.h>

#include <regex>

#include "pcd-format/pcd-validation.h"
#include "pcd-image-fixture.h"
#include "tools/vesk/pcd-image-builder.h"
#include "tools/vesk/pcd-image-dump.h"

using namespace vesk::test;
using namespace vesk::pcd;

namespace {

// Checks that descriptions which cannot be encoded are refused with a message naming the entry at
// fault. Rule violations are written as TOML and go through RefusalOf, which gives the refusal's
// text or "(accepted)". The size limits are tested on PcdDescription objects filled in directly
// and passed to BuildPcdImages, which avoids writing out tens of thousands of tokens as text.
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
      // Names are ASCII: refused at the name, with its place in the file.
      {"[[pei.tokens]]\nname = \"Pcd\u00e9\u20ac\U0001F600\"\ntype = \"uint8\"\n",
       "test.toml:7:8: pei.tokens[0]: name must be ASCII text without NUL bytes"},
      {"[[dxe.tokens]]\ntype = \"uint8\"\nname = \"Pcd\\u0000X\"\n",
       "test.toml:8:8: dxe.tokens[0]: name must be ASCII"},
      // A table header the TOML reader asserts on when its checks are compiled in.
      {"[[{ pei.tokens]]\n", "expected bare key starting character"},
  };
  for (auto &c : cases) {
    std::string message = RefusalOf(head + c.Toml);
    EXPECT_NE(message.find(c.Message), std::string::npos) << c.Toml << "\n  gave: " << message;
  }
  // A space name is a key of [guids], which may be any text; as a token's space it must be
  // ASCII too.
  std::string spaceName = RefusalOf(
      "[guids]\n\"gS\u00e9\" = \"00112233-4455-6677-8899-AABBCCDDEEF0\"\n[[pei.tokens]]\nname = \"A\"\nspace = "
      "\"gS\u00e9\"\ntype = \"uint8\"\n");
  EXPECT_NE(spaceName.find("test.toml:5:9: pei.tokens[0] (A): space must be ASCII"), std::string::npos) << spaceName;
}

TEST(PcdDescription, RefusesMoreTokensThanADatabaseHolds) {
  PcdDescription d;
  // One token more than the limit of 65,535.
  d.Dxe.Tokens.assign(65536, Token(TokenType::Uint8, {0}));
  try {
    BuildPcdImages(d);
    // Reached only when the builder throws nothing. FAIL returns from the test without throwing,
    // so the handler below does not see it.
    FAIL() << "accepted";
  } catch (const DescriptionError &e) {
    EXPECT_STREQ(e.what(), "dxe: 65536 tokens; a database holds at most 65,535");
  }
}

TEST(PcdDescription, RefusesAGuidTokenNumberedAboveSixteenBits) {
  PcdDescription d;
  // Fills the PEI database exactly to its limit, so the count is accepted and the first DXE token
  // gets number 65536, the first that does not fit 16 bits. Only a token with a GUID is refused
  // for this, so the next lines give it one.
  d.Pei.Tokens.assign(65535, Token(TokenType::Uint8, {0}));
  TokenDesc t = Token(TokenType::Uint8, {0});
  t.SpaceGuid = TestGuid(1);
  t.SpaceNumber = 1;
  // Set by hand, as no reader has run to record the place; the expected message begins with it.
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
  // A HOB's length field has 16 bits. One value of 40,000 bytes is below that limit, but two make
  // 80,000, so it is the database as a whole that is too large and not a single token.
  TokenDesc big = Token(TokenType::Pointer, std::vector<uint8_t>(40000, 1));
  d.Pei.Tokens = {big, big};
  try {
    BuildPcdImages(d);
    FAIL() << "accepted";
  } catch (const DescriptionError &e) {
    EXPECT_NE(std::string(e.what()).find("does not fit a hand-off HOB"), std::string::npos) << e.what();
  }
}

// The builder's refusal of d, or "" when it builds.
std::string BuildRefusal(const PcdDescription &d) {
  try {
    BuildPcdImages(d, false);
  } catch (const DescriptionError &e) {
    return e.what();
  }
  return "";
}

// The count a refusal says fits ("... the first N tokens ...", "at most N SKUs").
size_t CountThatFits(const std::string &message, const std::string &pattern) {
  std::smatch m;
  if (!std::regex_search(message, m, std::regex(pattern))) {
    ADD_FAILURE() << "no count in: " << message;
    return 0;
  }
  return std::stoul(m[1]);
}

TEST(PcdDescription, BuildsTheLargestDatabaseTheFormatHolds) {
  // 65,535 named GUID-reachable tokens: the tables alone pass 1 MiB, so the items start
  // past the offsets a token entry cannot encode.
  PcdDescription d;
  for (uint32_t i = 0; i < 65535; ++i) {
    TokenDesc t = Token(TokenType::Uint32, Le(i * 3, 4));
    t.SpaceGuid = TestGuid(7);
    t.SpaceNumber = i + 1;
    t.SpaceName = "gLargeTokenSpaceGuid";
    t.Name = "PcdToken" + std::to_string(i);
    d.Dxe.Tokens.push_back(t);
  }
  PcdBuildOutput out = BuildPcdImages(d, false);
  PcdValidationResult r{};
  std::vector<uint8_t> marked = out.DxeImage;
  ASSERT_EQ(ValidatePcdImage(out.DxeImage.data(), out.DxeImage.size(), FALSE, 0, marked.data(), marked.size(),
                             &kHeapValidationScratch, &r, nullptr),
            EFI_SUCCESS)
      << PcdValidationCheckName(r.Check);
  const UINT8 *db = out.DxeImage.data();
  ASSERT_EQ(PcdTokenCount(db), 65535);
  bool skipped = false;
  for (uint32_t i = 0; i < 65535; ++i) {
    uint32_t item = TokenItemOffset(TokenEntryAt(db, i));
    skipped = skipped || item >= (2u << 20);
    ASSERT_EQ(item & TOKEN_BOOLEAN_FLAG, 0u) << i;
    ASSERT_EQ(LoadLe32(db + item), i * 3) << i;
  }
  EXPECT_TRUE(skipped);
  EXPECT_EQ(GuidMapEntryAt(db, 65534).LocalToken, 65535);
}

TEST(PcdDescription, SaysWhichFieldLimitsTheDatabaseAndHowMuchFits) {
  // Pointer values of 64 KiB: the storage passes what a SKU patch can address.
  PcdDescription d;
  d.Dxe.Tokens.assign(300, Token(TokenType::Pointer, std::vector<uint8_t>(65535, 0x5A)));
  std::string message = BuildRefusal(d);
  EXPECT_NE(message.find("beyond the 16 MiB that a SKU patch's 24-bit offset field addresses"), std::string::npos)
      << message;
  size_t fit = CountThatFits(message, "the first ([0-9]+) tokens of the dxe database would fit");
  ASSERT_GT(fit, 100u) << message;
  d.Dxe.Tokens.resize(fit);
  EXPECT_EQ(BuildRefusal(d), "");
  d.Dxe.Tokens.push_back(d.Dxe.Tokens.back());
  EXPECT_NE(BuildRefusal(d), "");
}

TEST(PcdDescription, SaysHowManySkusFitTheHandOff) {
  // Each SKU takes a SKU list entry and a patch block in the PEI images; 4,000 of them
  // outgrow the HOB long before anything is rendered.
  PcdDescription d;
  for (uint64_t s = 1; s <= 4000; ++s) d.Skus.push_back({s, ""});
  for (int i = 0; i < 4; ++i) {
    TokenDesc t = Token(TokenType::Uint32, Le(i, 4));
    for (uint64_t s = 1; s <= 4000; ++s) t.SkuValues[s] = Le(s + i, 4);
    d.Pei.Tokens.push_back(t);
  }
  std::string message = BuildRefusal(d);
  EXPECT_NE(message.find("does not fit a hand-off HOB (at most 65504 bytes, the HOB's 16-bit length"),
            std::string::npos)
      << message;
  size_t fit = CountThatFits(message, "at most ([0-9]+) SKUs fit");
  ASSERT_GT(fit, 100u) << message;
  auto withSkus = [&](size_t n) {
    PcdDescription c = d;
    c.Skus.resize(n);
    for (TokenDesc &t : c.Pei.Tokens) t.SkuValues.erase(t.SkuValues.upper_bound(n), t.SkuValues.end());
    return c;
  };
  EXPECT_EQ(BuildRefusal(withSkus(fit)), "");
  EXPECT_NE(BuildRefusal(withSkus(fit + 1)), "");

  // Tokens too large for the HOB whatever the SKUs: how many of them fit.
  PcdDescription tokens;
  tokens.Pei.Tokens.assign(40, Token(TokenType::Pointer, std::vector<uint8_t>(4000, 1)));
  message = BuildRefusal(tokens);
  fit = CountThatFits(message, "the first ([0-9]+) PEI tokens would fit");
  EXPECT_EQ(fit, 16u) << message;
}

}  // namespace
