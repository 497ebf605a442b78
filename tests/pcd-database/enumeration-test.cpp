// Enumeration of plain tokens, of the tokens of a space and of token spaces; token
// information and names; the SKU choice.
#include <gtest/gtest.h>

#include <cstring>

#include "pcd-driver-fixture.h"
#include "pcd-format/pcd-image.h"

namespace vesk::test {
namespace {

// Checks what the driver reports about its tokens and how a SKU changes their values. The walks
// feed the last answer back in, starting from zero or null, until EFI_NOT_FOUND ends them; the
// information calls return type, size and, where the database has names, a name in an allocated
// block. The SKU tests start the driver on images that may be altered through Tweak, choose a SKU,
// and read tokens from both databases to see which patches were applied. Since a SKU can be put in
// force once per start, those tests use a fresh harness for each scenario.
const EFI_GUID kX = Guid(0x41);
const EFI_GUID kY = Guid(0x42);
const EFI_GUID kZ = Guid(0x43);

// PEI: plain 1..3, then (X,7), (Z,1), (X,3) as 4..6. DXE: plain 7..9, then (Y,5), (X,9)
// as 10..11. Only the PEI database carries names.
PcdDescription EnumerationDescription() {
  PcdDescription d;
  // PcdThree occurs under both gPlain and gSpace, so a lookup that mixed up the two halves of a
  // name would show.
  d.Pei.Tokens = {
      Named(Fixed(TokenType::Uint32, 1), "gPlain", "PcdOne"),
      Named(Fixed(TokenType::Bool, 1), "gPlain", "PcdTwo"),
      Named(Pointer(8, {1, 2, 3}), "gPlain", "PcdThree"),
      Named(InSpace(Fixed(TokenType::Uint8, 7), kX, 7), "gSpace", "PcdSeven"),
      Named(InSpace(Fixed(TokenType::Uint16, 1), kZ, 1), "gSpaceZ", "PcdZOne"),
      Named(InSpace(Fixed(TokenType::Uint64, 3), kX, 3), "gSpace", "PcdThree"),
  };
  d.Dxe.Tokens = {
      Fixed(TokenType::Uint32, 7),
      Fixed(TokenType::Uint32, 8),
      Fixed(TokenType::Uint32, 9),
      InSpace(Fixed(TokenType::Uint32, 5), kY, 5),
      InSpace(Fixed(TokenType::Uint16, 9), kX, 9),
  };
  return d;
}

class Enumeration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(harness_.Start(EnumerationDescription()), EFI_SUCCESS);
    native_ = harness_.Native();
    nativeInfo_ = harness_.NativeInfo();
    info_ = harness_.Info();
  }
  // Collects a whole walk; a null space walks the plain tokens. The limit of 100 stops a walk that
  // goes in circles, and the status check then fails because the last call still succeeded. A
  // finished walk must also reset the number to 0, ready to start again.
  std::vector<UINTN> Walk(const EFI_GUID *space) {
    std::vector<UINTN> numbers;
    UINTN n = 0;
    EFI_STATUS status;
    while ((status = native_->GetNextToken(space, &n)) == EFI_SUCCESS && numbers.size() < 100) numbers.push_back(n);
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(n, 0u);
    return numbers;
  }
  PcdDriverHarness harness_;
  PCD_NATIVE_PROTOCOL *native_ = nullptr;
  PCD_NATIVE_INFO_PROTOCOL *nativeInfo_ = nullptr;
  EFI_GET_PCD_INFO_PROTOCOL *info_ = nullptr;
};

