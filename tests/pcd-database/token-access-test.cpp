// Reads and writes through the installed protocols, by global number and by token space.
#include <gtest/gtest.h>

#include <cstring>

#include "pcd-driver-fixture.h"
#include "pcd-format/pcd-image.h"

namespace vesk::test {
namespace {

// Boots the PCD driver in a harness with a small set of PEI and DXE tokens, then checks what
// callers get back through the native and PI protocol tables. Global numbers run through the PEI
// list first and continue into the DXE list, and some tokens also answer to a GUID and a number
// within it. The fixture boots the standard token set before a test body runs; tests that need a
// different image call Boot again, which replaces both the harness and the protocol pointers. The
// last two tests build their own harnesses.
const EFI_GUID kSpaceA = Guid(0xA1);
const EFI_GUID kUnknownSpace = Guid(0xEE);

// PEI 1..9 (8 and 9 by GUID), DXE 10..16 (15 and 16 by GUID).
PcdDescription AccessDescription() {
  // A token's number is its position in these lists, and the tests use the numbers as literals.
  // Inserting, removing or reordering an entry therefore shifts every number after it; add at the
  // end of the DXE list, or adjust the tests. With 9 PEI and 7 DXE tokens, 17 is the first number
  // out of range.
  PcdDescription d;
  d.Pei.Tokens = {
      Fixed(TokenType::Uint8, 0x11),                                // 1
      Fixed(TokenType::Uint16, 0x2222),                             // 2
      Fixed(TokenType::Uint32, 0x33333333),                         // 3
      Fixed(TokenType::Uint64, 0x4444444444444444),                 // 4
      Fixed(TokenType::Bool, 1),                                    // 5
      Pointer(16, {'a', 'b', 'c'}),                                 // 6
      Pointer(32, std::vector<uint8_t>(20, '.'), Storage::String),  // 7
      MappedAreaBaseToken(),                                        // 8
      InSpace(Fixed(TokenType::Uint32, 0xCAFE), kSpaceA, 0x100),    // 9
  };
  // Entry 0 here is global number 10, because nine PEI tokens come before it. The mapped offsets
  // 0x10 and 0x20 must match the places that Boot fills in the mapped area.
  d.Dxe.Tokens = {
      Fixed(TokenType::Uint32, 0x1000),                           // 10
      Mapped(TokenType::Uint32, 0x10),                            // 11
      Mapped(TokenType::Pointer, 0x20, 8),                        // 12
      Fixed(TokenType::Uint8, 0x7F),                              // 13
      Pointer(4, {1, 2, 3, 4}),                                   // 14
      InSpace(Fixed(TokenType::Uint16, 0x4444), kSpaceA, 0x200),  // 15
      InSpace(Pointer(8, {9, 8, 7}), kSpaceA, 0x300),             // 16
  };
  return d;
}

// Holds one started driver per test. The protocol pointers come from the current harness, so a
// pointer saved before a second Boot must not be used after it.
class TokenAccess : public ::testing::Test {
 protected:
  void SetUp() override { Boot(AccessDescription()); }
  void Boot(const PcdDescription &d, const StartOptions &options = {}) {
    // On a second Boot the new harness is constructed before the assignment destroys the old one.
    // From here until the pointers are fetched again below, native_ and pi_ still refer to the old
    // harness.
    harness_ = std::make_unique<PcdDriverHarness>();
    // Stored in little-endian order, as token 11 reads it back as a 32-bit value. The eight
    // letters at 0x20 fill the full size of token 12.
    harness_->mappedArea.Write(0x10, Le(0xDEADBEEF, 4));
    harness_->mappedArea.Write(0x20, {'O', 'E', 'M', 'T', 'A', 'B', 'L', 'E'});
    ASSERT_EQ(harness_->Start(d, options), EFI_SUCCESS);
    native_ = harness_->Native();
    pi_ = harness_->Pi();
    ASSERT_NE(native_, nullptr);
    ASSERT_NE(pi_, nullptr);
  }
  std::unique_ptr<PcdDriverHarness> harness_;
  PCD_NATIVE_PROTOCOL *native_ = nullptr;
  EFI_PCD_PROTOCOL *pi_ = nullptr;
};

TEST_F(TokenAccess, TypedReadsByNumberAndByTokenSpace) {
  EXPECT_EQ(native_->TokenGet8(1), 0x11);
  EXPECT_EQ(native_->TokenGet16(2), 0x2222);
  EXPECT_EQ(native_->TokenGet32(3), 0x33333333u);
  EXPECT_EQ(native_->TokenGet64(4), 0x4444444444444444u);
  EXPECT_EQ(native_->TokenGetBool(5), TRUE);
  // Number 10 is the first DXE token, so this read crosses from the PEI list into the DXE list.
  EXPECT_EQ(native_->TokenGet32(10), 0x1000u);
  EXPECT_EQ(pi_->Get32(&kSpaceA, 0x100), 0xCAFEu);
  EXPECT_EQ(native_->Get32(&kSpaceA, 0x100), 0xCAFEu);
  EXPECT_EQ(pi_->Get16(&kSpaceA, 0x200), 0x4444);
  // Token-space numbers are 32 bits: the upper bits of the argument are dropped.
  EXPECT_EQ(pi_->Get16(&kSpaceA, 0x1'0000'0200ull), 0x4444);
  EXPECT_EQ(BytesAt(pi_->GetPtr(&kSpaceA, 0x300), 3), (std::vector<uint8_t>{9, 8, 7}));
  // The size of a pointer token is its current length, here the 3 initial bytes, and not its
  // maximum of 8. Token 6 below likewise gives 3 out of 16.
  EXPECT_EQ(pi_->GetSize(&kSpaceA, 0x300), 3u);
  EXPECT_EQ(native_->TokenGetSize(3), 4u);
  EXPECT_EQ(native_->TokenGetSize(6), 3u);
  EXPECT_EQ(BytesAt(native_->TokenGetPtr(6), 3), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(TokenAccess, TypedWritesCheckTheSizeBeforeStoring) {
  EXPECT_EQ(native_->TokenSet8(1, 0x5A), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenSet16(2, 0xBEEF), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenSet32(3, 0x01020304), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenSet64(4, 0x0102030405060708), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenSetBool(5, FALSE), EFI_SUCCESS);
  EXPECT_EQ(native_->Set16(&kSpaceA, 0x200, 0x1234), EFI_SUCCESS);
  // Written through the PI table by GUID and read back below as global number 9, which shows that
  // both names reach the same storage.
  EXPECT_EQ(pi_->Set32(&kSpaceA, 0x100, 0x7777), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenGet8(1), 0x5A);
  EXPECT_EQ(native_->TokenGet16(2), 0xBEEF);
  EXPECT_EQ(native_->TokenGet32(3), 0x01020304u);
  EXPECT_EQ(native_->TokenGet64(4), 0x0102030405060708u);
  EXPECT_EQ(native_->TokenGetBool(5), FALSE);
  EXPECT_EQ(native_->Get16(&kSpaceA, 0x200), 0x1234);
  EXPECT_EQ(native_->TokenGet32(9), 0x7777u);

  // The four calls run while this array is initialised, so all the refused writes have already
  // happened when the loop checks their statuses. The reads after the loop then show that none of
  // them left a trace.
  struct Case {
    const char *what;
    EFI_STATUS status;
  } refused[] = {
      {"32-bit write of a 1-byte token", native_->TokenSet32(1, 0xFFFFFFFF)},
      {"8-bit write of a 4-byte token", native_->TokenSet8(3, 0xFF)},
      {"64-bit write of a 2-byte token by GUID", pi_->Set64(&kSpaceA, 0x200, 1)},
      {"16-bit write of a 3-byte pointer token", native_->TokenSet16(6, 1)},
  };
  for (const Case &c : refused) EXPECT_EQ(c.status, EFI_INVALID_PARAMETER) << c.what;
  EXPECT_EQ(native_->TokenGet8(1), 0x5A);
  EXPECT_EQ(native_->TokenGet32(3), 0x01020304u);
  EXPECT_EQ(native_->Get16(&kSpaceA, 0x200), 0x1234);
  EXPECT_EQ(native_->TokenGetSize(6), 3u);
}

TEST_F(TokenAccess, PointerWritesKeepWithinTheMaximumSize) {
  std::vector<uint8_t> data(20, 0xAB);
  UINTN size = 20;
  // The size argument works in both directions. Asking for 20 bytes when the maximum is 16 is
  // refused, the argument comes back as 16, and the token keeps its stored size of 3.
  EXPECT_EQ(native_->TokenSetPtr(6, &size, data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(native_->TokenGetSize(6), 3u);

  size = 12;
  EXPECT_EQ(native_->TokenSetPtr(6, &size, data.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(native_->TokenGetSize(6), 12u);
  EXPECT_EQ(BytesAt(native_->TokenGetPtr(6), 12), std::vector<uint8_t>(12, 0xAB));

  // A shorter write also lowers the current size, here from 3 to 2. The next request, 9, is just
  // one above the maximum of 8 and comes back as 8.
  size = 2;
  EXPECT_EQ(pi_->SetPtr(&kSpaceA, 0x300, &size, data.data()), EFI_SUCCESS);
  EXPECT_EQ(pi_->GetSize(&kSpaceA, 0x300), 2u);
  size = 9;
  EXPECT_EQ(pi_->SetPtr(&kSpaceA, 0x300, &size, data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 8u);

  // A fixed-size token has no size entry: a pointer write is refused and touches neither
  // its value nor another token's size entry.
  size = 1;
  EXPECT_EQ(native_->TokenSetPtr(13, &size, data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(native_->TokenGet8(13), 0x7F);
  // Token 14 is the one at risk: size entries are found by counting the pointer tokens before an
  // entry, and only token 12 precedes token 13 among the DXE tokens. The count gives index 1,
  // which is token 14's size entry.
  EXPECT_EQ(native_->TokenGetSize(14), 4u);
  EXPECT_EQ(native_->TokenSetPtr(6, nullptr, data.data()), EFI_INVALID_PARAMETER);
}

TEST_F(TokenAccess, StringWriteChangesOnlyTheBytesWritten) {
  const uint8_t *before = static_cast<const uint8_t *>(native_->TokenGetPtr(7));
  ASSERT_NE(before, nullptr);
  std::vector<uint8_t> text = {'H', 'E', 'L', 'L', 'O'};
  UINTN size = text.size();
  EXPECT_EQ(native_->TokenSetPtr(7, &size, text.data()), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenGetSize(7), 5u);
  // Five bytes are written over twenty dots, so bytes 5 to 19 must still be dots. All 20 are
  // compared although the reported size is now 5, which is within the token's maximum of 32.
  std::vector<uint8_t> expected = text;
  expected.resize(20, '.');
  EXPECT_EQ(BytesAt(native_->TokenGetPtr(7), 20), expected);
  // The string is overwritten in place, so a pointer obtained before the write still leads to the
  // value.
  EXPECT_EQ(native_->TokenGetPtr(7), before);
}

TEST_F(TokenAccess, MappedTokensReadTheMappedAreaAndRefuseWrites) {
  EXPECT_EQ(native_->TokenGet64(8), harness_->mappedArea.BaseAddress());
  EXPECT_EQ(native_->TokenGet32(11), 0xDEADBEEFu);
  // The pointer leads into the mapped area itself, not to a copy of the value.
  EXPECT_EQ(native_->TokenGetPtr(11), harness_->mappedArea.Data() + 0x10);
  EXPECT_EQ(native_->TokenGetSize(12), 8u);  // a mapped value always has its full size
  EXPECT_EQ(BytesAt(native_->TokenGetPtr(12), 8), (std::vector<uint8_t>{'O', 'E', 'M', 'T', 'A', 'B', 'L', 'E'}));
  // The width is right and the 4-byte request below is under the maximum of 8, so both refusals
  // come from the token being mapped and not from a size check.
  EXPECT_EQ(native_->TokenSet32(11, 1), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> data(4, 0);
  UINTN size = 4;
  EXPECT_EQ(native_->TokenSetPtr(12, &size, data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(native_->TokenGetSize(12), 8u);
  EXPECT_EQ(native_->TokenGet32(11), 0xDEADBEEFu);
}

TEST_F(TokenAccess, NumbersOutsideTheTablesAndUnknownPairsTouchNothing) {
  std::vector<uint8_t> data(8, 0x99);
  // Numbers start at 1, so 0 is invalid; 17 is one past the last token; the largest UINTN catches
  // arithmetic on the number that wraps round.
  for (UINTN n : {UINTN{0}, UINTN{17}, UINTN{0xFFFF}, ~UINTN{0}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(native_->TokenGet8(n), 0);
    EXPECT_EQ(native_->TokenGet16(n), 0);
    EXPECT_EQ(native_->TokenGet32(n), 0u);
    EXPECT_EQ(native_->TokenGet64(n), 0u);
    EXPECT_EQ(native_->TokenGetPtr(n), nullptr);
    EXPECT_EQ(native_->TokenGetSize(n), 0u);
    EXPECT_EQ(native_->TokenSet32(n, 1), EFI_NOT_FOUND);
    UINTN size = 4;
    EXPECT_EQ(native_->TokenSetPtr(n, &size, data.data()), EFI_NOT_FOUND);
  }
  // The three ways a lookup can miss: a known space without that number, an unknown space with a
  // number that kSpaceA does use, and no space at all. Reads then give 0 or null, and writes give
  // EFI_NOT_FOUND rather than the EFI_INVALID_PARAMETER of a size mismatch.
  struct Pair {
    const EFI_GUID *space;
    UINTN number;
  } unknown[] = {{&kSpaceA, 0x999}, {&kUnknownSpace, 0x100}, {nullptr, 0x100}};
  for (const Pair &p : unknown) {
    EXPECT_EQ(pi_->Get32(p.space, p.number), 0u);
    EXPECT_EQ(pi_->Get64(p.space, p.number), 0u);
    EXPECT_EQ(pi_->GetPtr(p.space, p.number), nullptr);
    EXPECT_EQ(pi_->GetSize(p.space, p.number), 0u);
    EXPECT_EQ(pi_->Set32(p.space, p.number, 5), EFI_NOT_FOUND);
    UINTN size = 2;
    EXPECT_EQ(pi_->SetPtr(p.space, p.number, &size, data.data()), EFI_NOT_FOUND);
  }
  EXPECT_EQ(native_->TokenGet32(10), 0x1000u);
}

TEST_F(TokenAccess, ReadWiderThanTheTokenReturnsOnlyItsBytes) {
  // Token 2 lies right after token 1's item: a 64-bit read of token 1 must not show it.
  EXPECT_EQ(native_->TokenGet64(1), 0x11u);
  EXPECT_EQ(native_->TokenGet64(3), 0x33333333u);
  EXPECT_EQ(pi_->Get64(&kSpaceA, 0x200), 0x4444u);
  // A narrower read gives the low bytes.
  EXPECT_EQ(native_->TokenGet8(3), 0x33);
}

TEST_F(TokenAccess, InvalidStorageKindIsNeitherReadNorWritten) {
  // Token 10 (DXE entry 0) gets the kind bits 28 and 30 together, which name no kind.
  Boot(AccessDescription(), StartOptions{.Tweak = [](auto &, auto &, std::vector<uint8_t> &dxe) {
         uint8_t *table = dxe.data() + PCD_HEADER_FIELD_32(dxe.data(), TokenListOffset);
         uint32_t entry = LoadLe32(table);
         // Only the storage bits are replaced; the size code and offset stay as built, so the
         // storage kind alone makes the token unusable.
         StoreLe32(table, (entry & ~TOKEN_STORAGE_MASK) | 0x50000000u);
       }});
  EXPECT_EQ(native_->TokenGetPtr(10), nullptr);
  EXPECT_EQ(native_->TokenGet32(10), 0u);
  EXPECT_EQ(native_->TokenSet32(10, 1), EFI_NOT_FOUND);
  // A PEI token still reads normally, so the bad entry affects its own token and not the whole
  // driver.
  EXPECT_EQ(native_->TokenGet32(3), 0x33333333u);
}

TEST_F(TokenAccess, MappedTokenWithoutABaseReadsZeros) {
  // Without the base token the base stays 0; address 0 plus the offset is never read.
  PcdDescription d = AccessDescription();
  // Index 7 is token 8, the base address token. Removing it moves later numbers down by one: the
  // mapped 32-bit token becomes 10 and the mapped pointer token becomes 11.
  d.Pei.Tokens.erase(d.Pei.Tokens.begin() + 7);
  Boot(d);
  const uint8_t *value = static_cast<const uint8_t *>(native_->TokenGetPtr(10));  // mapped U32
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(BytesAt(value, 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(native_->TokenGet32(10), 0u);
  EXPECT_EQ(BytesAt(native_->TokenGetPtr(11), 8), std::vector<uint8_t>(8, 0));
  // A caller that writes through the pointer changes nothing the next reader sees.
  std::memset(const_cast<uint8_t *>(value), 0xFF, 4);
  EXPECT_EQ(BytesAt(native_->TokenGetPtr(10), 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(native_->TokenGet32(10), 0u);
}

TEST_F(TokenAccess, PeiEntryWinsWhenBothDatabasesMapAPair) {
  // The DXE token (kSpaceA, 0x200) is renamed (kSpaceA, 0x100), which PEI token 9 holds.
  Boot(AccessDescription(), StartOptions{.Tweak = [](auto &, auto &, std::vector<uint8_t> &dxe) {
         uint8_t *map = dxe.data() + PCD_HEADER_FIELD_32(dxe.data(), GuidMapOffset);
         // Confirms that the first map entry is the pair about to be renamed, so a change in the
         // builder's order fails here instead of altering another token.
         ASSERT_EQ(LoadLe32(map), 0x200u);
         StoreLe32(map, 0x100);
       }});
  EXPECT_EQ(pi_->Get32(&kSpaceA, 0x100), 0xCAFEu);
  // Success also shows which token was chosen: the DXE candidate is 2 bytes wide and would refuse
  // a 32-bit write. Token 15 keeps its value and can still be reached by number.
  EXPECT_EQ(pi_->Set32(&kSpaceA, 0x100, 0x55), EFI_SUCCESS);
  EXPECT_EQ(native_->TokenGet32(9), 0x55u);
  EXPECT_EQ(native_->TokenGet16(15), 0x4444);
}

TEST_F(TokenAccess, WithoutPeiHandOffTheDxeTokensStartAtOne) {
  // The images are built without PEI tokens, so the DXE map numbers from 1 too.
  PcdDescription d = AccessDescription();
  d.Pei.Tokens.clear();
  // Position 5 puts the base token just before the two GUID tokens, making it number 6. The pairs
  // 0x200 and 0x300 then become numbers 7 and 8, and the mapped 32-bit token is number 2.
  d.Dxe.Tokens.insert(d.Dxe.Tokens.begin() + 5, MappedAreaBaseToken());
  Boot(d, StartOptions{.PeiHandOff = false});
  EXPECT_EQ(native_->TokenGet32(1), 0x1000u);
  EXPECT_EQ(native_->TokenGet32(2), 0xDEADBEEFu);
  EXPECT_EQ(native_->TokenGetSize(8), 3u);
  EXPECT_EQ(native_->TokenGetSize(9), 0u);  // D = 8 tokens
  EXPECT_EQ(pi_->Get16(&kSpaceA, 0x200), 0x4444);
  EXPECT_EQ(pi_->Get32(&kSpaceA, 0x100), 0u);  // that one was PEI's
}

TEST(TypedWrites, EachTypedWriteChangesOnlyItsOwnToken) {
  // Three tokens of each width in each database, side by side however the builder lays
  // them out; token n is number n of space B too. Every write is checked against every
  // token, so a store wider than its token shows on the neighbour it runs into.
  const EFI_GUID kSpaceB = Guid(0xB2);
  const TokenType types[] = {TokenType::Uint8, TokenType::Uint16, TokenType::Uint32, TokenType::Uint64};
  const unsigned widths[] = {1, 2, 4, 8};
  struct Token {
    UINTN number;
    unsigned width;
    uint64_t value;
  };
  std::vector<Token> tokens;
  PcdDescription d;
  for (auto *database : {&d.Pei, &d.Dxe}) {
    for (size_t w = 0; w < 4; ++w) {
      for (int copy = 0; copy < 3; ++copy) {
        UINTN number = tokens.size() + 1;
        // Repeats the number in every byte and cuts it to the width: token 4 is 2 bytes wide, so
        // the mask is 0xFFFF and the value 0x0404. Numbers stop at 24, so no byte carries into the
        // next and neighbours hold different bytes.
        uint64_t value = (0x0101010101010101ull * number) & (~0ull >> (64 - 8 * widths[w]));
        database->Tokens.push_back(InSpace(Fixed(types[w], value), kSpaceB, (uint32_t)number));
        tokens.push_back({number, widths[w], value});
      }
    }
  }
  enum class Route { NativeByNumber, NativeByGuid, PiByGuid };
  // Each route gets a fresh driver and a fresh copy of the expected values, so writes made through
  // one route cannot hide a failure in the next.
  for (Route route : {Route::NativeByNumber, Route::NativeByGuid, Route::PiByGuid}) {
    SCOPED_TRACE(static_cast<int>(route));
    PcdDriverHarness harness;
    ASSERT_EQ(harness.Start(d), EFI_SUCCESS);
    PCD_NATIVE_PROTOCOL *native = harness.Native();
    EFI_PCD_PROTOCOL *pi = harness.Pi();
    std::vector<Token> expected = tokens;
    // Reads go by global number whatever the route, so a write by GUID that lands on the wrong
    // token is seen.
    auto read = [&](const Token &t) -> uint64_t {
      switch (t.width) {
        case 1:
          return native->TokenGet8(t.number);
        case 2:
          return native->TokenGet16(t.number);
        case 4:
          return native->TokenGet32(t.number);
        default:
          return native->TokenGet64(t.number);
      }
    };
    auto write = [&](const Token &t, uint64_t v) -> EFI_STATUS {
      if (route == Route::NativeByNumber) {
        switch (t.width) {
          case 1:
            return native->TokenSet8(t.number, (UINT8)v);
          case 2:
            return native->TokenSet16(t.number, (UINT16)v);
          case 4:
            return native->TokenSet32(t.number, (UINT32)v);
          default:
            return native->TokenSet64(t.number, v);
        }
      }
      EFI_PCD_PROTOCOL_SET8 set8 = route == Route::PiByGuid ? pi->Set8 : native->Set8;
      EFI_PCD_PROTOCOL_SET16 set16 = route == Route::PiByGuid ? pi->Set16 : native->Set16;
      EFI_PCD_PROTOCOL_SET32 set32 = route == Route::PiByGuid ? pi->Set32 : native->Set32;
      EFI_PCD_PROTOCOL_SET64 set64 = route == Route::PiByGuid ? pi->Set64 : native->Set64;
      switch (t.width) {
        case 1:
          return set8(&kSpaceB, t.number, (UINT8)v);
        case 2:
          return set16(&kSpaceB, t.number, (UINT16)v);
        case 4:
          return set32(&kSpaceB, t.number, (UINT32)v);
        default:
          return set64(&kSpaceB, t.number, v);
      }
    };
    for (Token &target : expected) {
      SCOPED_TRACE(target.number);
      // Inverting changes every byte of the token, for example 0x0404 to 0xFBFB, so a byte left
      // unwritten shows up. The reference updates the expected list itself, and the comparison
      // below covers earlier writes as well.
      target.value = ~target.value & (~0ull >> (64 - 8 * target.width));
      ASSERT_EQ(write(target, target.value), EFI_SUCCESS);
      for (const Token &t : expected) EXPECT_EQ(read(t), t.value) << "token " << t.number;
    }
  }
}

TEST(ProtocolTables, BooleanSlotsShareTheEightBitEntryPointsAndThePiTableMirrorsNative) {
  PcdDriverHarness harness;
  ASSERT_EQ(harness.Start(AccessDescription()), EFI_SUCCESS);
  PCD_NATIVE_PROTOCOL *native = harness.Native();
  EFI_PCD_PROTOCOL *pi = harness.Pi();
  PCD_NATIVE_INFO_PROTOCOL *nativeInfo = harness.NativeInfo();
  EFI_GET_PCD_INFO_PROTOCOL *info = harness.Info();
  ASSERT_TRUE(native && pi && nativeInfo && info);
  // Views a protocol table as an array of pointer-sized words, so entries of different function
  // types can be compared. The count must not exceed the number of entries in the table, or the
  // copy reads past it.
  auto slots = [](const void *table, size_t count) {
    std::vector<uintptr_t> s(count);
    std::memcpy(s.data(), table, count * sizeof(uintptr_t));
    return s;
  };
  auto n = slots(native, 31);
  auto p = slots(pi, 18);
  EXPECT_EQ(n[6], n[1]);
  EXPECT_EQ(n[13], n[8]);
  EXPECT_EQ(n[20], n[15]);
  EXPECT_EQ(n[26], n[21]);
  // Element k is the native slot that PI slot k must equal; PI slot 1, for example, has to hold
  // the same entry point as native slot 8. A change to either table's layout has to be carried
  // over here.
  const size_t piFromNative[18] = {0, 8, 9, 10, 11, 12, 13, 14, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
  for (size_t k = 0; k < 18; ++k) EXPECT_EQ(p[k], n[piFromNative[k]]) << "PI slot " << k;
  // The PI info table corresponds to the native info table without its first slot, so its indexes
  // are one lower.
  EXPECT_EQ(slots(info, 2)[0], slots(nativeInfo, 3)[1]);
  EXPECT_EQ(slots(info, 2)[1], slots(nativeInfo, 3)[2]);
  // All four on one handle.
  auto handles = harness.platform.HandlesWithProtocol(PCD_NATIVE_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 1u);
  for (const EFI_GUID *g : {&EFI_PCD_PROTOCOL_GUID, &PCD_NATIVE_INFO_PROTOCOL_GUID, &EFI_GET_PCD_INFO_PROTOCOL_GUID}) {
    EXPECT_TRUE(harness.platform.HasProtocol(handles[0], *g));
  }
}

}  // namespace
}  // namespace vesk::test
