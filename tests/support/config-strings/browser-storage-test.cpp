// The browser's uncommitted storage: the test browser's BrowserCallback rules, and the
// support library's exchange, read and write through it and the platform's config routing.
#include "host/browser-hii/browser-storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config-fixture.h"
#include "support/config-strings.h"
#include "support/memory.h"
#include "support/platform-binding.h"

namespace {

using vesk::host::BrowserStorage;
using vesk::test::ConfigPlatform;
using vesk::test::kLetterGuid;
using vesk::test::kVlanFormSetGuid;
using vesk::test::kVlanStorageName;
using vesk::test::PoolString;
using vesk::test::Text;
using Bytes = std::vector<uint8_t>;

const std::u16string kName = kVlanStorageName;

class BrowserStorageTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(browser_.Install(), EFI_SUCCESS); }

  // The defaults name the VLAN storage, so a test that checks one refusal changes one argument and
  // keeps the rest valid. `size` and `data` are plain pointers so that null can be passed for
  // either.
  EFI_STATUS Callback(UINTN *size, CHAR16 *data, bool retrieve, const EFI_GUID *guid = &kVlanFormSetGuid,
                      const CHAR16 *name = kVlanStorageName) {
    return browser_.Protocol()->BrowserCallback(browser_.Protocol(), size, data, retrieve, guid, name);
  }

  // Declared before browser_ because members are built in this order and browser_ is given
  // env_.platform. Destruction runs the other way, so the browser goes before the platform it
  // refers to.
  ConfigPlatform env_;
  BrowserStorage browser_{env_.platform};
};

