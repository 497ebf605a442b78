// UpdateFormBetweenLabels over the platform's HII database: which labels it picks, what
// it replaces, what it leaves alone, and how it treats failures and damaged lists.
#include <gtest/gtest.h>

#include "hii-support-fixture.h"
#include "support/ifr-builder.h"
#include "support/opcode-buffer.h"
#include "support/string-package-builder.h"
#include "tests/doubles/allocation-failures.h"

namespace vesk::test {
namespace {

using namespace ifr;

constexpr EFI_GUID kListGuid = {0x5A5A0001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr EFI_GUID kFormSet = {0x5A5A0002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr EFI_GUID kOtherFormSet = {0x5A5A0003, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr UINT16 kStart = 0x10, kEnd = 0x11;
constexpr EFI_FORM_ID kForm = 1;

// Form set kFormSet: form 2 carries the same labels first (it must not be used), then
// form 1 with old content between its labels and text around them.
constexpr auto FormsOf(auto formOne) {
  return FormsPackage(
      Scope(FormSet(kFormSet, 1, 2), Scope(Form(2, 3), Label(kStart), Text(4, 0, 5), Label(kEnd)), formOne));
}
constexpr auto kForms = FormsOf(
    Scope(Form(kForm, 3), Text(6, 0, 0), Label(kStart), Text(7, 0, 0), Text(8, 0, 0), Label(kEnd), Text(9, 0, 0)));
// The right form id in another form set, placed before it in the list.
constexpr auto kOtherForms =
    FormsPackage(Scope(FormSet(kOtherFormSet, 1, 2), Scope(Form(kForm, 3), Label(kStart), Label(kEnd))));
constexpr auto kStrings = hiistr::StringPackage("en-US", 1, hiistr::Ucs2(u"English"));

// The new content used throughout: two text opcodes.
constexpr auto kReplaced = FormsOf(
    Scope(Form(kForm, 3), Text(6, 0, 0), Label(kStart), Text(20, 0, 21), Text(22, 0, 23), Label(kEnd), Text(9, 0, 0)));
constexpr auto kInserted = FormsOf(Scope(Form(kForm, 3), Text(6, 0, 0), Label(kStart), Text(20, 0, 21), Text(22, 0, 23),
                                         Text(7, 0, 0), Text(8, 0, 0), Label(kEnd), Text(9, 0, 0)));

// The platform's update puts the new packages of a kind where the first old one was, so
// the forms packages sit together to keep the exported order comparable.
Bytes List(const Bytes &forms) { return PackageList(kListGuid, {ToBytes(kOtherForms), forms, ToBytes(kStrings)}); }

class FormUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = hii.Register(List(ToBytes(kForms)));
    ASSERT_NE(handle, nullptr);
    start = OpCodeBufferCreate();
    end = OpCodeBufferCreate();
    ASSERT_NE(start, nullptr);
    ASSERT_NE(end, nullptr);
    AppendLabelOpCode(start, kStart);
    AppendTextOpCode(start, 20, 0, 21);
    AppendTextOpCode(start, 22, 0, 23);
    AppendLabelOpCode(end, kEnd);
    baseline = hii.HostBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(hii.HostBlocks(), baseline) << hii.platform.LeakReport();
    EXPECT_EQ(hii.platform.InvalidFrees(), 0u);
    OpCodeBufferFree(start);
    OpCodeBufferFree(end);
  }
  EFI_STATUS Update(const EFI_GUID &formSet = kFormSet, EFI_FORM_ID form = kForm, bool withEnd = true) {
    return UpdateFormBetweenLabels(handle, &formSet, form, start, withEnd ? end : nullptr);
  }

  HiiSupportPlatform hii;
  EFI_HII_HANDLE handle = nullptr;
  OpCodeBuffer *start = nullptr;
  OpCodeBuffer *end = nullptr;
  size_t baseline = 0;
};

TEST_F(FormUpdateTest, ReplacesWhatLiesBetweenTheLabelsOfThatFormOnly) {
  const Bytes startBefore = ToBytes(start->Bytes, start->Used);
  ASSERT_EQ(Update(), EFI_SUCCESS);
  EXPECT_EQ(hii.Export(handle), List(ToBytes(kReplaced)));
  EXPECT_EQ(ToBytes(start->Bytes, start->Used), startBefore);  // the caller's buffers stay as they were

  // Once more with the same buffers: the same package as after one update.
  ASSERT_EQ(Update(), EFI_SUCCESS);
  EXPECT_EQ(hii.Export(handle), List(ToBytes(kReplaced)));
}

TEST_F(FormUpdateTest, WithoutAnEndLabelInsertsAfterTheStartLabelAndKeepsTheRest) {
  ASSERT_EQ(Update(kFormSet, kForm, /*withEnd=*/false), EFI_SUCCESS);
  EXPECT_EQ(hii.Export(handle), List(ToBytes(kInserted)));
}

TEST_F(FormUpdateTest, LabelsThatFrameNothingStayAdjacent) {
  OpCodeBuffer *onlyLabel = OpCodeBufferCreate();
  ASSERT_NE(onlyLabel, nullptr);
  AppendLabelOpCode(onlyLabel, kStart);
  const Bytes before = hii.Export(handle);
  EXPECT_EQ(UpdateFormBetweenLabels(handle, &kOtherFormSet, kForm, onlyLabel, end), EFI_SUCCESS);
  EXPECT_EQ(hii.Export(handle), before);
  OpCodeBufferFree(onlyLabel);
}

TEST_F(FormUpdateTest, NoInsertionPointLeavesTheListAndGivesNotFound) {
  const Bytes before = hii.Export(handle);
  OpCodeBuffer *strayEnd = OpCodeBufferCreate();
  ASSERT_NE(strayEnd, nullptr);
  AppendLabelOpCode(strayEnd, 0x99);
  struct Case {
    const char *name;
    EFI_GUID formSet;
    EFI_FORM_ID form;
    OpCodeBuffer *end;
  } cases[] = {
      {"form id nowhere in the form set", kFormSet, 3, end},
      {"form set not in the list", kListGuid, kForm, end},
      {"end label missing", kFormSet, kForm, strayEnd},
  };
  for (const Case &c : cases) {
    hii.database->updates = 0;
    EXPECT_EQ(UpdateFormBetweenLabels(handle, &c.formSet, c.form, start, c.end), EFI_NOT_FOUND) << c.name;
    EXPECT_EQ(hii.database->updates, 0) << c.name;
    EXPECT_EQ(hii.Export(handle), before) << c.name;
  }
  OpCodeBufferFree(strayEnd);
}

TEST_F(FormUpdateTest, PlatformFailuresAreReportedAndChangeNothing) {
  const Bytes before = hii.Export(handle);
  int unknown = 0;
  EXPECT_EQ(UpdateFormBetweenLabels(&unknown, &kFormSet, kForm, start, end), EFI_NOT_FOUND);  // the probe's answer

  hii.database->exportStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Update(), EFI_DEVICE_ERROR);
  hii.database->exportStatus = EFI_SUCCESS;

  hii.database->updateStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(Update(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(hii.database->updates, 1);
  hii.database->updateStatus = EFI_SUCCESS;
  EXPECT_EQ(hii.Export(handle), before);

  OpCodeBuffer *empty = OpCodeBufferCreate();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(UpdateFormBetweenLabels(handle, &kFormSet, kForm, empty, end), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UpdateFormBetweenLabels(handle, &kFormSet, kForm, start, empty), EFI_INVALID_PARAMETER);
  OpCodeBufferFree(empty);
}

TEST_F(FormUpdateTest, EachAllocationFailingInTurnLeavesTheListUnchanged) {
  const Bytes before = hii.Export(handle);
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(vesk::test::ForEachAllocationFailure(
                hii.platform, [&] { status = Update(); },
                [&](uint64_t n) {
                  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << "allocation " << n;
                  EXPECT_EQ(hii.Export(handle), before) << "allocation " << n;
                }),
            3u);  // the export copy, the new list and the scratch package
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(hii.Export(handle), List(ToBytes(kReplaced)));
}

// Lists the database hands out are walked within their bounds whatever they hold.
class DamagedListTest : public FormUpdateTest {
 protected:
  EFI_STATUS UpdateFrom(const Bytes &exported) {
    hii.database->exported = exported;
    hii.database->updates = 0;
    hii.database->lastUpdate.clear();
    return Update();
  }
};

TEST_F(DamagedListTest, APackageThatCannotBeWalkedEndsTheWalk) {
  const Bytes forms = ToBytes(kForms);
  auto withLength = [](Bytes package, uint32_t length) {
    package[0] = static_cast<uint8_t>(length);
    package[1] = static_cast<uint8_t>(length >> 8);
    package[2] = static_cast<uint8_t>(length >> 16);
    return package;
  };
  struct Case {
    const char *name;
    Bytes list;
  } cases[] = {
      {"package of length 0", PackageList(kListGuid, {withLength(forms, 0), forms})},
      {"package shorter than its header", PackageList(kListGuid, {withLength(forms, 3), forms})},
      {"package past the list", PackageList(kListGuid, {withLength(forms, 0xFFFFFF)})},
      {"list shorter than its header", Bytes(12, 0)},
      {"nothing exported (the size probe succeeds)", Bytes()},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(UpdateFrom(c.list), EFI_NOT_FOUND) << c.name;
    EXPECT_EQ(hii.database->updates, 0) << c.name;
  }
}

TEST_F(DamagedListTest, AnOpcodeThatCannotBeWalkedLeavesItsPackageAlone) {
  Bytes zeroLength = ToBytes(kForms);
  // The first text opcode of form 1 (after form set, form 2 and its three opcodes, END, form 1).
  const size_t text6 = 4 + 23 + 6 + 21 + 8 + 21 + 2 + 6;
  ASSERT_EQ(zeroLength[text6], EFI_IFR_TEXT_OP);
  zeroLength[text6 + 1] = 0x80;  // length 0 with the scope bit
  Bytes truncated = ToBytes(kForms);
  truncated.resize(truncated.size() - 4 - 2 - 8 - 2 - 2 - 10);  // cut inside the end label
  truncated[0] = static_cast<uint8_t>(truncated.size());
  for (const Bytes &forms : {zeroLength, truncated}) {
    EXPECT_EQ(UpdateFrom(PackageList(kListGuid, {forms})), EFI_NOT_FOUND);
    EXPECT_EQ(hii.database->updates, 0);
  }
}

TEST_F(DamagedListTest, OnlyTheBytesBothSidesVouchForAreRead) {
  // PackageLength claims more than was exported: the walk stops at the exported end.
  Bytes list = PackageList(kListGuid, {ToBytes(kForms)});
  list[16] = 0xFF, list[17] = 0xFF, list[18] = 0xFF, list[19] = 0x00;
  ASSERT_EQ(UpdateFrom(list), EFI_SUCCESS);
  EXPECT_EQ(hii.database->lastUpdate, PackageList(kListGuid, {ToBytes(kReplaced)}));

  // Bytes after a package that cannot be walked are carried over as they are.
  Bytes tail = PackageList(kListGuid, {ToBytes(kForms)});
  tail.insert(tail.end() - 4, {0x02, 0x00, 0x00});  // a stray package header fragment
  tail[16] = static_cast<uint8_t>(tail.size());
  ASSERT_EQ(UpdateFrom(tail), EFI_SUCCESS);
  const Bytes &written = hii.database->lastUpdate;
  ASSERT_GE(written.size(), 7u);
  EXPECT_EQ(Bytes(written.end() - 7, written.end()), (Bytes{0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xDF}));
  EXPECT_EQ(LoadLe32(written.data() + 16), written.size());
}

TEST_F(DamagedListTest, OnlyTheFirstMatchingPackageIsRebuilt) {
  const Bytes forms = ToBytes(kForms);
  ASSERT_EQ(UpdateFrom(PackageList(kListGuid, {forms, forms})), EFI_SUCCESS);
  EXPECT_EQ(hii.database->lastUpdate, PackageList(kListGuid, {ToBytes(kReplaced), forms}));
}

}  // namespace
}  // namespace vesk::test
