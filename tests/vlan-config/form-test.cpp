// The VLAN form at work: its storage as the browser reads and writes it, and the callbacks
// that add, list and remove VLANs through the interface's VLAN service.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/config-strings.h"
#include "vlan-fixture.h"

namespace vesk::test {
namespace {

using vesk::host::NetworkInterface;
using vesk::host::VlanCall;

// Every test starts from a loaded driver, one interface and a started controller. Tests reach the
// driver the way the browser does, through ExtractConfig, RouteConfig and the callback, then
// compare the service's call log, the listed prompts and the browser's storage.
class FormTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(harness.Load(), EFI_SUCCESS);
    nic = harness.AddInterface();
    ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
    context = harness.Context(nic->Controller());
    // Ends the setup here when the start left no context, since the next line takes an address
    // inside it.
    ASSERT_NE(context, nullptr);
    access = &context->FormAccess;
    // Empties the log after the start, so a test can compare the whole call list with what its own
    // action caused.
    nic->ClearCalls();
  }

  // The routing header of the form's storage, made from the form set GUID, the storage name and
  // the child handle. A request or configuration string has to begin with it to be taken as this
  // storage's.
  std::u16string Header() { return TakeText(BuildConfigHdr(&VLAN_FORMSET_GUID, VLAN_STORAGE_NAME, context->Child)); }

  // The texts of the VLAN list as the package list now holds them, in list order. Position i here
  // is the entry that RemoveSelected[i] marks.
  std::vector<std::u16string> Prompts() {
    std::vector<std::u16string> prompts;
    for (const ListedEntry &entry : harness.Listed(context->PackageListHandle)) prompts.push_back(entry.prompt);
    return prompts;
  }

  // Sends the CHANGED action, on which the add and remove questions do their work. The list entry
  // rebuilds on CHANGING instead, so tests call the harness directly for that one.
  EFI_STATUS Changed(EFI_QUESTION_ID question, EFI_BROWSER_ACTION_REQUEST *request) {
    return harness.Callback(context, EFI_BROWSER_ACTION_CHANGED, question, request);
  }

  VlanHarness harness;
  std::unique_ptr<NetworkInterface> nic;
  // Borrowed from the driver: both pointers lead into the started controller's context and hold
  // only until that controller is stopped.
  VlanControllerContext *context = nullptr;
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = nullptr;
};

// ---- Storage -------------------------------------------------------------------------

TEST_F(FormTest, ExtractConfigWithoutARequestReportsTheWholeBlockAsZeros) {
  // Starts as a non-null value, so the null expected below can only have been written by the
  // driver.
  EFI_STRING progress = reinterpret_cast<EFI_STRING>(1);
  EFI_STRING results = nullptr;
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(progress, nullptr);
  // WIDTH is hexadecimal: 0x68 is 104 bytes, and at two digits a byte that makes the 208 zeros.
  EXPECT_EQ(TakeText(results), Header() + u"&OFFSET=0&WIDTH=0000000000000068&VALUE=" + std::u16string(208, u'0'));
}