TEST_F(BrowserStorageTest, RetrieveFollowsTheSizeRules) {
  browser_.SetStorage(kVlanFormSetGuid, kName, {0x01, 0x02, 0x03, 0x04, 0xAB});
  // VALUE is the field as one little-endian number, so the last byte comes first: 01 02 03 04 AB
  // is written ab04030201.
  const std::u16string expected = u"OFFSET=0&WIDTH=5&VALUE=ab04030201";
  // The text has 33 characters, so with its terminator it needs 34 * 2 = 68 bytes. Offering 67
  // below is short by one byte, which shows that the terminator is counted and that sizes are in
  // bytes, not characters.
  const UINTN needed = (expected.size() + 1) * 2;

  CHAR16 buffer[64];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  UINTN size = needed - 1;
  EXPECT_EQ(Callback(&size, buffer, true), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  // The marker is still there, so a refusal for size writes no part of the text.
  EXPECT_EQ(buffer[0], u'#');

  // The refusal left 68 in `size`, so this call offers exactly what was asked for; a rule that
  // wanted even one byte more would fail here.
  EXPECT_EQ(Callback(&size, buffer, true), EFI_SUCCESS);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(Text(buffer), expected);
  EXPECT_EQ(buffer[expected.size() + 1], u'#');  // nothing past the terminator

  // Back to the full 128 bytes, so that none of the refusals below can come from a lack of room.
  size = sizeof buffer;
  EXPECT_EQ(Callback(&size, nullptr, true), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Callback(nullptr, buffer, true), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Callback(&size, buffer, true, &kLetterGuid), EFI_NOT_FOUND);
  // Only the case of the first letter differs from the stored name, so names are compared exactly.
  EXPECT_EQ(Callback(&size, buffer, true, &kVlanFormSetGuid, u"vlanNvData"), EFI_NOT_FOUND);
  EXPECT_EQ(Callback(&size, buffer, true, nullptr, nullptr), EFI_NOT_FOUND);
  // Storage and arguments stay as they were; closing the forms alone turns the answer into
  // EFI_UNSUPPORTED.
  browser_.SetFormsOpen(false);
  EXPECT_EQ(Callback(&size, buffer, true), EFI_UNSUPPORTED);
  EXPECT_EQ(browser_.Protocol()->SendForm(browser_.Protocol(), nullptr, 0, nullptr, 0, nullptr, nullptr),
            EFI_UNSUPPORTED);
}

TEST_F(BrowserStorageTest, WriteAppliesWholeTextsOnly) {
  browser_.SetStorage(kVlanFormSetGuid, kName, {0, 0, 0, 0});
  struct Case {
    const char16_t *text;
    EFI_STATUS status;
    Bytes after;
  } cases[] = {
      {u"OFFSET=1&WIDTH=2&VALUE=beef", EFI_SUCCESS, {0, 0xEF, 0xBE, 0}},
      {u"OFFSET=0&WIDTH=1&VALUE=11&OFFSET=3&WIDTH=1&VALUE=44", EFI_SUCCESS, {0x11, 0xEF, 0xBE, 0x44}},
      // A field past the edit buffer, then a malformed element after a good one.
      {u"OFFSET=0&WIDTH=1&VALUE=99&OFFSET=4&WIDTH=1&VALUE=55", EFI_INVALID_PARAMETER, {0x11, 0xEF, 0xBE, 0x44}},
      {u"OFFSET=0&WIDTH=1&VALUE=99&junk", EFI_INVALID_PARAMETER, {0x11, 0xEF, 0xBE, 0x44}},
  };
  // The cases share one edit buffer and depend on their order: each `after` builds on the case
  // before. The first puts beef at offset 1, low byte first, giving 00 EF BE 00; the second
  // changes bytes 0 and 3 and leaves the middle. In the two refused cases byte 0 must still be
  // 0x11, since 0x99 there would mean that the good first element was applied before the bad one
  // was found.
  for (const Case &c : cases) {
    // A copy, because the callback takes a non-const string even when it is only handed text to
    // apply.
    std::u16string text = c.text;
    UINTN size = 0;  // the write does not read the size
    EXPECT_EQ(Callback(&size, text.data(), false), c.status) << testing::PrintToString(text);
    EXPECT_EQ(*browser_.EditBuffer(kVlanFormSetGuid, kName), c.after) << testing::PrintToString(text);
  }
}

TEST_F(BrowserStorageTest, ExchangeRetrievesTheCurrentText) {
  // The zero byte in the middle has to survive as two digits: 0A 00 05 becomes 05000a.
  browser_.SetStorage(kVlanFormSetGuid, kName, {0x0A, 0x00, 0x05});
  PoolString text(BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, nullptr));
  EXPECT_EQ(Text(text.text), u"OFFSET=0&WIDTH=3&VALUE=05000a");
  // Asked first with nothing offered, then with exactly the size reported.
  ASSERT_EQ(browser_.Calls().size(), 2u);
  EXPECT_EQ(browser_.Calls()[0].sizeIn, 0u);
  EXPECT_EQ(browser_.Calls()[0].status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(browser_.Calls()[1].sizeIn, browser_.Calls()[0].sizeOut);
  EXPECT_TRUE(browser_.Calls()[1].retrieve);
}

TEST_F(BrowserStorageTest, ExchangeWithABrowserHoldingNothingGivesAnEmptyString) {
  // The storage is known but has no bytes, which differs from an unknown storage: the exchange
  // gives an empty string here and null there.
  browser_.SetStorage(kVlanFormSetGuid, kName, {});
  PoolString text(BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, nullptr));
  ASSERT_NE(text.text, nullptr);
  EXPECT_EQ(Text(text.text), u"");
  // The first call, made with no room, settles the answer, so there is no second one.
  EXPECT_EQ(browser_.Calls().size(), 1u);
}

TEST_F(BrowserStorageTest, ExchangeGivesNullWhenTheBrowserRefuses) {
  // Taken before the three refusals (unknown storage, closed forms on a read, closed forms on a
  // write), so that a block left behind by any of them shows in the final count.
  size_t blocks = env_.platform.TotalOutstandingBlocks();
  EXPECT_EQ(BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, nullptr), nullptr);  // unknown
  browser_.SetStorage(kVlanFormSetGuid, kName, {1});
  browser_.SetFormsOpen(false);
  EXPECT_EQ(BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, nullptr), nullptr);
  std::u16string body = u"OFFSET=0&WIDTH=1&VALUE=02";
  EXPECT_EQ(BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, body.data()), nullptr);
  EXPECT_EQ(env_.platform.TotalOutstandingBlocks(), blocks);
}

TEST_F(BrowserStorageTest, ExchangeHandsTextsToTheBrowser) {
  browser_.SetStorage(kVlanFormSetGuid, kName, {1, 2});
  std::u16string body = u"OFFSET=1&WIDTH=1&VALUE=7f";
  // For a write, success is reported by returning the caller's own pointer. It must not go into a
  // PoolString, which would hand the memory of a std::u16string to PoolFree.
  EXPECT_EQ(BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, body.data()), body.data());
  EXPECT_EQ(*browser_.EditBuffer(kVlanFormSetGuid, kName), (Bytes{1, 0x7F}));
  // The copy has bytes 0 and 1, so offset 2 is the first one outside it. The browser's refusal
  // comes back as null rather than as the text pointer.
  std::u16string outside = u"OFFSET=2&WIDTH=1&VALUE=7f";
  EXPECT_EQ(BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, outside.data()), nullptr);
}

