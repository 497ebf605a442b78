/*
 * Builds the inputs of the PCD image tests at two levels. The byte-level helpers lay out a raw
 * database and its SKU patch blocks at exact offsets, so a test can place fields wherever it needs
 * them. The description helpers make TokenDesc values that EveryKindDescription assembles into PEI
 * and DXE token lists for the image builder. The functions share no state, and each returns a
 * fresh value except PutPatchBlock, which edits the caller's buffer.
 */
#include "pcd-image-fixture.h"

namespace vesk::test {

using namespace vesk::pcd;

// Entries follow the header directly, entry i at PCD_DATABASE_HEADER_SIZE + 4 * i. If they need
// more room than imageSize, the buffer grows but the ImageSize field keeps the value passed in.
Bytes DatabaseWithEntries(const std::vector<uint32_t> &entries, uint32_t imageSize) {
  Bytes db(imageSize);
  db.Put32(offsetof(DatabaseHeader, ImageSize), imageSize);
  db.Put32(offsetof(DatabaseHeader, TokenListOffset), PCD_DATABASE_HEADER_SIZE);
  db.Put16(offsetof(DatabaseHeader, TokenListCount), static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) db.Put32(PCD_DATABASE_HEADER_SIZE + 4 * i, entries[i]);
  return db;
}

// A blockLength of 0 means the length is computed from the patch count. A nonzero one is stored as
// given, even if it disagrees with the patches.
void PutPatchBlock(Bytes &image, size_t offset, uint64_t targetSku, uint64_t baseSku,
                   const std::vector<uint32_t> &patches, uint32_t blockLength) {
  if (blockLength == 0) blockLength = SKU_PATCH_BLOCK_HEAD_SIZE + 4 * static_cast<uint32_t>(patches.size());
  image.Put64(offset, targetSku);
  image.Put64(offset + 8, baseSku);
  image.Put32(offset + 16, blockLength);
  for (size_t k = 0; k < patches.size(); ++k) image.Put32(offset + 20 + 4 * k, patches[k]);
  // Grow only enlarges, so a length shorter than the patches does not cut them off, while a longer
  // one adds zero bytes.
  image.Grow(offset + blockLength);
}

TokenDesc Token(TokenType type, std::vector<uint8_t> value, Storage kind) {
  TokenDesc t;
  t.Type = type;
  t.Kind = kind;
  t.Value = std::move(value);
  // A pointer's capacity starts equal to its default value; callers that need room for longer SKU
  // values raise MaximumSize afterwards.
  if (type == TokenType::Pointer) t.MaximumSize = static_cast<uint16_t>(t.Value.size());
  t.Where = "test token";
  return t;
}

// Lowest byte first: Le(300, 2) gives 0x2C, 0x01. Width must not exceed 8, since a shift by 64
// bits is undefined.
std::vector<uint8_t> Le(uint64_t value, size_t width) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

// Equal seeds give equal GUIDs. Seed 2 gives Data1 0x22222222, Data2 0x2224, Data3 0x3335 and
// Data4 0x20 to 0x27.
EFI_GUID TestGuid(uint8_t seed) {
  EFI_GUID g{};
  g.Data1 = 0x11111111u * seed;
  g.Data2 = static_cast<uint16_t>(0x2222 + seed);
  g.Data3 = static_cast<uint16_t>(0x3333 + seed);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(seed * 16 + i);
  return g;
}

PcdDescription EveryKindDescription() {
  PcdDescription d;
  d.Skus = {{3, "Three"}, {7, "Seven"}};
  EFI_GUID spaceA = TestGuid(1), spaceB = TestGuid(2), vendor = TestGuid(3);

  auto named = [](TokenDesc t, const char *name, const char *space, EFI_GUID guid) {
    t.Name = name;
    t.SpaceName = space;
    t.SpaceGuid = guid;
    t.Where = name;
    return t;
  };
  // Every token passed through here names the same variable and GUID, so the offsets must keep the
  // values apart: bytes 0-1, 2, 4-11 and 12-15 below.
  auto variable = [&](TokenDesc t, uint16_t offset, bool readOnly) {
    t.Variable.Name = u"TestSetup";
    t.Variable.Guid = vendor;
    t.Variable.ValueOffset = offset;
    t.Variable.ReadOnly = readOnly;
    t.Variable.Attributes = readOnly ? 7 : 0;
    return t;
  };

  // PEI: plain fixed tokens, a zero-filled one, a string, a GUID token in each space.
  d.Pei.ActiveSku = 7;
  auto p1 = named(Token(TokenType::Uint32, Le(0x11223344, 4)), "PeiWord", "SpaceA", spaceA);
  p1.SkuValues[3] = Le(0x55667788, 4);
  p1.SkuValues[7] = Le(0x01020304, 4);
  auto p2 = named(Token(TokenType::Bool, {1}), "PeiFlag", "SpaceA", spaceA);
  p2.SkuValues[7] = {0};
  auto p3 = named(Token(TokenType::Uint64, Le(0, 8)), "PeiCounter", "SpaceB", spaceB);
  p3.ZeroFill = true;
  p3.SkuValues[7] = Le(0x99, 8);
  auto p4 = named(Token(TokenType::Pointer, {'a', 'b', 0}, Storage::String), "PeiText", "SpaceB", spaceB);
  // Leaves room for the seven bytes of SKU 3's string, terminator included; the default takes only
  // three.
  p4.MaximumSize = 12;
  p4.SkuValues[3] = {'l', 'o', 'n', 'g', 'e', 'r', 0};
  auto p5 = named(Token(TokenType::Uint16, Le(0xBEEF, 2)), "PeiGuidA", "SpaceA", spaceA);
  p5.SpaceNumber = 0x10;
  auto p6 = named(Token(TokenType::Uint8, {9}), "PeiGuidB", "SpaceB", spaceB);
  p6.SpaceNumber = 0x20;
  d.Pei.Tokens = {p1, p2, p3, p4, p5, p6};

  // DXE: every storage kind, a variable shared by three tokens (one read-only).
  auto x1 = named(Token(TokenType::Uint8, {5}), "DxeByte", "SpaceA", spaceA);
  x1.SkuValues[3] = {6};
  auto x2 = named(variable(Token(TokenType::Uint16, Le(300, 2), Storage::Variable), 0, false), "DxeVarWord", "SpaceA",
                  spaceA);
  x2.SkuValues[7] = Le(301, 2);
  auto x3 = named(variable(Token(TokenType::Uint8, {1}, Storage::Variable), 2, true), "DxeVarLocked", "SpaceA", spaceA);
  auto x4 = named(variable(Token(TokenType::Pointer, {'x', 'y', 'z', 0}, Storage::VariablePooled), 4, false),
                  "DxeVarPooled", "SpaceB", spaceB);
  x4.MaximumSize = 8;
  auto x5 = named(Token(TokenType::Uint32, {}, Storage::Mapped), "DxeMapped", "SpaceB", spaceB);
  x5.MappedOffset = 0x40;
  x5.Value.clear();
  auto x6 = named(Token(TokenType::Pointer, {1, 2, 3}), "DxeBlob", "SpaceB", spaceB);
  x6.MaximumSize = 5;
  // Fills all five bytes of the maximum, while the default uses three, so the value's size differs
  // between SKUs.
  x6.SkuValues[7] = {9, 8, 7, 6, 5};
  auto x7 = named(variable(Token(TokenType::Uint32, Le(0xAB, 4), Storage::Variable), 12, false), "DxeVarZero", "SpaceB",
                  spaceB);
  // Replaces the nonzero default, so that the token marked ZeroFill has an all-zero value.
  x7.Value = Le(0, 4);
  x7.ZeroFill = true;
  auto x8 = named(Token(TokenType::Pointer, {}, Storage::Mapped), "DxeMappedPtr", "SpaceA", spaceA);
  x8.MaximumSize = 6;
  x8.MappedOffset = 0x80;
  x8.SpaceNumber = 0x30;
  auto x9 = named(Token(TokenType::Uint64, Le(0x123456789ABCDEF0ull, 8)), "DxeGuidWide", "SpaceB", spaceB);
  x9.SpaceNumber = 0x40;
  x9.SkuValues[3] = Le(0x0FEDCBA987654321ull, 8);
  // Skips the named helper, so Where stays "test token" and no token space is set.
  auto x10 = Token(TokenType::Uint16, Le(77, 2));  // no name
  d.Dxe.Tokens = {x1, x2, x3, x4, x8, x5, x6, x7, x9, x10};
  return d;
}

std::string SampleDescriptionPath() { return std::string(VESK_SOURCE_DIR) + "/samples/pcd.toml"; }

}  // namespace vesk::test
