// Descriptions built into images, dumped back as JSON and compared with what was
// described; SKU patch blocks applied the way the driver applies them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "host/helpers/names.h"
#include "pcd-format/pcd-validation.h"
#include "pcd-image-fixture.h"
#include "tools/vesk/pcd-image-builder.h"
#include "tools/vesk/pcd-image-dump.h"

using namespace vesk::test;
using namespace vesk::pcd;
using nlohmann::json;

namespace {

// Gives the tokens in the order the images number them: those without a SpaceNumber first, then
// the GUID tokens, both groups in description order. For {GUID token, plain token} the plain one
// becomes the first. The pointers refer into db.Tokens, so db must outlive the result and its
// token list must not change meanwhile.
std::vector<const TokenDesc *> Ordered(const DatabaseDesc &db) {
  std::vector<const TokenDesc *> out;
  for (auto &t : db.Tokens)
    if (!t.SpaceNumber) out.push_back(&t);
  for (auto &t : db.Tokens)
    if (t.SpaceNumber) out.push_back(&t);
  return out;
}

// Computes the JSON value a dump must show, independently of the dumper. A pointer becomes
// uppercase hex, two digits a byte, and an empty one the empty string. Other types are read as
// little-endian numbers: {0x34, 0x12} gives 0x1234, or 4660.
json ExpectedValue(const TokenDesc &t, const std::vector<uint8_t> &bytes) {
  if (t.Type == TokenType::Pointer) {
    std::string hex;
    char two[3];
    for (uint8_t b : bytes) std::snprintf(two, sizeof two, "%02X", b), hex += two;
    return hex;
  }
  uint64_t v = 0;
  // The cast has to come before the shift: the eighth byte moves by 56 bits, more than an int can
  // hold.
  for (size_t i = 0; i < bytes.size(); ++i) v |= uint64_t(bytes[i]) << (8 * i);
  // A JSON boolean never equals a JSON number, so a Bool token has to yield true or false rather
  // than 1 or 0.
  if (t.Type == TokenType::Bool) return v == 1;
  return v;
}

// Compares a dump with its description token by token. base is how many token numbers precede this
// database, and sku picks which values are expected; a token without an entry for that SKU is
// expected to show its default Value.
void ExpectDumpMatches(const json &dump, const DatabaseDesc &db, uint32_t base, uint64_t sku) {
  auto tokens = Ordered(db);
  // This has to be fatal, because the loop indexes both lists with the same i.
  ASSERT_EQ(dump["tokens"].size(), tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const TokenDesc &d = *tokens[i];
    const json &t = dump["tokens"][i];
    SCOPED_TRACE(d.Where + " as " + t.dump());
    // Token numbers start at 1 and run on from PEI into DXE: with two PEI tokens the first DXE
    // token is number 3.
    EXPECT_EQ(t["number"], base + i + 1);
    // The dump may leave out the name or space of an unnamed token; the empty default then matches
    // the empty field of the description.
    EXPECT_EQ(t.value("name", std::string()), d.Name);
    EXPECT_EQ(t.value("space", std::string()), d.SpaceName);
    if (d.SpaceNumber) {
      EXPECT_EQ(t["space_number"], *d.SpaceNumber);
      EXPECT_EQ(t["space_guid"], vesk::host::GuidText(*d.SpaceGuid));
    } else {
      EXPECT_FALSE(t.contains("space_number"));
    }
    EXPECT_EQ(t["type"], TypeName(d.Type));
    EXPECT_EQ(t["storage"], StorageName(d.Kind));
    size_t width = TypeWidth(d.Type);
    // MaximumSize counts for pointers alone; the other types have the fixed width of their type.
    EXPECT_EQ(t["max_size"], d.Type == TokenType::Pointer ? d.MaximumSize : width);
    if (d.Kind == Storage::Mapped) {
      EXPECT_EQ(t["mapped_offset"], d.MappedOffset);
      EXPECT_EQ(t["size"], d.Type == TokenType::Pointer ? d.MaximumSize : width);
      EXPECT_FALSE(t.contains("value"));
      // A mapped token has an offset but no stored value, so the value, zero-fill and variable
      // checks below do not apply to it.
      continue;
    }
    auto it = d.SkuValues.find(sku);
    const std::vector<uint8_t> &bytes = it == d.SkuValues.end() ? d.Value : it->second;
    // A pointer reports the length of its current value, not its capacity: {1, 2} with a
    // MaximumSize of 9 has size 2 and max_size 9. A SKU value of another length therefore changes
    // the size too.
    EXPECT_EQ(t["size"], d.Type == TokenType::Pointer ? bytes.size() : width);
    EXPECT_EQ(t["value"], ExpectedValue(d, bytes));
    EXPECT_EQ(t["zero_fill"], d.ZeroFill);
    if (d.Kind == Storage::Variable || d.Kind == Storage::VariablePooled) {
      const json &v = t["variable"];
      // Copying 16-bit units into a std::string keeps one char for each, which is right for ASCII
      // variable names; a test using other characters would need a real conversion.
      EXPECT_EQ(v["name"], std::string(d.Variable.Name.begin(), d.Variable.Name.end()));
      EXPECT_EQ(v["guid"], vesk::host::GuidText(d.Variable.Guid));
      EXPECT_EQ(v["offset"], d.Variable.ValueOffset);
      EXPECT_EQ(v["attributes"], d.Variable.Attributes);
      EXPECT_EQ(v["read_only"], d.Variable.ReadOnly);
    }
  }
}

json Dump(const std::vector<uint8_t> &image, DumpKind kind, uint32_t base) {
  // Validity is a non-fatal check because the ASSERT macros cannot be used in a function that
  // returns a value; the Json is returned even when the image was rejected.
  DumpResult r = DumpPcdImage(image, kind, base);
  EXPECT_TRUE(r.Valid) << r.Error;
  return r.Json;
}

// Builds, dumps the three images, then applies every SKU the way the driver does (live
// PEI database in place, DXE copy with its zero-filled storage) and checks the values.
void ExpectRoundTrip(const PcdDescription &d) {
  PcdBuildOutput out = BuildPcdImages(d);
  uint32_t p = static_cast<uint32_t>(d.Pei.Tokens.size());
  {
    SCOPED_TRACE("pei.bin");
    json live = Dump(out.PeiDatabase, DumpKind::Pei, 0);
    EXPECT_EQ(live["kind"], "pei");
    EXPECT_EQ(live["header"]["active_sku"], d.Pei.ActiveSku);
    ExpectDumpMatches(live, d.Pei, 0, d.Pei.ActiveSku);
  }
  {
    SCOPED_TRACE("pei-full.bin");
    json full = Dump(out.PeiFullImage, DumpKind::Pei, 0);
    ExpectDumpMatches(full, d.Pei, 0, 0);
    EXPECT_EQ(full["patch_blocks"].size(), d.Skus.size());
  }
  {
    SCOPED_TRACE("dxe.bin");
    json dxe = Dump(out.DxeImage, DumpKind::Dxe, p);
    EXPECT_EQ(dxe["header"]["active_sku"], 0u);
    ExpectDumpMatches(dxe, d.Dxe, p, 0);
    ASSERT_EQ(dxe["skus"].size(), d.Skus.size() + 1);
    for (size_t s = 0; s < d.Skus.size(); ++s) EXPECT_EQ(dxe["skus"][s + 1], d.Skus[s].Id);
    // Without a GUID map entry the dumper cannot know P unless told; with one it infers it.
    if (!d.Dxe.Tokens.empty() && Ordered(d.Dxe).back()->SpaceNumber) {
      EXPECT_EQ(DumpPcdImage(out.DxeImage, DumpKind::Dxe).Json["token_base"], p);
    }
  }

  for (auto &sku : d.Skus) {
    SCOPED_TRACE("SKU " + std::to_string(sku.Id));
    // The PEI phase's database before any SKU: the full image's database, zero-filled after.
    std::vector<uint8_t> pei(PcdDatabaseStorageSize(out.PeiFullImage.data()), 0);
    std::memcpy(pei.data(), out.PeiFullImage.data(), PCD_HEADER_FIELD_32(out.PeiFullImage.data(), ImageSize));
    std::vector<uint8_t> dxe(PcdDatabaseStorageSize(out.DxeImage.data()), 0);
    std::memcpy(dxe.data(), out.DxeImage.data(), PCD_HEADER_FIELD_32(out.DxeImage.data(), ImageSize));
    PcdDatabaseSet set{};
    set.PeiDatabase = pei.data();
    set.PeiFullImage = out.PeiFullImage.data();
    set.PeiFullImageSize = out.PeiFullImage.size();
    set.DxeDatabase = dxe.data();
    set.DxeImage = out.DxeImage.data();
    set.DxeImageSize = out.DxeImage.size();
    ASSERT_EQ(ApplySkuPatches(&set, sku.Id, TRUE), EFI_SUCCESS);
    // The patched databases still pass validation.
    PcdValidationResult r{};
    EXPECT_EQ(ValidatePcdDatabase(pei.data(), pei.size(), TRUE, 0, &vesk::pcd::kHeapValidationScratch, &r), EFI_SUCCESS)
        << PcdValidationCheckName(r.Check);
    EXPECT_EQ(ValidatePcdDatabase(dxe.data(), dxe.size(), TRUE, p, &vesk::pcd::kHeapValidationScratch, &r), EFI_SUCCESS)
        << PcdValidationCheckName(r.Check);
    ExpectDumpMatches(Dump(pei, DumpKind::Pei, 0), d.Pei, 0, sku.Id);
    std::vector<uint8_t> dxeImage(dxe.begin(), dxe.begin() + PCD_HEADER_FIELD_32(dxe.data(), ImageSize));
    ExpectDumpMatches(Dump(dxeImage, DumpKind::Dxe, p), d.Dxe, p, sku.Id);

    // The patches change exactly the bytes in which the SKU's databases differ: they are
    // the databases built with the SKU's values as defaults (the layout does not depend on
    // values; a zero-filled default must stay zero, so those descriptions are left out).
    PcdDescription asSku = d;
    bool zeroFill = false;
    for (DatabaseDesc *db : {&asSku.Pei, &asSku.Dxe}) {
      for (TokenDesc &t : db->Tokens) {
        zeroFill = zeroFill || t.ZeroFill;
        if (t.SkuValues.count(sku.Id)) t.Value = t.SkuValues[sku.Id];
      }
    }
    asSku.Pei.ActiveSku = 0;
    if (!zeroFill) {
      PcdBuildOutput rebuilt = BuildPcdImages(asSku, false);
      std::vector<uint8_t> peiStorage(pei.size(), 0), dxeStorage(dxe.size(), 0);
      std::memcpy(peiStorage.data(), rebuilt.PeiFullImage.data(), PCD_HEADER_FIELD_32(pei.data(), ImageSize));
      std::memcpy(dxeStorage.data(), rebuilt.DxeImage.data(), PCD_HEADER_FIELD_32(dxe.data(), ImageSize));
      EXPECT_EQ(pei, peiStorage);
      EXPECT_EQ(dxe, dxeStorage);
    }
  }
  EXPECT_EQ(std::count(out.TokenList.begin(), out.TokenList.end(), '\n'),
            static_cast<long>(1 + d.Pei.Tokens.size() + d.Dxe.Tokens.size()));
}

// Wraps two token lists into a description without SKUs, so ExpectRoundTrip checks the images but
// skips its patching loop.
PcdDescription Small(std::vector<TokenDesc> pei, std::vector<TokenDesc> dxe) {
  PcdDescription d;
  d.Pei.Tokens = std::move(pei);
  d.Dxe.Tokens = std::move(dxe);
  return d;
}

TEST(PcdRoundTrip, SmallDescriptions) {
  TokenDesc guidToken = Token(TokenType::Uint32, Le(7, 4));
  guidToken.SpaceGuid = TestGuid(4);
  guidToken.SpaceNumber = 0x1234;
  TokenDesc pointer = Token(TokenType::Pointer, {1, 2});
  pointer.MaximumSize = 9;
  TokenDesc emptyPointer = Token(TokenType::Pointer, {});
  TokenDesc named = Token(TokenType::Uint16, Le(0xFFFF, 2));
  named.Name = "OnlyName";
  struct Case {
    const char *Name;
    PcdDescription Description;
  } cases[] = {
      {"empty", Small({}, {})},
      {"every fixed type", Small({Token(TokenType::Uint8, {0xFF}), Token(TokenType::Uint16, Le(0x1234, 2))},
                                 {Token(TokenType::Uint32, Le(0xFFFFFFFF, 4)), Token(TokenType::Uint64, Le(~0ull, 8)),
                                  Token(TokenType::Bool, {1}), Token(TokenType::Bool, {0})})},
      {"pointer below its maximum, empty pointer", Small({pointer, emptyPointer}, {pointer})},
      {"GUID tokens only, no PEI", Small({}, {guidToken})},
      {"GUID token before plain ones is laid out last", Small({guidToken, Token(TokenType::Uint8, {3})}, {})},
      {"a name without a space", Small({named, Token(TokenType::Uint8, {1})}, {})},
  };
  // The trace names the case, which is the way to tell from a failure which description caused it.
  for (auto &c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectRoundTrip(c.Description);
  }
}

TEST(PcdRoundTrip, EveryKindWithSkus) { ExpectRoundTrip(EveryKindDescription()); }

TEST(PcdRoundTrip, SampleDescription) {
  PcdDescription d = ReadPcdDescriptionFile(SampleDescriptionPath());
  ExpectRoundTrip(d);
}

// Random descriptions within what the builder accepts.
PcdDescription Generate(std::mt19937_64 &rng) {
  // Yields 0 to n - 1. n must not be zero, which is why the choice of an active SKU first checks
  // that there are any.
  auto pick = [&](uint64_t n) { return rng() % n; };
  PcdDescription d;
  // The count is drawn once, in the initialiser; in the loop condition it would be drawn again on
  // each pass. Three SKUs get the ids 10, 13 and 16, none of them 0, the id that stands for the
  // defaults in ExpectRoundTrip.
  for (uint64_t s = 0, n = pick(4); s < n; ++s) d.Skus.push_back({10 + s * 3, "S" + std::to_string(s)});
  const EFI_GUID spaces[] = {TestGuid(5), TestGuid(6)};
  const char16_t *variables[] = {u"VarA", u"VarB"};
  uint32_t spaceNumber = 1;
  if (!d.Skus.empty() && pick(3) == 0) d.Pei.ActiveSku = d.Skus[pick(d.Skus.size())].Id;
  for (int which = 0; which < 2; ++which) {
    DatabaseDesc &db = which == 0 ? d.Pei : d.Dxe;
    for (uint64_t i = 0, n = pick(14); i < n; ++i) {
      TokenDesc t;
      t.Where = (which == 0 ? "pei." : "dxe.") + std::to_string(i);
      // These casts rely on the enumerators being numbered from 0 without gaps; a new type or
      // storage kind is not generated until the bound here is raised.
      t.Type = static_cast<TokenType>(pick(6));
      t.Kind = static_cast<Storage>(pick(5));
      // String storage is kept for pointers; any other type drawn with it falls back to plain
      // storage.
      if (t.Kind == Storage::String && t.Type != TokenType::Pointer) t.Kind = Storage::Plain;
      // Reads t by reference, so Type and MaximumSize must be set before the first call. A pointer
      // gets 0 to MaximumSize bytes: with a maximum of 0, pick(1) is 0 and the value is empty.
      auto value = [&]() {
        std::vector<uint8_t> v(t.Type == TokenType::Pointer ? pick(t.MaximumSize + 1) : TypeWidth(t.Type));
        for (auto &b : v) b = static_cast<uint8_t>(rng());
        // A Bool byte is reduced to 0 or 1, as ExpectedValue counts nothing but 1 as true.
        if (t.Type == TokenType::Bool) v[0] &= 1;
        return v;
      };
      if (t.Type == TokenType::Pointer) t.MaximumSize = static_cast<uint16_t>(pick(24));
      if (pick(3) != 0) {
        t.Name = "T" + std::to_string(which) + "_" + std::to_string(i);
        t.SpaceName = pick(2) ? "SpaceX" : "";
      }
      if (pick(3) == 0) {
        t.SpaceGuid = spaces[pick(2)];
        // The counter runs on through both databases, so no two GUID tokens share a number,
        // whichever space they are in.
        t.SpaceNumber = spaceNumber++;
      }
      if (t.Kind == Storage::Mapped) {
        t.MappedOffset = static_cast<uint32_t>(rng());
      } else {
        t.Value = value();
        bool zeroFill = (t.Kind == Storage::Plain || t.Kind == Storage::Variable) && pick(4) == 0;
        if (zeroFill) {
          t.ZeroFill = true;
          // Clears the bytes but keeps the drawn length, so a zero-filled pointer still has a size
          // to compare.
          std::fill(t.Value.begin(), t.Value.end(), 0);
        }
        // The DXE image carries no zero-filled bytes for another SKU's values to live in.
        bool skuValues = !(zeroFill && which == 1);
        for (auto &sku : d.Skus)
          if (skuValues && pick(2)) t.SkuValues[sku.Id] = value();
      }
      if (t.Kind == Storage::Variable || t.Kind == Storage::VariablePooled) {
        t.Variable.Name = variables[pick(2)];
        t.Variable.Guid = spaces[pick(2)];
        t.Variable.ValueOffset = static_cast<uint16_t>(pick(64));
        t.Variable.Attributes = pick(2) ? 7 : 0;
        t.Variable.ReadOnly = pick(2);
      }
      db.Tokens.push_back(t);
    }
  }
  return d;
}

TEST(PcdRoundTrip, GeneratedDescriptions) {
  // The fixed seed makes all runs produce the same sixty descriptions, so the round number in a
  // failure is enough to reproduce it.
  std::mt19937_64 rng(0x50434431);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectRoundTrip(Generate(rng));
    // A fatal assertion leaves just the helper it is in; without this test the remaining rounds
    // would run on and bury the first failure.
    if (HasFatalFailure()) return;
  }
}