// Uses its own ConfigPlatform because the fixture's SetUp installs a browser before the test body
// starts. The first exchange must fail without that failure being remembered; otherwise the last
// one would give null although a browser is there by then. An empty copy is enough for this, as
// its answer is an empty string and not null.
TEST(BrowserLocationTest, AMissingBrowserIsLookedForAgainNextTime) {
  ConfigPlatform env;
  EXPECT_EQ(BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, nullptr), nullptr);
  BrowserStorage browser(env.platform);
  browser.SetStorage(kVlanFormSetGuid, kName, {});
  ASSERT_EQ(browser.Install(), EFI_SUCCESS);
  PoolString text(BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, nullptr));
  EXPECT_NE(text.text, nullptr);
}

TEST_F(BrowserStorageTest, ReadFillsOnlyTheReportedFields) {
  browser_.SetStorage(kVlanFormSetGuid, kName, {0x11, 0x22, 0x33});
  // Twice as long as the browser's copy and filled with a marker, so bytes that the answer does
  // not cover can be told from bytes written as zero.
  Bytes block(6, 0xEE);
  ReadBrowserStorage(&kVlanFormSetGuid, kVlanStorageName, block.size(), block.data());
  EXPECT_EQ(block, (Bytes{0x11, 0x22, 0x33, 0xEE, 0xEE, 0xEE}));

  // A browser copy larger than the block is not written at all.
  browser_.SetStorage(kVlanFormSetGuid, kName, Bytes(8, 0x44));
  // Eight bytes are offered to a block of six. Not even the six that would fit are taken, so the
  // block keeps the result of the first read.
  ReadBrowserStorage(&kVlanFormSetGuid, kVlanStorageName, block.size(), block.data());
  EXPECT_EQ(block, (Bytes{0x11, 0x22, 0x33, 0xEE, 0xEE, 0xEE}));

  // Nor is anything written when the browser has no copy.
  ReadBrowserStorage(&kLetterGuid, kVlanStorageName, block.size(), block.data());
  EXPECT_EQ(block, (Bytes{0x11, 0x22, 0x33, 0xEE, 0xEE, 0xEE}));
}

TEST_F(BrowserStorageTest, WriteHandsTheWholeBlockAsBodyOnly) {
  browser_.SetStorage(kVlanFormSetGuid, kName, Bytes(4, 0));
  const Bytes block = {0xDE, 0xAD, 0xBE, 0xEF};
  WriteBrowserStorage(&kVlanFormSetGuid, kVlanStorageName, block.size(), block.data());
  EXPECT_EQ(*browser_.EditBuffer(kVlanFormSetGuid, kName), block);
  ASSERT_EQ(browser_.Calls().size(), 1u);
  EXPECT_FALSE(browser_.Calls()[0].retrieve);
  // The config header is gone and the text starts at OFFSET. WIDTH keeps the sixteen digits of the
  // block request, and VALUE is the block with its last byte first: DE AD BE EF gives efbeadde.
  EXPECT_EQ(browser_.Calls()[0].written, u"OFFSET=0&WIDTH=0000000000000004&VALUE=efbeadde");

  // Round trip into a fresh block.
  Bytes readBack(4, 0);
  ReadBrowserStorage(&kVlanFormSetGuid, kVlanStorageName, readBack.size(), readBack.data());
  EXPECT_EQ(readBack, block);
}