TEST_F(FormTest, ExtractConfigProgressAndStatusRules) {
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  // Both output pointers are required; leaving out either one is refused, even though the request
  // itself may be null.
  EXPECT_EQ(access->ExtractConfig(access, nullptr, nullptr, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->ExtractConfig(access, nullptr, &progress, nullptr), EFI_INVALID_PARAMETER);

  // Another storage: not ours, progress at its start.
  const std::u16string other = TakeText(BuildConfigHdr(&VLAN_FORMSET_GUID, u"Other", context->Child));
  EXPECT_EQ(access->ExtractConfig(access, other.c_str(), &progress, &results), EFI_NOT_FOUND);
  // Compares addresses, not texts: progress has to point into the caller's own string.
  EXPECT_EQ(progress, other.c_str());

  // The header alone asks for everything; progress ends at the request's end.
  const std::u16string header = Header();
  ASSERT_EQ(access->ExtractConfig(access, header.c_str(), &progress, &results), EFI_SUCCESS);
  // The end is the address of the terminating null, one past the last character.
  EXPECT_EQ(progress, header.c_str() + header.size());
  EXPECT_EQ(TakeText(results), header + u"&OFFSET=0&WIDTH=0000000000000068&VALUE=" + std::u16string(208, u'0'));

  // Fields asked for, as the browser asks for its questions' ones: zeros whatever the
  // browser holds, and progress where the routing protocol left it (the end).
  VlanNvData pending{};
  // Values other than zero, so that an answer taken from the browser's pending edits would show up
  // in the results.
  pending.NewVlanId = 100;
  pending.NewPriority = 5;
  harness.SetStorage(pending);
  const std::u16string fields = header + u"&OFFSET=0&WIDTH=2&OFFSET=2&WIDTH=1";
  ASSERT_EQ(access->ExtractConfig(access, fields.c_str(), &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(progress, fields.c_str() + fields.size());
  // Each requested field comes back with its own value appended: two bytes give four digits, one
  // byte gives two.
  EXPECT_EQ(TakeText(results), header + u"&OFFSET=0&WIDTH=2&VALUE=0000&OFFSET=2&WIDTH=1&VALUE=00");
}

TEST_F(FormTest, RouteConfigAcceptsItsStorageAndKeepsNothing) {
  EFI_STRING progress = nullptr;
  EXPECT_EQ(access->RouteConfig(access, nullptr, &progress), EFI_INVALID_PARAMETER);
  // 0x0064 is VLAN id 100, a valid value for the two-byte field at offset 0, so only the null
  // progress pointer is wrong in the next call.
  const std::u16string config = Header() + u"&OFFSET=0&WIDTH=2&VALUE=0064";
  EXPECT_EQ(access->RouteConfig(access, config.c_str(), nullptr), EFI_INVALID_PARAMETER);

  // The storage name is right and only the GUID differs, so the name alone must not be enough for
  // a match. The ExtractConfig test covers the opposite case.
  const std::u16string other =
      TakeText(BuildConfigHdr(&VLAN_CONTEXT_GUID, VLAN_STORAGE_NAME, context->Child)) + u"&OFFSET=0&WIDTH=2&VALUE=0064";
  EXPECT_EQ(access->RouteConfig(access, other.c_str(), &progress), EFI_NOT_FOUND);
  EXPECT_EQ(progress, other.c_str());

  ASSERT_EQ(access->RouteConfig(access, config.c_str(), &progress), EFI_SUCCESS);
  EXPECT_EQ(progress, config.c_str() + config.size());
  // Routing a new id adds no VLAN; that takes the callback of the Add question.
  EXPECT_TRUE(nic->Calls().empty());
  EFI_STRING results = nullptr;
  // Reads the block back after the accepted write: had the driver stored the 0x0064, the first
  // four digits would not be zeros.
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(TakeText(results), Header() + u"&OFFSET=0&WIDTH=0000000000000068&VALUE=" + std::u16string(208, u'0'));
}

// ---- Callbacks -----------------------------------------------------------------------

TEST_F(FormTest, AddSetsTheVlanListsItConnectsItsDeviceAndClearsTheFields) {
  // Set up before the add, so that the connects made during it are seen.
  vesk::test::ConnectWitness witness(harness.platform);
  VlanNvData pending{};
  pending.NewVlanId = 5;
  pending.NewPriority = 3;
  // A mark set along with the input fields, there to show below that the add writes it back
  // unchanged.
  pending.RemoveSelected[0] = 1;
  harness.SetStorage(pending);

  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(Changed(QID_ADD_VLAN, &request), EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_FORM_APPLY);
  // Find has to follow Set: the list is rebuilt from what the service reports, and an earlier Find
  // would miss the new VLAN.
  EXPECT_EQ(nic->Calls(), (std::vector<std::string>{"Set 5 3", "Find"}));
  ASSERT_EQ(nic->Vlans().size(), 1u);
  EXPECT_EQ(Prompts(), std::vector<std::u16string>{u"  VLAN ID:   5, Priority:3"});
  ASSERT_NE(nic->VlanDevice(5), nullptr);
  EXPECT_TRUE(witness.Offered(nic->VlanDevice(5)));
  // With a device for the new VLAN at hand, the connect goes to that device and not to the
  // controller it sits on.
  EXPECT_FALSE(witness.Offered(nic->Controller()));
  // The id and priority are consumed; the marks are not the add's business.
  const VlanNvData after = harness.Storage();
  EXPECT_EQ(after.NewVlanId, 0);
  EXPECT_EQ(after.NewPriority, 0);
  EXPECT_EQ(after.RemoveSelected[0], 1);

  // The same id again updates the priority in place.
  pending.NewVlanId = 5;
  pending.NewPriority = 7;
  harness.SetStorage(pending);
  ASSERT_EQ(Changed(QID_ADD_VLAN, &request), EFI_SUCCESS);
  // Still one entry: setting an id that exists replaces its priority and adds no second line.
  EXPECT_EQ(Prompts(), std::vector<std::u16string>{u"  VLAN ID:   5, Priority:7"});
}

// A VLAN service that takes every VLAN and brings up no device for it.
EFI_STATUS EFIAPI SetWithoutADevice(EFI_VLAN_CONFIG_PROTOCOL *, UINT16, UINT8) { return EFI_SUCCESS; }

TEST_F(FormTest, AddThatBringsUpNoDeviceConnectsTheController) {
  vesk::test::ConnectWitness witness(harness.platform);
  // Set now reports success without creating anything, so the driver finds no device for VLAN 12
  // and has to fall back to connecting the controller.
  nic->VlanConfig()->Set = SetWithoutADevice;
  VlanNvData pending{};
  pending.NewVlanId = 12;
  harness.SetStorage(pending);
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(Changed(QID_ADD_VLAN, &request), EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_FORM_APPLY);
  EXPECT_TRUE(witness.Offered(nic->Controller()));
  // The id counts as used once Set has succeeded, whether or not a device came up.
  EXPECT_EQ(harness.Storage().NewVlanId, 0);
}

// An add the service refuses, and one without the browser's values, change nothing: no
// list rebuild and no connect; the fields are still consumed and the form applied.
TEST_F(FormTest, AnAddThatChangesNothingRebuildsAndConnectsNothing) {
  // Goes straight to the service, past the form, so the driver's list knows nothing of VLAN 10
  // until the next callback rebuilds it.
  ASSERT_EQ(nic->VlanConfig()->Set(nic->VlanConfig(), 10, 1), EFI_SUCCESS);
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(harness.Callback(context, EFI_BROWSER_ACTION_CHANGING, QID_ENTER_LIST, &request), EFI_SUCCESS);
  // Taken after the list was built once, so any later difference is a rebuild made by the add.
  const uint64_t listChanges = harness.hii->Database().ChangeCount(context->PackageListHandle);
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused by the service" : "no values from the browser");
    vesk::test::ConnectWitness witness(harness.platform);
    nic->ClearCalls();
    VlanNvData pending{};
    pending.NewVlanId = 12;
    harness.SetStorage(pending);
    if (refused) nic->FailVlanCall(VlanCall::kSet, EFI_OUT_OF_RESOURCES);
    // In the refused round the forms are open, so the driver reads id 12 and gets as far as Set.
    // In the other round it gets no values and must not call the service at all.
    harness.browser.SetFormsOpen(refused);
    request = EFI_BROWSER_ACTION_REQUEST_NONE;
    ASSERT_EQ(Changed(QID_ADD_VLAN, &request), EFI_SUCCESS);
    EXPECT_EQ(nic->Calls(), refused ? std::vector<std::string>{"Set 12 0"} : std::vector<std::string>{});
    EXPECT_TRUE(witness.offered.empty());
    // An unchanged count is stronger than unchanged prompts: rewriting the list with the same
    // texts would also be caught.
    EXPECT_EQ(harness.hii->Database().ChangeCount(context->PackageListHandle), listChanges);
    EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_FORM_APPLY);
    harness.browser.SetFormsOpen(true);
    // The id is cleared when it was read and then refused. Without values from the browser the
    // driver has nothing to write back, so 12 stays.
    EXPECT_EQ(harness.Storage().NewVlanId, refused ? 0 : 12);
  }
  EXPECT_EQ(Prompts(), std::vector<std::u16string>{u"  VLAN ID:  10, Priority:1"});
  EXPECT_EQ(nic->Vlans().size(), 1u);
}

// The list shows what the service reports: a failed Find lists nothing (and so nothing
// can be marked), a failed Remove leaves its VLAN listed.
TEST_F(FormTest, TheListFollowsTheServiceWhenItsCallsFail) {
  for (auto [id, priority] : {std::pair{10, 1}, std::pair{20, 2}}) {
    ASSERT_EQ(nic->VlanConfig()->Set(nic->VlanConfig(), id, priority), EFI_SUCCESS);
  }
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(harness.Callback(context, EFI_BROWSER_ACTION_CHANGING, QID_ENTER_LIST, &request), EFI_SUCCESS);
  ASSERT_EQ(Prompts().size(), 2u);

  // The entry at position 0 is VLAN 10; its removal now fails in the service, while the reading of
  // the list still works.
  nic->FailVlanCall(VlanCall::kRemove, EFI_DEVICE_ERROR);
  VlanNvData marks{};
  marks.RemoveSelected[0] = 1;
  harness.SetStorage(marks);
  ASSERT_EQ(Changed(QID_REMOVE_VLANS, &request), EFI_SUCCESS);
  EXPECT_EQ(Prompts(), (std::vector<std::u16string>{u"  VLAN ID:  10, Priority:1", u"  VLAN ID:  20, Priority:2"}));
  // The mark is used up although its VLAN is still there, so a second press of Remove does not try
  // it again by itself.
  EXPECT_EQ(harness.Storage().RemoveSelected[0], 0);

  nic->FailVlanCall(VlanCall::kFind, EFI_DEVICE_ERROR);
  ASSERT_EQ(harness.Callback(context, EFI_BROWSER_ACTION_CHANGING, QID_ENTER_LIST, &request), EFI_SUCCESS);
  EXPECT_TRUE(Prompts().empty());
  // The count has to fall to zero with the list. It limits which marks the removal heeds, and a
  // stale 2 would let marks reach VLANs the user no longer sees.
  EXPECT_EQ(context->ListedCount, 0u);
  nic->ClearCalls();
  // Both VLANs still exist in the service, so only the empty list keeps these marks from removing
  // them.
  marks.RemoveSelected[0] = marks.RemoveSelected[1] = 1;
  harness.SetStorage(marks);
  ASSERT_EQ(Changed(QID_REMOVE_VLANS, &request), EFI_SUCCESS);
  EXPECT_EQ(nic->Calls(), std::vector<std::string>{"Find"}) << "marks of an unlisted entry remove nothing";
  EXPECT_EQ(nic->Vlans().size(), 2u);
}

// A browser whose edit buffer covers only the two input fields: the add works from what
// it reported, the marks it never reported read as unmarked.
TEST_F(FormTest, ABrowserReportingOnlySomeFields) {
  ASSERT_EQ(nic->VlanConfig()->Set(nic->VlanConfig(), 10, 1), EFI_SUCCESS);
  nic->ClearCalls();
  // Three bytes in storage order: the id 5 as a little-endian pair, then the priority 3. The
  // buffer ends before the first mark.
  harness.browser.SetStorage(VLAN_FORMSET_GUID, VLAN_STORAGE_NAME, {5, 0, 3});
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(Changed(QID_ADD_VLAN, &request), EFI_SUCCESS);
  EXPECT_EQ(nic->Calls(), (std::vector<std::string>{"Set 5 3", "Find"}));
  // VLAN 5 comes after VLAN 10 because the list keeps the order in which the service reports them;
  // it is not sorted by id.
  EXPECT_EQ(Prompts(), (std::vector<std::u16string>{u"  VLAN ID:  10, Priority:1", u"  VLAN ID:   5, Priority:3"}));
  nic->ClearCalls();
  ASSERT_EQ(Changed(QID_REMOVE_VLANS, &request), EFI_SUCCESS);
  // Only the Find of the rebuild: the marks missing from the buffer count as zero, so neither VLAN
  // is removed.
  EXPECT_EQ(nic->Calls(), std::vector<std::string>{"Find"});
  EXPECT_EQ(nic->Vlans().size(), 2u);
}

// 100 VLANs listed and the list rebuilt a thousand times: each rebuild rewrites the same
// hundred prompt strings, so the package list stays the size of one list.
TEST_F(FormTest, RebuildingTheListReusesItsPromptStrings) {
  for (uint16_t id = 1; id <= MAX_LISTED_VLANS; ++id) {
    ASSERT_EQ(nic->VlanConfig()->Set(nic->VlanConfig(), id, id % 8), EFI_SUCCESS);
  }
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(harness.Callback(context, EFI_BROWSER_ACTION_CHANGING, QID_ENTER_LIST, &request), EFI_SUCCESS);
  const auto first = harness.Listed(context->PackageListHandle);
  ASSERT_EQ(first.size(), MAX_LISTED_VLANS);
  // The size of the package list with one full set of prompts, the measure for the growth check
  // below.
  const size_t firstSize = harness.hii->Database().ExportList(context->PackageListHandle).size();
  // 999 rebuilds, which with the first one above make the thousand.
  for (int refresh = 1; refresh < 1000; ++refresh) RefreshVlanList(context);
  // Priorities change: the same positions show the new texts.
  for (uint16_t id = 1; id <= MAX_LISTED_VLANS; ++id) {
    // Each priority moves on by one and wraps from 7 to 0, so it stays one digit and every prompt
    // keeps its length.
    ASSERT_EQ(nic->VlanConfig()->Set(nic->VlanConfig(), id, (id + 1) % 8), EFI_SUCCESS);
  }
  RefreshVlanList(context);
  const size_t size = harness.hii->Database().ExportList(context->PackageListHandle).size();
  // A prompt of 26 characters and its terminator takes 54 bytes as 16-bit text, so a hundred need
  // 5,400. Fresh strings on every rebuild would come to about 5.4 million bytes.
  EXPECT_LT(size, 12u * 1024);
  // Exact equality works only because the new texts are as long as the old ones.
  EXPECT_EQ(size, firstSize);
  const auto last = harness.Listed(context->PackageListHandle);
  ASSERT_EQ(last.size(), MAX_LISTED_VLANS);
  // The string ids must match position by position: a rebuild changes the text behind an id and
  // does not hand out a new one.
  for (size_t i = 0; i < last.size(); ++i) EXPECT_EQ(last[i].promptId, first[i].promptId) << i;
  // The last entry is id 100, whose new priority is 101 % 8 = 5; it was 100 % 8 = 4 before.
  EXPECT_EQ(last[99].prompt, u"  VLAN ID: 100, Priority:5");

  // Fewer VLANs, then more again: each position keeps its string.
  for (uint16_t id = 51; id <= 100; ++id) ASSERT_EQ(nic->VlanConfig()->Remove(nic->VlanConfig(), id), EFI_SUCCESS);
  RefreshVlanList(context);
  ASSERT_EQ(harness.Listed(context->PackageListHandle).size(), 50u);
  // Fifty new ids, 200 to 249, fill the list up to a hundred again behind the fifty that stayed.
  for (uint16_t id = 200; id < 250; ++id) ASSERT_EQ(nic->VlanConfig()->Set(nic->VlanConfig(), id, 0), EFI_SUCCESS);
  RefreshVlanList(context);
  const auto again = harness.Listed(context->PackageListHandle);
  ASSERT_EQ(again.size(), MAX_LISTED_VLANS);
  // Positions 50 to 99 were out of use after the shrink and still get back the strings they had,
  // so shrinking must not forget them.
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].promptId, first[i].promptId) << i;
  EXPECT_EQ(again[50].prompt, u"  VLAN ID: 200, Priority:0");
  EXPECT_LT(harness.hii->Database().ExportList(context->PackageListHandle).size(), 12u * 1024);
}

