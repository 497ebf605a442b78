// The engine on its own: commands carried out on the test form sets, without keys or
// screens. Storage that routing cannot reach, and FORM_OPEN and FORM_CLOSE in pairs
// when forms change under the user.
#include <gtest/gtest.h>

#include <algorithm>

#include "browser-fixture.h"
#include "host/browser/form-engine.h"
#include "host/browser/form-view.h"

namespace {

using namespace vesk::test;
using namespace vesk::host::browser;

const vesk::host::IfrStatement &QuestionOf(const FormState &state, EFI_QUESTION_ID id) {
  for (const auto &q : state.Top()->CurrentForm()->statements) {
    if (q.questionId == id) return q;
  }
  ADD_FAILURE() << "no question " << id;
  static const vesk::host::IfrStatement none;
  return none;
}

Command Change(const FormState &state, EFI_QUESTION_ID id, uint64_t value) {
  Command c;
  c.kind = Command::kChange;
  c.question = QuestionOf(state, id);
  c.value = value;
  return c;
}

// The main form set registered a second time, for a handle that carries its config
// access protocol but no device path: routing goes by PATH, so its storage cannot be
// reached. The same form set on the fixture's handle, which has a path, is the control.
TEST(FormEngineStorage, AFormSetWithoutADevicePathHasNoStorageToShowChangeOrSave) {
  for (const bool withPath : {true, false}) {
    SCOPED_TRACE(withPath ? "with a device path" : "without a device path");
    BrowserPlatform p;
    RecordingAccess bareAccess;
    bareAccess.block = {5, 0, 1, 1, 0, 0, 0, 0};
    p.mainAccess.block = bareAccess.block;
    EFI_HANDLE bare = nullptr;
    ASSERT_EQ(p.platform.InstallProtocol(&bare, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &bareAccess.protocol),
              EFI_SUCCESS);
    EFI_HII_HANDLE bareList = nullptr;
    auto *db = p.hii->Database().Protocol();
    const Bytes list = PackageList(kSetGuid, {MainFormsPackage(), MainStrings()});
    ASSERT_EQ(
        db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), bare, &bareList),
        EFI_SUCCESS);
    RecordingAccess &access = withPath ? p.mainAccess : bareAccess;
    EFI_HII_HANDLE shown = withPath ? p.mainList : bareList;

    FormState state;
    FormEngine engine(p.platform, state);
    ASSERT_EQ(engine.Begin(&shown, 1, kSetGuid, 0), EFI_SUCCESS);
    const auto &count = QuestionOf(state, kCountQuestion);
    // The driver still gets its callbacks; only its storage is out of reach.
    EXPECT_EQ(access.Lines("open").size(), 5u);
    EXPECT_EQ(access.Lines("extract").size(), withPath ? 1u : 0u);
    EXPECT_EQ(state.status, withPath ? u"" : u"Storage TestData unavailable: Invalid Parameter");
    EXPECT_EQ(ValueText(*state.Top(), count), withPath ? u"[5]" : u"[?]");
    EXPECT_EQ(Selectable(state.Top()->formSet, state.Top()->buffers, count), withPath);

    engine.Execute(Change(state, kCountQuestion, 42));
    EXPECT_EQ(state.Top()->buffers.Numeric(count), withPath ? std::optional<uint64_t>(42) : std::nullopt);
    EXPECT_EQ(access.Lines("changing").size(), withPath ? 1u : 0u);

    // Drivers do not reach it through the browser either.
    CHAR16 data[128];
    UINTN size = sizeof data;
    EXPECT_EQ(engine.BrowserCallback(&size, data, true, &kSetGuid, u"TestData"),
              withPath ? EFI_SUCCESS : EFI_NOT_FOUND);

    Command save;
    save.kind = Command::kSave;
    engine.Execute(save);
    EXPECT_EQ(state.status, withPath ? u"Changes saved." : u"No changes to save.");
    EXPECT_EQ(access.routed.size(), withPath ? 1u : 0u);
    EXPECT_EQ(access.block[0], withPath ? 42 : 5);
  }
}

// Each question that had FORM_OPEN gets one FORM_CLOSE when the form is left, however
// the form changed in between: a form open that brings new callback questions, and an
// action whose callback brings none.
TEST(FormEngineOpening, OpensAndClosesPairUpWhenFormsChangeUnderTheUser) {
  BrowserPlatform p;
  p.mainAccess.onCallback = [&](EFI_BROWSER_ACTION a, EFI_QUESTION_ID q, EFI_IFR_TYPE_VALUE *,
                                EFI_BROWSER_ACTION_REQUEST *) {
    if (a == EFI_BROWSER_ACTION_FORM_OPEN && q == kHiddenQuestion) p.UpdateMainForms(MainFormsPackageWithAddedAction());
    if (a == EFI_BROWSER_ACTION_CHANGED && q == kApplyQuestion) p.UpdateMainForms(MainFormsPackage(true));
    return EFI_UNSUPPORTED;
  };
  FormState state;
  FormEngine engine(p.platform, state);
  ASSERT_EQ(engine.Begin(&p.mainList, 1, kSetGuid, 0), EFI_SUCCESS);
  const std::vector<std::string> opening(p.mainAccess.trace.begin(), p.mainAccess.trace.begin() + 7);
  // The question the form open brought is opened before any value is read.
  EXPECT_EQ(opening, (std::vector<std::string>{"open 16", "open 18", "open 32", "open 33", "open 35", "open 37",
                                               "extract OFFSET=0&WIDTH=2&OFFSET=2&WIDTH=1&OFFSET=3&WIDTH=1"}));
  Command apply;
  apply.kind = Command::kAction;
  apply.question = QuestionOf(state, kApplyQuestion);
  engine.Execute(apply);  // the form loses the added action again
  Command back;
  back.kind = Command::kBack;
  engine.Execute(back);
  EXPECT_TRUE(engine.Finished());
  for (EFI_QUESTION_ID id : {kCountQuestion, kLevelQuestion, kHiddenQuestion, kApplyQuestion, kGrayedQuestion}) {
    SCOPED_TRACE(id);
    const std::string n = std::to_string(id);
    EXPECT_EQ(p.mainAccess.Lines("open " + n).size(), 1u);
    EXPECT_EQ(p.mainAccess.Lines("close " + n).size(), 1u);
  }
  // The added action left the form before the user did: it had its open and no close.
  EXPECT_EQ(p.mainAccess.Lines("open 37").size(), 1u);
  EXPECT_EQ(p.mainAccess.Lines("close 37").size(), 0u);
}

}  // namespace