TEST_F(BrowserStorageTest, PoolFailuresLeaveBothSidesAsTheyWere) {
  const Bytes browserCopy = {0x01, 0x02, 0x03, 0x04};
  const Bytes driverCopy = {0xA1, 0xA2, 0xA3, 0xA4};

  Bytes block;
  // Storage and block are set again inside each run, so every run starts from the same state and a
  // change made by an earlier one cannot hide or cause a failure. A run with a failed allocation
  // must leave the driver's copy whole; the complete run must replace all of it.
  int failures = env_.ForEachFailingAllocation(
      [&] {
        browser_.SetStorage(kVlanFormSetGuid, kName, browserCopy);
        block = driverCopy;
        ReadBrowserStorage(&kVlanFormSetGuid, kVlanStorageName, block.size(), block.data());
      },
      [&](bool failed) { EXPECT_EQ(block, failed ? driverCopy : browserCopy); });
  // A lower bound, since the number of allocations made inside the platform's routing is not fixed
  // by this test. It still catches a run in which the failures never reached the read.
  EXPECT_GE(failures, 2);  // the browser's answer and the routed response

  failures = env_.ForEachFailingAllocation(
      [&] {
        browser_.SetStorage(kVlanFormSetGuid, kName, browserCopy);
        WriteBrowserStorage(&kVlanFormSetGuid, kVlanStorageName, driverCopy.size(), driverCopy.data());
      },
      [&](bool failed) {
        EXPECT_EQ(*browser_.EditBuffer(kVlanFormSetGuid, kName), failed ? browserCopy : driverCopy);
      });
  EXPECT_GE(failures, 2);  // the request and the routing's result

  // Both kinds of answer take exactly one pool block: even the empty string is allocated, so that
  // the caller can free it like any other.
  for (const Bytes &copy : {browserCopy, Bytes{}}) {
    browser_.SetStorage(kVlanFormSetGuid, kName, copy);
    char16_t *text = nullptr;
    failures = env_.ForEachFailingAllocation(
        [&] { text = BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, nullptr); },
        [&](bool failed) {
          EXPECT_EQ(text == nullptr, failed);
          PoolFree(text);
        });
    EXPECT_EQ(failures, 1);
  }
}

// A browser that answers as the test says: the size it reports for the first call, then
// on the second call every offered byte filled with 'A' (no terminator) and the status given.
struct ScriptedBrowser {
  // Must stay the first member: Callback gets a pointer to the protocol and casts it back to the
  // whole struct. The first function pointer is null, so only the callback may be used on this
  // browser.
  EFI_FORM_BROWSER2_PROTOCOL protocol{nullptr, Callback};
  UINTN reportedSize = 0;
  EFI_STATUS secondStatus = EFI_SUCCESS;
  int calls = 0;

  static EFI_STATUS EFIAPI Callback(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *Size, EFI_STRING Data, BOOLEAN,
                                    const EFI_GUID *, const CHAR16 *) {
    auto *self = reinterpret_cast<ScriptedBrowser *>(const_cast<EFI_FORM_BROWSER2_PROTOCOL *>(This));
    // The branch goes by the number of calls, not by the size offered, so `calls` has to be set to
    // 0 before the same object can play the script again.
    if (++self->calls == 1) {
      *Size = self->reportedSize;
      return EFI_BUFFER_TOO_SMALL;
    }
    // Fills as many bytes as the caller says it offers, not reportedSize, so an overstated size
    // would write past the block.
    std::memset(Data, 'A', *Size);
    return self->secondStatus;
  }
};
static_assert(offsetof(ScriptedBrowser, protocol) == 0);

TEST(BrowserAnswerTest, AnswersAreAlwaysTerminatedWithinTheirBlock) {
  // Covers nothing, a lone half character, an odd and an even size, and a longer text. For 5 bytes
  // the expected string is two 0x4141 units and then 0x0041, where the high half of the last unit
  // must be 0 although the browser never wrote it.
  for (UINTN reported : {UINTN{0}, UINTN{1}, UINTN{5}, UINTN{6}, UINTN{4096}}) {
    ConfigPlatform env;
    ScriptedBrowser browser;
    browser.reportedSize = reported;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(env.platform.InstallProtocol(&handle, EFI_FORM_BROWSER2_PROTOCOL_GUID, &browser.protocol), EFI_SUCCESS);
    PoolString text(BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, nullptr));
    ASSERT_NE(text.text, nullptr) << reported;
    // Every byte the browser filled is text (an odd last byte is the low half of a
    // character); a 0 unit follows within the block.
    std::u16string filled(reported / 2, u'\x4141');
    if (reported % 2 != 0) filled += u'\x0041';
    EXPECT_EQ(Text(text.text), filled) << reported;

    // The same answer read into a block is refused by the routing, block untouched.
    browser.calls = 0;
    Bytes block(4, 0x5A);
    ReadBrowserStorage(&kVlanFormSetGuid, kVlanStorageName, block.size(), block.data());
    EXPECT_EQ(block, Bytes(4, 0x5A));
  }
}