TEST_F(FormTest, RemoveTakesOnlyTheMarkedEntries) {
  for (auto [id, priority] : {std::pair{10, 1}, std::pair{20, 2}, std::pair{30, 3}}) {
    ASSERT_EQ(nic->VlanConfig()->Set(nic->VlanConfig(), id, priority), EFI_SUCCESS);
  }
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(harness.Callback(context, EFI_BROWSER_ACTION_CHANGING, QID_ENTER_LIST, &request), EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_NONE);
  ASSERT_EQ(Prompts(), (std::vector<std::u16string>{u"  VLAN ID:  10, Priority:1", u"  VLAN ID:  20, Priority:2",
                                                    u"  VLAN ID:  30, Priority:3"}));
  // Each entry is a check box on its own storage byte.
  const auto listed = harness.Listed(context->PackageListHandle);
  // Question id and storage byte both follow from the position: entry 2 has the third question id
  // and byte 5, as the marks start after the two-byte id and the one-byte priority.
  EXPECT_EQ(listed[2].questionId, FIRST_REMOVE_QID + 2);
  EXPECT_EQ(listed[2].varOffset, 3 + 2);

  vesk::test::ConnectWitness witness(harness.platform);
  VlanNvData marks{};
  // Marks go by position, not by VLAN id: index 1 is the second entry, VLAN 20.
  marks.RemoveSelected[1] = 1;
  harness.SetStorage(marks);
  nic->ClearCalls();
  ASSERT_EQ(Changed(QID_REMOVE_VLANS, &request), EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_FORM_APPLY);
  EXPECT_EQ(nic->Calls(), (std::vector<std::string>{"Remove 20", "Find"}));
  // The list closes up, so VLAN 30 moves from position 2 to position 1.
  EXPECT_EQ(Prompts(), (std::vector<std::u16string>{u"  VLAN ID:  10, Priority:1", u"  VLAN ID:  30, Priority:3"}));
  // The used mark has to be cleared: position 1 now belongs to VLAN 30, and a mark left there
  // would remove it on the next press.
  EXPECT_EQ(harness.Storage().RemoveSelected[1], 0);
  EXPECT_FALSE(witness.Offered(nic->Controller()));  // VLANs remain

  // Nothing marked: nothing removed, still rebuilt and applied.
  nic->ClearCalls();
  request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(Changed(QID_REMOVE_VLANS, &request), EFI_SUCCESS);
  EXPECT_EQ(nic->Calls(), std::vector<std::string>{"Find"});
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_FORM_APPLY);

  // Removing the rest empties the list, and the controller is connected again.
  marks.RemoveSelected[0] = marks.RemoveSelected[1] = 1;
  harness.SetStorage(marks);
  ASSERT_EQ(Changed(QID_REMOVE_VLANS, &request), EFI_SUCCESS);
  EXPECT_TRUE(nic->Vlans().empty());
  EXPECT_TRUE(Prompts().empty());
  // With the last VLAN gone there is no VLAN device to carry on with, so the controller itself is
  // offered for connection.
  EXPECT_TRUE(witness.Offered(nic->Controller()));
  const VlanNvData after = harness.Storage();
  for (uint8_t mark : after.RemoveSelected) EXPECT_EQ(mark, 0);
}