TEST_F(Enumeration, PlainTokensSkipTheGuidReachableOnes) {
  // The walk jumps from 3 to 7 over the GUID-reachable 4..6, and ends after 9 although 10 and 11
  // exist.
  EXPECT_EQ(Walk(nullptr), (std::vector<UINTN>{1, 2, 3, 7, 8, 9}));
  // None of these is a plain token: 4, 6, 10 and 11 belong to spaces and 500 is past the end. The
  // number stays as passed, which tells a bad starting point from the end of a walk, where it
  // becomes 0.
  for (UINTN n : {UINTN{4}, UINTN{6}, UINTN{10}, UINTN{11}, UINTN{500}}) {
    UINTN number = n;
    EXPECT_EQ(native_->GetNextToken(nullptr, &number), EFI_NOT_FOUND);
    EXPECT_EQ(number, n);
  }
  EXPECT_EQ(native_->GetNextToken(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Enumeration, TokensOfASpaceInMapOrderPeiFirst) {
  // 7 comes before 3 because the map order counts, not the numeric one; 9 follows from the DXE
  // map.
  EXPECT_EQ(Walk(&kX), (std::vector<UINTN>{7, 3, 9}));
  EXPECT_EQ(Walk(&kY), (std::vector<UINTN>{5}));
  EXPECT_EQ(Walk(&kZ), (std::vector<UINTN>{1}));
  // No token of this space has the number 8, so there is no place to go on from and the number is
  // left alone.
  UINTN number = 8;
  EXPECT_EQ(native_->GetNextToken(&kX, &number), EFI_NOT_FOUND);
  EXPECT_EQ(number, 8u);
  const EFI_GUID unknown = Guid(0x44);
  number = 0;
  EXPECT_EQ(native_->GetNextToken(&unknown, &number), EFI_NOT_FOUND);
  EXPECT_EQ(number, 0u);
}

TEST_F(Enumeration, TokenSpacesOnceEachInOrderOfFirstAppearance) {
  std::vector<EFI_GUID> spaces;
  // Null asks for the first space, and null comes back with EFI_NOT_FOUND after the last.
  const EFI_GUID *space = nullptr;
  EFI_STATUS status;
  while ((status = native_->GetNextTokenSpace(&space)) == EFI_SUCCESS && spaces.size() < 10) spaces.push_back(*space);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(space, nullptr);
  // The maps read X, Z, X and then Y, X: X occurs three times but is listed once, at its first
  // place.
  ASSERT_EQ(spaces.size(), 3u);
  EXPECT_EQ(std::memcmp(&spaces[0], &kX, 16), 0);
  EXPECT_EQ(std::memcmp(&spaces[1], &kZ, 16), 0);
  EXPECT_EQ(std::memcmp(&spaces[2], &kY, 16), 0);
  const EFI_GUID unknown = Guid(0x44);
  space = &unknown;
  EXPECT_EQ(harness_.Pi()->GetNextTokenSpace(&space), EFI_NOT_FOUND);
  // Compares addresses, not contents: the caller's pointer is left as it was, unlike at the end of
  // a walk.
  EXPECT_EQ(space, &unknown);
}

TEST_F(Enumeration, TokenSpaceListThatCannotBeBuiltIsBuiltLater) {
  const EFI_GUID *space = nullptr;
  harness_.platform.FailAllocationAt(1);
  EXPECT_EQ(native_->GetNextTokenSpace(&space), EFI_OUT_OF_RESOURCES);
  // The pointer is still null after the failure, so the same call can simply be made again.
  EXPECT_EQ(space, nullptr);
  size_t outstanding = harness_.platform.TotalOutstandingBlocks();
  harness_.platform.FailAllocationAt(2);  // the DXE array, after the PEI one
  EXPECT_EQ(native_->GetNextTokenSpace(&space), EFI_OUT_OF_RESOURCES);
  // The first allocation succeeded this time, so it has to be released when the second one fails.
  EXPECT_EQ(harness_.platform.TotalOutstandingBlocks(), outstanding);
  ASSERT_EQ(native_->GetNextTokenSpace(&space), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(space, &kX, 16), 0);
  // The successful build leaves no additional block outstanding either.
  EXPECT_EQ(harness_.platform.TotalOutstandingBlocks(), outstanding);
}

// For a pointer token the size is that of the current value: token 3 holds three bytes and reports
// 3, although it has room for 8. Number 0 is no token, yet it succeeds with type 8, size 0 and no
// name.
TEST_F(Enumeration, InfoReportsTypeSizeAndName) {
  struct Case {
    UINTN number;
    EFI_PCD_TYPE type;
    UINTN size;
    std::optional<std::string> name;
  } cases[] = {
      {0, EFI_PCD_TYPE_8, 0, std::nullopt},       {1, EFI_PCD_TYPE_32, 4, "gPlain.PcdOne"},
      {2, EFI_PCD_TYPE_BOOL, 1, "gPlain.PcdTwo"}, {3, EFI_PCD_TYPE_PTR, 3, "gPlain.PcdThree"},
      {7, EFI_PCD_TYPE_32, 4, std::nullopt},  // the DXE database has no name table
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    // Starts from a type and a size that no case expects, so a field the driver failed to fill
    // would show.
    EFI_PCD_INFO info{EFI_PCD_TYPE_64, 99, nullptr};
    ASSERT_EQ(nativeInfo_->TokenGetInfo(c.number, &info), EFI_SUCCESS);
    EXPECT_EQ(info.PcdType, c.type);
    EXPECT_EQ(info.PcdSize, c.size);
    EXPECT_EQ(harness_.TakeName(info), c.name);
  }
  EFI_PCD_INFO info{};
  // 4, 6 and 10 exist but are reachable through their spaces alone; 12 is one past the last of the
  // eleven tokens.
  for (UINTN n : {UINTN{4}, UINTN{6}, UINTN{10}, UINTN{12}}) {
    EXPECT_EQ(nativeInfo_->TokenGetInfo(n, &info), EFI_NOT_FOUND) << n;
  }
  EXPECT_EQ(nativeInfo_->TokenGetInfo(1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Enumeration, InfoByTokenSpace) {
  EFI_PCD_INFO info{};
  // Number 0 asks about the space itself, which has no value and hence size 0.
  ASSERT_EQ(info_->GetInfo(&kX, 0, &info), EFI_SUCCESS);
  EXPECT_EQ(info.PcdType, EFI_PCD_TYPE_8);
  EXPECT_EQ(info.PcdSize, 0u);
  EXPECT_EQ(harness_.TakeName(info), "gSpace");  // the space alone, no full stop

  ASSERT_EQ(info_->GetInfo(&kX, 7, &info), EFI_SUCCESS);
  EXPECT_EQ(info.PcdType, EFI_PCD_TYPE_8);
  EXPECT_EQ(info.PcdSize, 1u);
  // Six and eight characters: 15 and the terminator in a block of exactly 16 bytes.
  ASSERT_NE(info.PcdName, nullptr);
  // Stays 0 if the name does not start an outstanding block, which fails the check below as well.
  size_t blockSize = 0;
  for (const auto &block : harness_.platform.OutstandingBlockList()) {
    if (block.address == info.PcdName) blockSize = block.size;
  }
  EXPECT_EQ(blockSize, 16u);
  EXPECT_EQ(harness_.TakeName(info), "gSpace.PcdSeven");

  ASSERT_EQ(info_->GetInfo(&kX, 3, &info), EFI_SUCCESS);
  EXPECT_EQ(info.PcdType, EFI_PCD_TYPE_64);
  EXPECT_EQ(harness_.TakeName(info), "gSpace.PcdThree");
  // This token is in the DXE database, which has no names: the call succeeds and the name is
  // absent.
  ASSERT_EQ(harness_.NativeInfo()->GetInfo(&kX, 9, &info), EFI_SUCCESS);
  EXPECT_EQ(info.PcdType, EFI_PCD_TYPE_16);
  EXPECT_EQ(harness_.TakeName(info), std::nullopt);
  ASSERT_EQ(info_->GetInfo(&kY, 5, &info), EFI_SUCCESS);
  EXPECT_EQ(info.PcdSize, 4u);

  const EFI_GUID unknown = Guid(0x44);
  // An unknown space and an unknown number in a known space give the same answer.
  EXPECT_EQ(info_->GetInfo(&unknown, 1, &info), EFI_NOT_FOUND);
  EXPECT_EQ(info_->GetInfo(&kY, 6, &info), EFI_NOT_FOUND);
  EXPECT_EQ(info_->GetInfo(&kX, 7, nullptr), EFI_INVALID_PARAMETER);
}

// A lost name does not make the call fail. The three cases cover a plain token, a space by itself
// and a token in a space.
TEST_F(Enumeration, InfoWhoseNameCannotBeAllocatedReportsNoName) {
  // The name is the only allocation; the rest of the record is filled all the same.
  struct Case {
    const EFI_GUID *space;
    UINTN number;
    EFI_PCD_TYPE type;
    UINTN size;
  } cases[] = {{nullptr, 1, EFI_PCD_TYPE_32, 4}, {&kX, 0, EFI_PCD_TYPE_8, 0}, {&kX, 7, EFI_PCD_TYPE_8, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    size_t outstanding = harness_.platform.TotalOutstandingBlocks();
    harness_.platform.FailAllocationAt(1);
    EFI_PCD_INFO info{EFI_PCD_TYPE_64, 99, nullptr};
    ASSERT_EQ(info_->GetInfo(c.space, c.number, &info), EFI_SUCCESS);
    harness_.platform.FailAllocationAt(0);
    EXPECT_EQ(info.PcdType, c.type);
    EXPECT_EQ(info.PcdSize, c.size);
    EXPECT_EQ(info.PcdName, nullptr);
    // The failed attempt must leave no block behind.
    EXPECT_EQ(harness_.platform.TotalOutstandingBlocks(), outstanding);
  }
}

TEST(EnumerationEdges, NoPlainDxeTokensEndsAfterThePeiOnes) {
  PcdDescription d;
  d.Pei.Tokens = {Fixed(TokenType::Uint8, 1), Fixed(TokenType::Uint8, 2)};
  d.Dxe.Tokens = {InSpace(Fixed(TokenType::Uint8, 3), kX, 1)};
  PcdDriverHarness harness;
  ASSERT_EQ(harness.Start(d), EFI_SUCCESS);
  // Token 2 is the last plain PEI token and 3, the sole DXE token, belongs to a space. The walk
  // must end here with 0 instead of stepping on to 3.
  UINTN n = 2;
  EXPECT_EQ(harness.Native()->GetNextToken(nullptr, &n), EFI_NOT_FOUND);
  EXPECT_EQ(n, 0u);
}

TEST(EnumerationEdges, WithoutAnyMapNoSpaceIsEnumerated) {
  PcdDescription d;
  d.Dxe.Tokens = {Fixed(TokenType::Uint8, 1)};
  PcdDriverHarness harness;
  // With no PEI hand-off the numbering starts in the DXE database, so its token is number 1.
  ASSERT_EQ(harness.Start(d, StartOptions{.PeiHandOff = false}), EFI_SUCCESS);
  const EFI_GUID *space = nullptr;
  EXPECT_EQ(harness.Native()->GetNextTokenSpace(&space), EFI_NOT_FOUND);
  UINTN n = 0;
  EXPECT_EQ(harness.Native()->GetNextToken(&kX, &n), EFI_NOT_FOUND);
  EFI_PCD_INFO info{};
  EXPECT_EQ(harness.Info()->GetInfo(&kX, 0, &info), EFI_NOT_FOUND);
  // Plain tokens need no map: this walk still works where the calls by space found nothing.
  n = 0;
  EXPECT_EQ(harness.Native()->GetNextToken(nullptr, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 1u);
}

// ---- SKU ---------------------------------------------------------------------------

PcdDescription SkuDescription(uint64_t peiActiveSku = 0) {
  // The values spell out their origin: 0x1xx is PEI, 0x2xx is DXE, and the last digit is the SKU,
  // so 0x203 is the DXE token under SKU 3. The PEI token is number 1 and the DXE token number 2.
  // SKU 2 is deliberately not listed.
  PcdDescription d;
  d.Skus = {{1, "One"}, {3, "Three"}};
  d.Pei.ActiveSku = peiActiveSku;
  TokenDesc pei = Fixed(TokenType::Uint32, 0x100);
  pei.SkuValues = {{1, Le(0x101, 4)}, {3, Le(0x103, 4)}};
  TokenDesc dxe = Fixed(TokenType::Uint32, 0x200);
  dxe.SkuValues = {{1, Le(0x201, 4)}, {3, Le(0x203, 4)}};
  d.Pei.Tokens = {pei};
  d.Dxe.Tokens = {dxe};
  return d;
}

TEST(Sku, ChosenOnceFromTheListWithItsPatches) {
  PcdDriverHarness harness;
  ASSERT_EQ(harness.Start(SkuDescription()), EFI_SUCCESS);
  PCD_NATIVE_PROTOCOL *native = harness.Native();
  EXPECT_EQ(harness.Info()->GetSku(), 0u);
  // Choosing the default SKU or an unlisted one is ignored and does not use up the one choice, as
  // SetSku(3) below shows.
  native->SetSku(0);
  native->SetSku(2);  // not in the list
  EXPECT_EQ(harness.NativeInfo()->GetSku(), 0u);
  EXPECT_EQ(native->TokenGet32(2), 0x200u);
  harness.Pi()->SetSku(3);
  EXPECT_EQ(harness.Info()->GetSku(), 3u);
  EXPECT_EQ(native->TokenGet32(1), 0x103u);
  EXPECT_EQ(native->TokenGet32(2), 0x203u);
  // SKU 1 is listed and has values, but 3 is already in force, so nothing changes.
  native->SetSku(1);
  EXPECT_EQ(harness.Info()->GetSku(), 3u);
  EXPECT_EQ(native->TokenGet32(2), 0x203u);
}

TEST(Sku, ListedSkuWithoutADxeBlockIsNotChosenAndLeavesBothDatabasesAlone) {
  // PEI token 2 has a SKU 1 value only: SKU 3 keeps its default.
  PcdDescription d = SkuDescription();
  // Becomes token 2 and moves the DXE token to number 3.
  TokenDesc onlyInSku1 = Fixed(TokenType::Uint32, 0x400);
  onlyInSku1.SkuValues = {{1, Le(0x401, 4)}};
  d.Pei.Tokens.push_back(onlyInSku1);
  PcdDriverHarness harness;
  StartOptions options;
  options.Tweak = [](auto &, auto &, std::vector<uint8_t> &dxe) {
    // The first block (SKU 1) is renamed to a SKU nobody lists.
    size_t block = AlignUpToPatchBlock(PCD_HEADER_FIELD_32(dxe.data(), ImageSize));
    // A block opens with its 64-bit SKU number; this makes sure that the block about to be renamed
    // is the one for SKU 1.
    ASSERT_EQ(LoadLe64(dxe.data() + block), 1u);
    StoreLe64(dxe.data() + block, 99);
  };
  ASSERT_EQ(harness.Start(d, options), EFI_SUCCESS);
  PCD_NATIVE_PROTOCOL *native = harness.Native();
  // The PEI image still has a block for SKU 1 but the DXE image no longer does. The choice is
  // refused as a whole, so token 1 must not read 0x101 below.
  native->SetSku(1);
  EXPECT_EQ(harness.Info()->GetSku(), 0u);
  // A SKU that is not chosen changes no value, in either database.
  EXPECT_EQ(native->TokenGet32(1), 0x100u);
  EXPECT_EQ(native->TokenGet32(2), 0x400u);
  EXPECT_EQ(native->TokenGet32(3), 0x200u);
  // The refused SKU did not count as the choice, so another one can still be made.
  native->SetSku(3);
  EXPECT_EQ(harness.Info()->GetSku(), 3u);
  // Every token holds its SKU 3 value: nothing of SKU 1 is left behind.
  EXPECT_EQ(native->TokenGet32(1), 0x103u);
  // The sensitive one: SKU 3 has no value for this token and would not overwrite a stray 0x401
  // left from the attempt at SKU 1.
  EXPECT_EQ(native->TokenGet32(2), 0x400u);
  EXPECT_EQ(native->TokenGet32(3), 0x203u);
}

TEST(Sku, SkuWithBlocksThatTheDxeDatabaseDoesNotListIsNotChosen) {
  PcdDriverHarness harness;
  StartOptions options;
  options.Tweak = [](auto &, auto &, std::vector<uint8_t> &dxe) {
    // SKU 3 leaves the list (2 takes its place) and keeps its blocks in both images.
    uint8_t *list = dxe.data() + PCD_HEADER_FIELD_32(dxe.data(), SkuListOffset);
    uint64_t count = LoadLe64(list);
    ASSERT_EQ(LoadLe64(list + 8 * count), 3u);
    StoreLe64(list + 8 * count, 2);
  };
  ASSERT_EQ(harness.Start(SkuDescription(), options), EFI_SUCCESS);
  PCD_NATIVE_PROTOCOL *native = harness.Native();
  native->SetSku(3);
  EXPECT_EQ(harness.Info()->GetSku(), 0u);
  EXPECT_EQ(native->TokenGet32(1), 0x100u);
  EXPECT_EQ(native->TokenGet32(2), 0x200u);
  native->SetSku(1);
  EXPECT_EQ(harness.Info()->GetSku(), 1u);
  EXPECT_EQ(native->TokenGet32(2), 0x201u);
}

TEST(Sku, WithoutTheFullPeiImageOnlyTheDxeDatabaseIsPatched) {
  PcdDriverHarness harness;
  ASSERT_EQ(harness.Start(SkuDescription(), StartOptions{.PeiFullImage = false}), EFI_SUCCESS);
  harness.Native()->SetSku(3);
  EXPECT_EQ(harness.Info()->GetSku(), 3u);
  // The PEI patches come from the full PEI image. Without it token 1 keeps its default, yet SKU 3
  // counts as chosen and the DXE token is patched.
  EXPECT_EQ(harness.Native()->TokenGet32(1), 0x100u);
  EXPECT_EQ(harness.Native()->TokenGet32(2), 0x203u);
}

TEST(Sku, InheritedFromThePeiPhase) {
  PcdDriverHarness harness;
  // The PEI database arrives with SKU 3 active, and start-up brings the DXE token to 0x203 without
  // a SetSku call.
  ASSERT_EQ(harness.Start(SkuDescription(3)), EFI_SUCCESS);
  PCD_NATIVE_PROTOCOL *native = harness.Native();
  EXPECT_EQ(harness.Info()->GetSku(), 3u);
  EXPECT_EQ(native->TokenGet32(1), 0x103u);
  EXPECT_EQ(native->TokenGet32(2), 0x203u);
  // An inherited SKU is as final as a chosen one.
  native->SetSku(1);
  EXPECT_EQ(harness.Info()->GetSku(), 3u);
  EXPECT_EQ(native->TokenGet32(2), 0x203u);
}

TEST(Sku, StartUpTakesThePeiSkuEvenWhenItIsTheDefaultAndKeepsTheImagesWithoutAHandOff) {
  // The DXE image arrives claiming SKU 3 (its values are still the default SKU's).
  auto claimSku3 = [](auto &, auto &, std::vector<uint8_t> &dxe) { PcdSetActiveSku(dxe.data(), 3); };
  {
    SCOPED_TRACE("PEI hand-off on the default SKU");
    PcdDriverHarness harness;
    ASSERT_EQ(harness.Start(SkuDescription(), StartOptions{.Tweak = claimSku3}), EFI_SUCCESS);
    // The hand-off's SKU 0 replaces the 3 claimed by the DXE image. The successful choice of SKU 1
    // after it shows that the claim blocks nothing.
    EXPECT_EQ(harness.Info()->GetSku(), 0u);
    harness.Native()->SetSku(1);
    EXPECT_EQ(harness.Info()->GetSku(), 1u);
    EXPECT_EQ(harness.Native()->TokenGet32(2), 0x201u);
  }
  {
    SCOPED_TRACE("no PEI hand-off");
    PcdDescription d = SkuDescription();
    // Leaves the DXE token as the only one, so it is read as number 1 below.
    d.Pei.Tokens.clear();
    PcdDriverHarness harness;
    ASSERT_EQ(harness.Start(d, StartOptions{.PeiHandOff = false, .Tweak = claimSku3}), EFI_SUCCESS);
    EXPECT_EQ(harness.Info()->GetSku(), 3u);
    harness.Native()->SetSku(1);  // a SKU is already in force
    EXPECT_EQ(harness.Info()->GetSku(), 3u);
    // Neither 0x203 nor 0x201: the image's own SKU is taken as already applied, so no patch is
    // made for it, and the later request is ignored.
    EXPECT_EQ(harness.Native()->TokenGet32(1), 0x200u);
  }
}

// The offset of the first block of image for sku (the chain starts after the database).
size_t BlockOf(const std::vector<uint8_t> &image, uint64_t sku) {
  // Blocks start on aligned offsets. The next one is found by adding the 32-bit length at offset
  // 16 of the current block and aligning the sum again. The loop makes sure that a whole block
  // head fits before reading from it.
  size_t at = AlignUpToPatchBlock(PCD_HEADER_FIELD_32(image.data(), ImageSize));
  while (at + SKU_PATCH_BLOCK_HEAD_SIZE <= image.size() && LoadLe64(image.data() + at) != sku) {
    at = AlignUpToPatchBlock(at + LoadLe32(image.data() + at + 16));
  }
  EXPECT_LT(at, image.size()) << "no block for SKU " << sku;
  return at;
}

TEST(Sku, BlockThatWouldPatchTheTablesIsDroppedAndOnlyItsSkuIsAbsent) {
  // One SKU's block writes into the token table (in the DXE image, or in the full PEI
  // image): the image stays in service, and only that SKU cannot be chosen.
  auto onTokenTable = [](std::vector<uint8_t> &image, const std::vector<uint8_t> &database, uint64_t sku) {
    size_t block = BlockOf(image, sku);
    uint32_t table = PCD_HEADER_FIELD_32(database.data(), TokenListOffset);
    // Overwrites the first word after the block head so that the patch aims at table + 1, one byte
    // into the token table. The rest of the block and the blocks of other SKUs stay as built.
    StoreLe32(image.data() + block + SKU_PATCH_BLOCK_HEAD_SIZE, (table + 1) | 0x7F000000u);
  };
  // The tweaks capture onTokenTable by reference, so it has to live as long as the cases do.
  struct Case {
    const char *what;
    StartOptions options;
  } cases[] = {
      {"DXE block of SKU 1",
       StartOptions{.Tweak = [&](auto &, auto &, std::vector<uint8_t> &dxe) { onTokenTable(dxe, dxe, 1); }}},
      {"PEI block of SKU 1", StartOptions{.Tweak = [&](std::vector<uint8_t> &pei, std::vector<uint8_t> &full,
                                                       auto &) { onTokenTable(full, pei, 1); }}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new driver for each case, because SKU 3 is put in force at the end of the round.
    PcdDriverHarness harness;
    ASSERT_EQ(harness.Start(SkuDescription(), c.options), EFI_SUCCESS);
    PCD_NATIVE_PROTOCOL *native = harness.Native();
    // One bad block is enough to refuse the SKU for both databases: tokens 1 and 2 keep their
    // defaults even though the other image's block for SKU 1 is intact.
    native->SetSku(1);
    EXPECT_EQ(harness.Info()->GetSku(), 0u);
    EXPECT_EQ(native->TokenGet32(1), 0x100u);
    EXPECT_EQ(native->TokenGet32(2), 0x200u);
    native->SetSku(3);
    EXPECT_EQ(harness.Info()->GetSku(), 3u);
    EXPECT_EQ(native->TokenGet32(1), 0x103u);
    EXPECT_EQ(native->TokenGet32(2), 0x203u);
  }
}

TEST(Sku, PeiSkuWhoseDxeBlockIsMissingIsStillTheSkuInForce) {
  PcdDriverHarness harness;
  StartOptions options;
  // Renames the DXE block of SKU 3 to 99, so the inherited SKU has no DXE patches to apply.
  options.Tweak = [](auto &, auto &, std::vector<uint8_t> &dxe) { StoreLe64(dxe.data() + BlockOf(dxe, 3), 99); };
  ASSERT_EQ(harness.Start(SkuDescription(3), options), EFI_SUCCESS);
  PCD_NATIVE_PROTOCOL *native = harness.Native();
  // A choice through SetSku would be refused without a DXE block, but a SKU inherited from PEI
  // stands regardless.
  EXPECT_EQ(harness.Info()->GetSku(), 3u);
  // The PEI phase's values stand; the DXE database keeps its defaults.
  EXPECT_EQ(native->TokenGet32(1), 0x103u);
  EXPECT_EQ(native->TokenGet32(2), 0x200u);
  // The DXE image does have a block for SKU 1, but SKU 3 is in force, so token 2 stays at 0x200.
  native->SetSku(1);
  EXPECT_EQ(harness.Info()->GetSku(), 3u);
  EXPECT_EQ(native->TokenGet32(2), 0x200u);
}

}  // namespace
}  // namespace vesk::test