TEST(BrowserAnswerTest, ImplausibleSizesAndSecondRefusalsGiveNull) {
  struct Case {
    UINTN reported;
    EFI_STATUS second;
    // Tells the two kinds of refusal apart: 1 means that the reported size was rejected before a
    // second call, 2 that the browser itself failed the second call.
    int calls;
  } cases[] = {
      {~UINTN{0}, EFI_SUCCESS, 1},  // would wrap the block size
      {WIDE_STRING_MAX * 2 + 1, EFI_SUCCESS, 1},
      {16, EFI_BUFFER_TOO_SMALL, 2},  // the data grew between the calls
      {16, EFI_DEVICE_ERROR, 2},
  };
  for (const Case &c : cases) {
    ConfigPlatform env;
    ScriptedBrowser browser;
    browser.reportedSize = c.reported;
    browser.secondStatus = c.second;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(env.platform.InstallProtocol(&handle, EFI_FORM_BROWSER2_PROTOCOL_GUID, &browser.protocol), EFI_SUCCESS);
    size_t blocks = env.platform.TotalOutstandingBlocks();
    EXPECT_EQ(BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, nullptr), nullptr);
    EXPECT_EQ(browser.calls, c.calls);
    // In the cases with two calls a block had already been allocated for the answer, so this also
    // checks that it is freed on the way out.
    EXPECT_EQ(env.platform.TotalOutstandingBlocks(), blocks);
  }
}

// Config routing whose BlockToConfig answers with a fixed text.
struct FixedRouting {
  // Value-initialised, so the other functions are null and only BlockToConfig, which the test
  // fills in, may be called.
  EFI_HII_CONFIG_ROUTING_PROTOCOL protocol{};
  const char16_t *answer = nullptr;

  static EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *, const UINT8 *,
                                         UINTN, EFI_STRING *Config, EFI_STRING *) {
    auto *self = reinterpret_cast<const FixedRouting *>(This);
    // Counts the terminator and converts units to bytes. The answer is a pool copy because the
    // code that asked for it frees it, which the test confirms by comparing block counts.
    size_t bytes = (std::char_traits<char16_t>::length(self->answer) + 1) * 2;
    *Config = static_cast<EFI_STRING>(PoolAllocateCopy(bytes, self->answer));
    return *Config == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
};
static_assert(offsetof(FixedRouting, protocol) == 0);

TEST_F(BrowserStorageTest, WriteSkipsAResultThatLacksTheHeaderItWasGiven) {
  browser_.SetStorage(kVlanFormSetGuid, kName, {7});
  const std::u16string placeholder = PlaceholderConfigHdr;
  // Each result lacks the exact placeholder header followed by "&". The last one has a complete
  // header and body, so a check that looked only for the GUID, NAME and PATH keys would let it
  // through.
  const std::u16string shortResults[] = {
      u"OFFSET=0&WIDTH=1&VALUE=01",  // header dropped
      placeholder,                   // header alone, no "&"
      placeholder.substr(0, 20),     // cut inside the header
      u"GUID=00000000000000000000000000000001&NAME=0000&PATH=00&OFFSET=0&WIDTH=1&VALUE=01",
  };
  FixedRouting routing;
  routing.protocol.BlockToConfig = FixedRouting::BlockToConfig;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *platformRouting = PlatformBinding.HiiConfigRouting;
  // PlatformBinding is shared by the whole library while `routing` is local to this test, so the
  // old pointer is put back at the end and none is left to an object that is gone.
  PlatformBinding.HiiConfigRouting = &routing.protocol;
  size_t blocks = env_.platform.TotalOutstandingBlocks();
  const UINT8 block[1] = {1};
  for (const std::u16string &result : shortResults) {
    routing.answer = result.c_str();
    WriteBrowserStorage(&kVlanFormSetGuid, kVlanStorageName, sizeof block, block);
    // No call at all, rather than a refused one: the result has to be rejected before anything is
    // handed to the browser.
    EXPECT_TRUE(browser_.Calls().empty()) << testing::PrintToString(result);
    EXPECT_EQ(env_.platform.TotalOutstandingBlocks(), blocks);
  }
  // With the header in place the body is handed over.
  std::u16string good = placeholder + u"&OFFSET=0&WIDTH=1&VALUE=01";
  routing.answer = good.c_str();
  WriteBrowserStorage(&kVlanFormSetGuid, kVlanStorageName, sizeof block, block);
  // The copy started as 7, so finding 1 shows that this write arrived and that the earlier ones
  // were skipped because of their headers.
  EXPECT_EQ(*browser_.EditBuffer(kVlanFormSetGuid, kName), Bytes{1});
  PlatformBinding.HiiConfigRouting = platformRouting;
}

}  // namespace