TEST_F(FormTest, OneHundredFiftyVlansShowTheFirstHundredAndOnlyThoseCanBeRemoved) {
  // Ids run down from 3999 to 3850, so a list sorted by id would show other entries than one in
  // the service's order.
  for (uint16_t id = 1; id <= 150; ++id) ASSERT_EQ(nic->VlanConfig()->Set(nic->VlanConfig(), 4000 - id, id % 8), 0u);
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(harness.Callback(context, EFI_BROWSER_ACTION_CHANGING, QID_ENTER_LIST, &request), EFI_SUCCESS);
  const std::vector<std::u16string> prompts = Prompts();
  ASSERT_EQ(prompts.size(), MAX_LISTED_VLANS);
  EXPECT_EQ(prompts.front(), u"  VLAN ID:3999, Priority:1");
  // The hundredth VLAN set: 4000 - 100 = 3900, with priority 100 % 8 = 4.
  EXPECT_EQ(prompts.back(), u"  VLAN ID:3900, Priority:4");
  EXPECT_EQ(context->ListedCount, MAX_LISTED_VLANS);

  // Every mark set: the hundred listed go, the fifty after them stay.
  VlanNvData marks{};
  for (uint8_t &mark : marks.RemoveSelected) mark = 1;
  // Set as well to show that only the marks count: taken for a further mark, it could cost one
  // more VLAN than the hundred.
  marks.Reserved = 1;
  harness.SetStorage(marks);
  ASSERT_EQ(Changed(QID_REMOVE_VLANS, &request), EFI_SUCCESS);
  const auto left = nic->Vlans();
  ASSERT_EQ(left.size(), 50u);
  // The 101st VLAN set, 4000 - 101 = 3899, is now the first one left.
  EXPECT_EQ(left.front().VlanId, 3899);
  // The rebuild after the removal brings up the fifty that did not fit before, so they can be
  // marked next time.
  EXPECT_EQ(Prompts().size(), 50u);
}

