// The stored preference and the form storage: variable lengths, the text of the stored
// resolution, ExtractConfig's progress rules, RouteConfig's checks and the bytes it
// stores, and Callback's action requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "setup-fixture.h"
#include "support/memory.h"
#include "tests/doubles/allocation-failures.h"

namespace {

using vesk::test::Bytes;
using vesk::test::SetupHarness;
using vesk::test::StateText;
using vesk::test::Text;

// Sample modes: 0 640x480, 1 800x600, 2 800x600, 3 1024x768, 4 1280x1024, 5 1920x1080.
struct StartedSetup {
  // Members are destroyed in reverse order, so the device goes before the harness. It is built on
  // harness.platform, and swapping these two lines would initialise it from a harness that does
  // not exist yet.
  SetupHarness harness;
  std::unique_ptr<vesk::host::GraphicsOutputDevice> gop = vesk::host::MakeSampleGraphicsDevice(harness.platform);

  // The device arrives after the driver started, as display controllers do once they
  // are connected.
  explicit StartedSetup(bool withDevice = true) {
    // EXPECT rather than ASSERT: a constructor cannot use gtest's fatal assertions, because they
    // return from the function. A failed start is recorded and the test body still runs.
    EXPECT_EQ(harness.Start(), EFI_SUCCESS);
    if (withDevice) EXPECT_EQ(gop->Install(), EFI_SUCCESS);
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access() { return harness.Access(); }

  // ExtractConfig with a null request, decoded.
  MainFormState Extract() {
    // The answer is a pool buffer that passes to the caller, so it is decoded into a MainFormState
    // first and then freed. Tests that use this helper get the state by value and have nothing to
    // release.
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    EXPECT_EQ(access()->ExtractConfig(access(), nullptr, &progress, &results), EFI_SUCCESS);
    MainFormState state = harness.Decode(results);
    harness.platform.BootServices()->FreePool(results);
    return state;
  }
};

// Builds the 8 stored bytes, width first and then height, in the host's byte order. On a
// little-endian host, 800 and 600 give 20 03 00 00 58 02 00 00.
Bytes Le32Pair(uint32_t a, uint32_t b) {
  Bytes out(8);
  std::memcpy(out.data(), &a, 4);
  std::memcpy(out.data() + 4, &b, 4);
  return out;
}

// One row drives two reads of the same variable: a direct one, checked against readStatus, present
// and record, and one through the form, checked against text and mode. Mode 0 is also what a
// resolution with no matching mode gives, so the text is what tells "1234x567" from a real match
// on mode 0.
struct VariableCase {
  const char *name;
  bool stored;
  Bytes data;
  EFI_STATUS readStatus;
  bool present;
  PlatformConfigRecord record;  // as read (0xFFFFFFFF: left untouched)
  std::u16string text;
  uint32_t mode;
};

// Eight bytes is the threshold. Six bytes still yield 800 and 600 in the record but count as no
// preference, so the form says "Unset". Twelve bytes are accepted and the last four ignored.
TEST(SettingsVariable, LengthDecidesWhetherAResolutionIsPresent) {
  Bytes twelve = Le32Pair(800, 600);
  twelve.insert(twelve.end(), {0xAA, 0xBB, 0xCC, 0xDD});
  const VariableCase cases[] = {
      {"missing", false, {}, EFI_NOT_FOUND, false, {0xFFFFFFFF, 0xFFFFFFFF}, u"Unset", 0},
      // The two missing bytes read as zero: the height is only what the 2 bytes give.
      {"six bytes", true, {0x20, 0x03, 0x00, 0x00, 0x58, 0x02}, EFI_SUCCESS, false, {800, 0x258}, u"Unset", 0},
      {"eight bytes", true, Le32Pair(1024, 768), EFI_SUCCESS, true, {1024, 768}, u"1024x768", 3},
      {"twelve bytes", true, twelve, EFI_SUCCESS, true, {800, 600}, u"800x600", 1},
      {"no such mode", true, Le32Pair(1234, 567), EFI_SUCCESS, true, {1234, 567}, u"1234x567", 0},
      {"zeros", true, Le32Pair(0, 0), EFI_SUCCESS, true, {0, 0}, u"0x0", 0},
      {"largest values cut at 15",
       true,
       Le32Pair(0xFFFFFFFF, 0xFFFFFFFF),
       EFI_SUCCESS,
       true,
       {0xFFFFFFFF, 0xFFFFFFFF},
       u"4294967295x4294",
       0},
  };
  // Each case gets its own platform and a freshly started driver, so neither a stored variable nor
  // driver state carries over to the next row.
  for (const VariableCase &c : cases) {
    SCOPED_TRACE(c.name);
    StartedSetup setup;
    // Stored only after the driver has started, so the expected values also show that the variable
    // is read when asked for and not just once at start.
    if (c.stored) setup.harness.StoreSettings(c.data);

    // The fill pattern shows whether a failed read left the record alone: in the "missing" case
    // both fields must still be 0xFFFFFFFF afterwards.
    PlatformConfigRecord record{0xFFFFFFFF, 0xFFFFFFFF};
    // 2 is neither TRUE nor FALSE, so a successful read that forgot to set the flag would fail the
    // comparison. The flag is not checked when the read fails.
    BOOLEAN present = 2;
    EXPECT_EQ(ReadSettingsVariable(&record, &present), c.readStatus);
    if (c.readStatus == EFI_SUCCESS) EXPECT_EQ(present, c.present ? TRUE : FALSE);
    EXPECT_EQ(record.PreferredWidth, c.record.PreferredWidth);
    EXPECT_EQ(record.PreferredHeight, c.record.PreferredHeight);

    MainFormState state = setup.Extract();
    EXPECT_EQ(StateText(state), c.text);
    EXPECT_EQ(state.SelectedMode, c.mode);
  }
}

TEST(SettingsVariable, PoolExhaustedWhileReadingIsReported) {
  StartedSetup setup;
  setup.harness.StoreResolution(800, 600);
  // Taken after the variable is stored, so that only blocks allocated by the failing call can
  // change the count.
  const size_t before = setup.harness.platform.TotalOutstandingBlocks();
  // A null request: the variable's buffer is the first allocation.
  setup.harness.platform.FailAllocationAt(1);
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  EXPECT_EQ(setup.access()->ExtractConfig(setup.access(), nullptr, &progress, &results), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(setup.harness.platform.TotalOutstandingBlocks(), before);
}

// The request is run repeatedly with a different allocation failing each time, until a run gets
// through. After each failed run the old preference must be intact, which rules out deleting or
// changing the variable before everything else has succeeded.
TEST(RouteConfig, EveryAllocationFailureLeavesTheVariableAlone) {
  StartedSetup setup;
  setup.harness.StoreResolution(800, 600);
  auto &platform = setup.harness.platform;
  // Offset 0x20 is byte 32, right after the 16 two-byte characters of the text, where the 4-byte
  // mode number lies. Mode 3 is 1024x768, which differs from the stored 800x600, so an early write
  // would show up in the comparison.
  const std::u16string config = setup.harness.ConfigHdr() + u"&OFFSET=0020&WIDTH=0004&VALUE=00000003";
  EFI_STRING progress = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  const uint64_t failures = vesk::test::ForEachAllocationFailure(
      platform, [&] { status = setup.access()->RouteConfig(setup.access(), config.c_str(), &progress); },
      [&](uint64_t n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(EFI_ERROR(status));
        EXPECT_EQ(progress, config.c_str());
        Bytes stored;
        // A fatal assertion inside a lambda leaves only the lambda. The loop over the remaining
        // failures goes on.
        ASSERT_TRUE(setup.harness.StoredSettings(&stored));
        EXPECT_EQ(stored, Le32Pair(800, 600));
      });
  EXPECT_GE(failures, 2u);  // the header to match against, the variable
  // The status left by the last run, the one in which no allocation failed. It proves that the
  // request itself is valid and that the earlier errors came from the failed allocations.
  EXPECT_EQ(status, EFI_SUCCESS);
}

TEST(ExtractConfig, ProgressAndCoverageFollowTheRequest) {
  StartedSetup setup;
  setup.harness.StoreResolution(800, 600);
  auto *access = setup.access();
  ASSERT_NE(access, nullptr);
  const std::u16string header = setup.harness.ConfigHdr();
  ASSERT_NE(header.find(u"GUID="), std::u16string::npos);
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;

  // Progress and Results are both required outputs, even when the request itself is null, which is
  // allowed.
  EXPECT_EQ(access->ExtractConfig(access, nullptr, nullptr, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->ExtractConfig(access, nullptr, &progress, nullptr), EFI_INVALID_PARAMETER);

  // Only the header: the whole 36 bytes come back, Progress ends on the request's NUL.
  ASSERT_EQ(access->ExtractConfig(access, header.c_str(), &progress, &results), EFI_SUCCESS);
  // Adding size() to the start of the string gives the address of its terminating NUL, so this
  // checks the position inside the caller's own buffer and not just the text there.
  EXPECT_EQ(progress, header.c_str() + header.size());
  std::u16string answer = Text(results);
  EXPECT_EQ(answer.rfind(header, 0), 0u) << "the answer carries the header";
  MainFormState state = setup.harness.Decode(results);
  EXPECT_EQ(StateText(state), u"800x600");
  EXPECT_EQ(state.SelectedMode, 1u);
  setup.harness.platform.BootServices()->FreePool(results);

  // A null request: Progress comes back null.
  progress = reinterpret_cast<EFI_STRING>(&progress);
  // Progress holds a meaningless non-null address before this call, so the null seen afterwards
  // must have been written by ExtractConfig.
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(progress, nullptr);
  setup.harness.platform.BootServices()->FreePool(results);

  // The caller's own request: only the field asked for, Progress as the routing left it.
  const std::u16string field = header + u"&OFFSET=0020&WIDTH=0004";
  results = nullptr;
  ASSERT_EQ(access->ExtractConfig(access, field.c_str(), &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(progress, field.c_str() + field.size());
  answer = Text(results);
  // "OFFSET=0&" would mean that the answer also covers the block starting at byte 0. The requested
  // "OFFSET=0020&" does not match the pattern, because another digit follows its first 0.
  EXPECT_EQ(answer.find(u"OFFSET=0&"), std::u16string::npos) << std::string(answer.begin(), answer.end());
  state = setup.harness.Decode(results);
  EXPECT_EQ(state.SelectedMode, 1u);
  // The text was not requested, so the decoded state has it empty even though the variable holds
  // 800x600.
  EXPECT_EQ(StateText(state), u"");
  setup.harness.platform.BootServices()->FreePool(results);
}

TEST(ExtractConfig, RequestForAnotherStorageIsNotOurs) {
  StartedSetup setup;
  auto *access = setup.access();
  std::u16string other = setup.harness.ConfigHdr();
  // NAME=... of "MainFormState" becomes that of "MainFormStatf".
  const size_t name = other.find(u"&NAME=");
  ASSERT_NE(name, std::u16string::npos);
  // Skips the 6 characters of "&NAME=", then 12 letters of four hex digits each, then three digits
  // of the 13th. That turns 0065 ('e') into 0066 ('f'). The rest of the header stays valid, so the
  // name alone must cause the refusal.
  other[name + 6 + 4 * 12 + 3] = u'6';
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  EXPECT_EQ(access->ExtractConfig(access, other.c_str(), &progress, &results), EFI_NOT_FOUND);
  EXPECT_EQ(progress, other.c_str());
  // The header is the whole string here, with no field to store, so NOT_FOUND has to come from
  // matching the header.
  EXPECT_EQ(access->RouteConfig(access, other.c_str(), &progress), EFI_NOT_FOUND);
  EXPECT_EQ(progress, other.c_str());
}

TEST(ExtractConfig, EveryAllocationFailureIsReportedWithoutLeaks) {
  StartedSetup setup;
  setup.harness.StoreResolution(1024, 768);
  const std::u16string header = setup.harness.ConfigHdr();
  auto &platform = setup.harness.platform;
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  const uint64_t failures = vesk::test::ForEachAllocationFailure(
      platform,
      [&] {
        // Cleared before every run, so a pointer from an earlier run can never pass for this run's
        // answer.
        results = nullptr;
        status = setup.access()->ExtractConfig(setup.access(), header.c_str(), &progress, &results);
      },
      [&](uint64_t n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(EFI_ERROR(status));
        EXPECT_EQ(progress, header.c_str()) << "a failure points at the request";
      });
  EXPECT_GE(failures, 3u);  // the variable, the header, the request, the answer
  ASSERT_EQ(status, EFI_SUCCESS);
  // Only the last run succeeded, so its answer is the only one the caller owns and has to free.
  platform.BootServices()->FreePool(results);
}

TEST(RouteConfig, ChosenModeIsStoredAsItsResolution) {
  StartedSetup setup;
  auto *access = setup.access();
  // Mode 2 is the second of the two 800x600 modes, chosen so that the read at the end can show
  // that the mode number itself is not kept.
  const std::u16string config = setup.harness.ConfigHdr() + u"&OFFSET=0020&WIDTH=0004&VALUE=00000002";
  EFI_STRING progress = nullptr;
  ASSERT_EQ(access->RouteConfig(access, config.c_str(), &progress), EFI_SUCCESS);
  EXPECT_EQ(progress, config.c_str() + config.size());
  Bytes stored;
  UINT32 attributes = 0;
  ASSERT_TRUE(setup.harness.StoredSettings(&stored, &attributes));
  // 0x0320 is 800 and 0x0258 is 600: the resolution is stored as two 32-bit little-endian numbers,
  // not as the mode number 2 that was submitted.
  EXPECT_EQ(stored, (Bytes{0x20, 0x03, 0x00, 0x00, 0x58, 0x02, 0x00, 0x00}));
  // 7 is 1 + 2 + 4: non-volatile, boot service access and runtime access.
  EXPECT_EQ(attributes, 7u);

  // The next read shows what is stored; 800 by 600 is first offered as mode 1.
  MainFormState state = setup.Extract();
  EXPECT_EQ(StateText(state), u"800x600");
  // The mode is looked up again from the stored size and the first match wins, so a choice of 2
  // reads back as 1.
  EXPECT_EQ(state.SelectedMode, 1u);
}

TEST(RouteConfig, ResponseLandsOnTheStoredState) {
  StartedSetup setup;
  // Ten bytes: 0x0400 is 1024, 0x0300 is 768, and two extra bytes follow. The extra bytes are
  // there so that the rewrite as exactly 8 bytes can be seen.
  setup.harness.StoreSettings({0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01, 0x02});
  // Only the text: the mode built from the variable (1024x768, mode 3) is written back as
  // 8 bytes, even though nothing changed.
  const std::u16string config =
      setup.harness.ConfigHdr() + u"&OFFSET=0000&WIDTH=0004&VALUE=00780031";  // "1x" of a text
  EFI_STRING progress = nullptr;
  ASSERT_EQ(setup.access()->RouteConfig(setup.access(), config.c_str(), &progress), EFI_SUCCESS);
  Bytes stored;
  ASSERT_TRUE(setup.harness.StoredSettings(&stored));
  // The submitted text does not reach the variable. Only the mode number in the merged state
  // decides what is stored, here mode 3, so the size survives and the two extra bytes are gone.
  EXPECT_EQ(stored, Le32Pair(1024, 768));
}

TEST(RouteConfig, RefusalsLeaveTheVariableAlone) {
  StartedSetup setup;
  setup.harness.StoreResolution(640, 480);
  auto *access = setup.access();
  const std::u16string header = setup.harness.ConfigHdr();
  EFI_STRING progress = nullptr;

  EXPECT_EQ(access->RouteConfig(access, header.c_str(), nullptr), EFI_INVALID_PARAMETER);
  // An address used purely as a marker and never followed. With a null configuration there is no
  // string to point into, so Progress must keep this value.
  EFI_STRING untouched = reinterpret_cast<EFI_STRING>(&progress);
  progress = untouched;
  EXPECT_EQ(access->RouteConfig(access, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, untouched);

  // Mode 6 is past the six offered modes.
  const std::u16string pastEnd = header + u"&OFFSET=0020&WIDTH=0004&VALUE=00000006";
  EXPECT_EQ(access->RouteConfig(access, pastEnd.c_str(), &progress), EFI_INVALID_PARAMETER);
  // A refused value sends Progress back to the start of the string, not to the field that was
  // wrong.
  EXPECT_EQ(progress, pastEnd.c_str());

  // A field beyond the 36 bytes: the routing protocol's refusal comes back.
  const std::u16string outside = header + u"&OFFSET=0024&WIDTH=0004&VALUE=00000001";
  EXPECT_TRUE(EFI_ERROR(access->RouteConfig(access, outside.c_str(), &progress)));

  // A write-protected variable: SetVariable's status, Progress at the start.
  setup.harness.platform.MarkVariableReadOnly(u"PlatformConfig", SETTINGS_FORMSET_GUID);
  // Mode 3 passes every check, so the write to the protected variable is the one step left that
  // can fail.
  const std::u16string valid = header + u"&OFFSET=0020&WIDTH=0004&VALUE=00000003";
  EXPECT_EQ(access->RouteConfig(access, valid.c_str(), &progress), EFI_WRITE_PROTECTED);
  EXPECT_EQ(progress, valid.c_str());

  Bytes stored;
  ASSERT_TRUE(setup.harness.StoredSettings(&stored));
  // One check after all the refusals: 640x480 was stored at the beginning, and none of the calls
  // above may have replaced it.
  EXPECT_EQ(stored, Le32Pair(640, 480));
}

TEST(RouteConfig, WithoutAGraphicsDeviceNoModeCanBeChosen) {
  StartedSetup setup(/*withDevice=*/false);
  // Mode 0 is the lowest number there is. With no modes listed even that is out of range, although
  // the form itself reports 0 as its selected mode.
  const std::u16string config = setup.harness.ConfigHdr() + u"&OFFSET=0020&WIDTH=0004&VALUE=00000000";
  EFI_STRING progress = nullptr;
  EXPECT_EQ(setup.access()->RouteConfig(setup.access(), config.c_str(), &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, config.c_str());
  Bytes stored;
  EXPECT_FALSE(setup.harness.StoredSettings(&stored));
  // The form still reads: "Unset", mode 0.
  MainFormState state = setup.Extract();
  EXPECT_EQ(StateText(state), u"Unset");
  EXPECT_EQ(state.SelectedMode, 0u);
}

TEST(Callback, CommitAndDiscardAskTheBrowserToLeave) {
  StartedSetup setup;
  auto *access = setup.access();
  struct Case {
    EFI_BROWSER_ACTION action;
    EFI_QUESTION_ID question;
    EFI_STATUS status;
    EFI_BROWSER_ACTION_REQUEST request;
  };
  // A value put in place before each call. If it is still there afterwards, the callback did not
  // write a request.
  constexpr EFI_BROWSER_ACTION_REQUEST kUntouched = 0x5A5A;
  const Case cases[] = {
      {EFI_BROWSER_ACTION_CHANGED, CommitQuestion, EFI_SUCCESS, EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT},
      {EFI_BROWSER_ACTION_CHANGED, DiscardQuestion, EFI_SUCCESS, EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT},
      {EFI_BROWSER_ACTION_CHANGED, ResolutionQuestion, EFI_SUCCESS, kUntouched},
      {EFI_BROWSER_ACTION_CHANGED, PreferenceQuestion, EFI_SUCCESS, kUntouched},
      {EFI_BROWSER_ACTION_CHANGING, CommitQuestion, EFI_UNSUPPORTED, kUntouched},
      {EFI_BROWSER_ACTION_RETRIEVE, DiscardQuestion, EFI_UNSUPPORTED, kUntouched},
      {EFI_BROWSER_ACTION_FORM_OPEN, CommitQuestion, EFI_UNSUPPORTED, kUntouched},
      {EFI_BROWSER_ACTION_DEFAULT_STANDARD, ResolutionQuestion, EFI_UNSUPPORTED, kUntouched},
  };
  // The action is decisive before the question is: CommitQuestion asks to leave on CHANGED but is
  // unsupported on CHANGING and FORM_OPEN. On CHANGED, the other two questions succeed without
  // asking for anything.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "action " << c.action << " question " << c.question);
    EFI_BROWSER_ACTION_REQUEST request = kUntouched;
    EFI_IFR_TYPE_VALUE value{};
    EXPECT_EQ(access->Callback(access, c.action, c.question, EFI_IFR_TYPE_ACTION, &value, &request), c.status);
    EXPECT_EQ(request, c.request);
  }
  // A browser that passes no request pointer gets a refusal, not a write through null.
  EFI_IFR_TYPE_VALUE value{};
  EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, CommitQuestion, EFI_IFR_TYPE_ACTION, &value, nullptr),
            EFI_INVALID_PARAMETER);
  // The null pointer matters only where there is a request to write. A changed resolution has
  // none, so the same null is accepted here.
  EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, ResolutionQuestion, EFI_IFR_TYPE_NUM_SIZE_32, &value,
                             nullptr),
            EFI_SUCCESS);
  // Nothing was committed by the callbacks themselves.
  Bytes stored;
  // The callback only asks the browser to submit. Storing happens in RouteConfig, so no variable
  // may exist yet.
  EXPECT_FALSE(setup.harness.StoredSettings(&stored));
}

}  // namespace