TEST(PcdRoundTrip, TomlValuesBecomeTheirBytes) {
  PcdDescription d = ReadPcdDescription(R"(
[guids]
gSpace = "00112233-4455-6677-8899-AABBCCDDEEFF"
[[skus]]
id = 4
name = "Four"
[pei]
active_sku = "Four"
[[pei.tokens]]
name = "Wide"
space = "gSpace"
number = 0x10
type = "uint64"
value = "0xFFFFFFFFFFFFFFFF"
sku_values = { "4" = 2 }
[[dxe.tokens]]
type = "pointer"
storage = "variable-pooled"
value = { utf16 = "Ab" }
max_size = 10
variable = { name = "V", guid = "gSpace", offset = 3, read_only = true }
[[dxe.tokens]]
type = "pointer"
value = [1, 2, 255]
)",
                                        "inline");
  ASSERT_EQ(d.Pei.Tokens.size(), 1u);
  // The description names the SKU "Four"; the reader turns that into its id, 4.
  EXPECT_EQ(d.Pei.ActiveSku, 4u);
  // The value is written as a string because a TOML integer is signed 64-bit and cannot hold
  // 0xFFFFFFFFFFFFFFFF.
  EXPECT_EQ(d.Pei.Tokens[0].Value, Le(~0ull, 8));
  // The quoted key "4" is matched to the SKU id, and the small value 2 is widened to the eight
  // bytes of a uint64.
  EXPECT_EQ(d.Pei.Tokens[0].SkuValues.at(4), Le(2, 8));
  // The utf16 form stores little-endian units and adds a terminator: two characters make (2 + 1) *
  // 2 = 6 bytes, within the max_size of 10.
  EXPECT_EQ(d.Dxe.Tokens[0].Value, (std::vector<uint8_t>{'A', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(d.Dxe.Tokens[0].Variable.Name, u"V");
  EXPECT_TRUE(d.Dxe.Tokens[0].Variable.ReadOnly);
  EXPECT_EQ(d.Dxe.Tokens[1].Value, (std::vector<uint8_t>{1, 2, 255}));
  // Without a max_size the length of the value, 3 bytes, becomes the maximum.
  EXPECT_EQ(d.Dxe.Tokens[1].MaximumSize, 3u);
  ExpectRoundTrip(d);
}

}  // namespace