TEST_F(FormTest, OtherActionsTouchNeitherTheServiceNorTheBrowser) {
  VlanNvData pending{};
  pending.NewVlanId = 9;
  harness.SetStorage(pending);
  const size_t browserCalls = harness.browser.Calls().size();
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  for (EFI_BROWSER_ACTION action :
       {EFI_BROWSER_ACTION_RETRIEVE, EFI_BROWSER_ACTION_SUBMITTED, EFI_BROWSER_ACTION_DEFAULT_STANDARD}) {
    // Uses the Add question on purpose: with a pending id of 9, an action mistaken for CHANGED
    // would add a VLAN.
    EXPECT_EQ(harness.Callback(context, action, QID_ADD_VLAN, &request), EFI_UNSUPPORTED);
  }
  for (EFI_BROWSER_ACTION action : {EFI_BROWSER_ACTION_FORM_OPEN, EFI_BROWSER_ACTION_FORM_CLOSE}) {
    EXPECT_EQ(harness.Callback(context, action, QID_ENTER_LIST, &request), EFI_SUCCESS);
  }
  // None of the actions so far may even ask the browser for its values. The check has to come
  // before the CHANGED calls below, which do exchange the storage.
  EXPECT_EQ(harness.browser.Calls().size(), browserCalls);
  // Questions without a callback role, and a change of the list entry: the storage goes
  // back as it came.
  EXPECT_EQ(Changed(QID_NEW_VLAN_ID, &request), EFI_SUCCESS);
  EXPECT_EQ(harness.Callback(context, EFI_BROWSER_ACTION_CHANGED, QID_ENTER_LIST, &request), EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_NONE);
  // Also shows that CHANGED on the list entry does not rebuild the list, as that would have logged
  // a Find.
  EXPECT_TRUE(nic->Calls().empty());
  EXPECT_EQ(harness.Storage().NewVlanId, 9);
}

TEST_F(FormTest, AFailedScratchBlockIsReportedAndTouchesNothing) {
  VlanNvData pending{};
  pending.NewVlanId = 5;
  harness.SetStorage(pending);
  const size_t browserCalls = harness.browser.Calls().size();
  // Makes the next allocation fail, which is the first one inside the callback. Zero switches the
  // failure off again.
  harness.platform.FailAllocationAt(1);
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(Changed(QID_ADD_VLAN, &request), EFI_OUT_OF_RESOURCES);
  harness.platform.FailAllocationAt(0);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_NONE);
  EXPECT_TRUE(nic->Calls().empty());
  // The block is allocated before the browser is asked for anything, so a failure there leaves the
  // browser uncalled and the pending id in place.
  EXPECT_EQ(harness.browser.Calls().size(), browserCalls);
  EXPECT_EQ(harness.Storage().NewVlanId, 5);
}

TEST_F(FormTest, EachAllocationFailingInTurnLeaksNothing) {
  ASSERT_EQ(nic->VlanConfig()->Set(nic->VlanConfig(), 10, 1), EFI_SUCCESS);
  // Built ahead of the operations, so that no allocation made for it is counted or failed.
  const std::u16string whole = Header() + u"&OFFSET=0&WIDTH=0000000000000068&VALUE=" + std::u16string(208, u'0');
  // Each operation once without a failure to count its allocations, then with each failing.
  const std::function<void(bool)> operations[] = {
      [&](bool checked) {
        EFI_STRING progress = nullptr;
        EFI_STRING results = nullptr;
        const EFI_STATUS status = access->ExtractConfig(access, nullptr, &progress, &results);
        if (status == EFI_SUCCESS) {
          EXPECT_EQ(TakeText(results), whole);
        } else if (checked) {
          EXPECT_TRUE(EFI_ERROR(status));
        }
      },
      [&](bool) {
        // The same id every time: the first run adds VLAN 20 and later ones only set it again, so
        // however many rounds there are, the service ends with VLANs 10 and 20.
        VlanNvData pending{};
        pending.NewVlanId = 20;
        harness.SetStorage(pending);
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        // The status is left open, since some allocations may fail without failing the add. What
        // counts is the block balance checked by the loop below.
        Changed(QID_ADD_VLAN, &request);
      },
      [&](bool) {
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        harness.Callback(context, EFI_BROWSER_ACTION_CHANGING, QID_ENTER_LIST, &request);
      },
  };
  for (const auto &operation : operations) {
    // Taken anew for each operation, so that each is held to its own starting point.
    const size_t baseline = harness.platform.TotalOutstandingBlocks();
    const uint64_t before = harness.platform.AllocationCalls();
    operation(false);
    const uint64_t calls = harness.platform.AllocationCalls() - before;
    EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), baseline);
    // With no allocations counted the loop below would not run and the test would pass without
    // checking anything.
    ASSERT_GT(calls, 0u);
    for (uint64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(n);
      harness.platform.FailAllocationAt(n);
      operation(true);
      // Switched off before the checks, so the failure stays within the one operation.
      harness.platform.FailAllocationAt(0);
      EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), baseline) << harness.platform.LeakReport();
    }
  }
  // Whatever failed, no VLAN was made up (a failed read of the browser's values must not
  // add VLAN 0), and the list matches the service once it is read again.
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Rebuilds without any failure, because the last failed round may have left the list incomplete.
  ASSERT_EQ(harness.Callback(context, EFI_BROWSER_ACTION_CHANGING, QID_ENTER_LIST, &request), EFI_SUCCESS);
  EXPECT_EQ(Prompts(), (std::vector<std::u16string>{u"  VLAN ID:  10, Priority:1", u"  VLAN ID:  20, Priority:0"}));
}

// ---- The list prompt -----------------------------------------------------------------

TEST(VlanPrompt, IdRightAlignedInFourCharactersThenThePriority) {
  const struct {
    uint16_t id;
    uint8_t priority;
    const char16_t *text;
  } cases[] = {
      {5, 3, u"  VLAN ID:   5, Priority:3"},
      {10, 3, u"  VLAN ID:  10, Priority:3"},
      {100, 5, u"  VLAN ID: 100, Priority:5"},
      {4094, 7, u"  VLAN ID:4094, Priority:7"},
      {0, 0, u"  VLAN ID:   0, Priority:0"},
      // Beyond what a valid service reports: the line grows, it does not overflow.
      {65535, 255, u"  VLAN ID:65535, Priority:255"},
  };
  for (const auto &c : cases) {
    // One character longer than the size FormatVlanPrompt may fill, to make room for the canary.
    // The longest case needs 10 + 5 + 11 + 3 = 29 characters and a terminator.
    CHAR16 prompt[VLAN_PROMPT_CHARACTERS + 1];
    prompt[VLAN_PROMPT_CHARACTERS] = 0xBEEF;  // canary just past the buffer
    FormatVlanPrompt(prompt, c.id, c.priority);
    EXPECT_EQ(Text(prompt), c.text) << c.id;
    EXPECT_EQ(prompt[VLAN_PROMPT_CHARACTERS], 0xBEEF) << c.id;
  }
  // Byte for byte: "  VLAN ID:", two spaces, "10", ", Priority:", "3", the terminator.
  CHAR16 prompt[VLAN_PROMPT_CHARACTERS];
  // Here the buffer has exactly the size the function expects, as a caller would declare it.
  FormatVlanPrompt(prompt, 10, 3);
  const CHAR16 expected[] = {' ', ' ', 'V', 'L', 'A', 'N', ' ', 'I', 'D', ':', ' ', ' ', '1', '0',
                             ',', ' ', 'P', 'r', 'i', 'o', 'r', 'i', 't', 'y', ':', '3', 0};
  // 27 is the 26 characters of the text and its terminator, so the comparison covers the closing
  // null too.
  EXPECT_EQ(std::u16string(prompt, prompt + 27), std::u16string(expected, expected + 27));
}

}  // namespace
}  // namespace vesk::test
