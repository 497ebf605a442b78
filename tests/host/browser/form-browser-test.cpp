// The form browser on the small test form sets of browser-fixture: the calls a driver
// sees, the action requests it may return, its uncommitted storage, updates of its
// package list and references into another form set.
#include <gtest/gtest.h>

#include <cstring>

#include "browser-fixture.h"
#include "host/browser-hii/form-browser-hii.h"

namespace {

using namespace vesk::test;

std::vector<std::string> Without(const std::vector<std::string> &trace, const std::string &prefix) {
  std::vector<std::string> out;
  for (const auto &l : trace) {
    if (l.rfind(prefix, 0) != 0) out.push_back(l);
  }
  return out;
}

bool Contains(const std::string &screen, const std::string &text) { return screen.find(text) != std::string::npos; }

// The screen line of the statement whose prompt starts with `prompt` (prompts start
// in column 2, after the selection mark).
std::string LineWith(const std::string &screen, const std::string &prompt) {
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    std::string line = screen.substr(start, end - start);
    if (line.size() > 2 && line.compare(2, prompt.size(), prompt) == 0) return line;
    start = end + 1;
  }
  return {};
}

// Keys that reach the Apply action with Count set to 7.
constexpr const char *kSevenThenApply = "type 7\nenter\ndown\ndown\ndown\nenter\n";

TEST(FormBrowserCalls, OpenReadsValuesBetweenFormOpenAndRetrieveAndClosesOnExit) {
  BrowserPlatform p;
  p.mainAccess.block = {5, 0, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(p.Show(""), EFI_BROWSER_ACTION_REQUEST_NONE);
  // Every callback question of the form, the suppressed and the grayed one included.
  std::vector<std::string> expected = {
      "open 16",     "open 18",     "open 32",
      "open 33",     "open 35",     "extract OFFSET=0&WIDTH=2&OFFSET=2&WIDTH=1&OFFSET=3&WIDTH=1",
      "retrieve 16", "retrieve 18", "retrieve 32",
      "retrieve 33", "retrieve 35", "close 16",
      "close 18",    "close 32",    "close 33",
      "close 35"};
  EXPECT_EQ(p.mainAccess.trace, expected);
  // The values read are the ones drawn.
  std::string screen = p.LastScreen();
  EXPECT_NE(LineWith(screen, "Count").find("[5]"), std::string::npos) << screen;
  EXPECT_NE(LineWith(screen, "Enabled").find("[X]"), std::string::npos) << screen;
  EXPECT_NE(LineWith(screen, "Level").find("<High>"), std::string::npos) << screen;
  EXPECT_FALSE(Contains(screen, "Hidden")) << screen;
  EXPECT_TRUE(Contains(screen, "Grayed")) << screen;
}

TEST(FormBrowserCalls, NumericEditGoesThroughChangingAndChangedAndF10SubmitsTheField) {
  BrowserPlatform p;
  p.Show("type 42\nenter\nf10\n");
  auto changes = Without(Without(Without(p.mainAccess.trace, "open"), "retrieve"), "close");
  ASSERT_GE(changes.size(), 5u);
  EXPECT_EQ(changes[1], "changing 16 = 42");
  EXPECT_EQ(changes[2], "changed 16 = 42");
  EXPECT_EQ(changes[3].rfind("route OFFSET=0&WIDTH=2&VALUE=", 0), 0u) << changes[3];
  EXPECT_EQ(changes[4], "submitted 16");
  EXPECT_EQ(p.mainAccess.block[0], 42);
  EXPECT_EQ(p.mainAccess.block[1], 0);
  EXPECT_TRUE(Contains(p.console.screens.back(), "Changes saved.")) << p.console.screens.back();
}

TEST(FormBrowserCalls, RefusedOrOutOfRangeValuesAreNotStored) {
  {
    BrowserPlatform p;
    p.Show("type 200\nenter\n");
    EXPECT_TRUE(p.mainAccess.Lines("chang").empty());
    EXPECT_TRUE(Contains(p.console.screens.back(), "Please enter a value from 0 to 100.")) << p.console.screens.back();
  }
  {
    BrowserPlatform p;
    p.mainAccess.onCallback = [](EFI_BROWSER_ACTION a, EFI_QUESTION_ID, EFI_IFR_TYPE_VALUE *,
                                 EFI_BROWSER_ACTION_REQUEST *) {
      return a == EFI_BROWSER_ACTION_CHANGING ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
    };
    p.Show("type 9\nenter\nenter\n");  // the second Enter dismisses the message
    EXPECT_TRUE(p.mainAccess.Lines("changed").empty());
    EXPECT_NE(LineWith(p.LastScreen(), "Count").find("[0]"), std::string::npos) << p.LastScreen();
  }
  {
    // A driver may replace the value on CHANGING.
    BrowserPlatform p;
    p.mainAccess.onCallback = [](EFI_BROWSER_ACTION a, EFI_QUESTION_ID, EFI_IFR_TYPE_VALUE *v,
                                 EFI_BROWSER_ACTION_REQUEST *) {
      if (a != EFI_BROWSER_ACTION_CHANGING) return EFI_UNSUPPORTED;
      v->u16 = 64;
      return EFI_SUCCESS;
    };
    p.Show("type 9\nenter\n");
    EXPECT_NE(LineWith(p.LastScreen(), "Count").find("[64]"), std::string::npos) << p.LastScreen();
  }
}

TEST(FormBrowserCalls, DriverRefusalOnSubmitIsShownAndTheChangeKept) {
  BrowserPlatform p;
  p.mainAccess.routeStatus = EFI_ACCESS_DENIED;
  p.Show("type 7\nenter\nf10\n");
  std::string screen = p.console.screens.back();
  EXPECT_TRUE(Contains(screen, "Saving TestData failed")) << screen;
  EXPECT_TRUE(p.mainAccess.Lines("submitted").empty());
  EXPECT_EQ(p.mainAccess.block[0], 0);
}

struct RequestCase {
  const char *name;
  EFI_BROWSER_ACTION_REQUEST request;
  size_t routed;                      // RouteConfig calls
  EFI_BROWSER_ACTION_REQUEST result;  // SendForm's answer (the script ends after the action)
  bool stillOnForm;                   // the form is drawn after the action
  const char *countAfter;             // Count as drawn after the action, when still on the form
};

class FormBrowserRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(FormBrowserRequests, ActionRequestFromChangedIsCarriedOut) {
  const RequestCase &c = GetParam();
  BrowserPlatform p;
  p.mainAccess.onCallback = [&](EFI_BROWSER_ACTION a, EFI_QUESTION_ID q, EFI_IFR_TYPE_VALUE *,
                                EFI_BROWSER_ACTION_REQUEST *r) {
    if (a != EFI_BROWSER_ACTION_CHANGED || q != kApplyQuestion) return EFI_UNSUPPORTED;
    *r = c.request;
    return EFI_SUCCESS;
  };
  size_t screensBefore = 0;
  EXPECT_EQ(p.Show(kSevenThenApply), c.result);
  EXPECT_EQ(p.mainAccess.routed.size(), c.routed);
  if (c.routed > 0) EXPECT_EQ(p.mainAccess.block[0], 7);
  // Six keys: the screen after the last one is drawn only while the form is still up.
  size_t screens = p.console.screens.size() - screensBefore;
  EXPECT_EQ(screens, c.stillOnForm ? 7u : 6u);
  if (c.stillOnForm) {
    EXPECT_NE(LineWith(p.LastScreen(), "Count").find(c.countAfter), std::string::npos) << p.LastScreen();
  }
  // Leaving in every way closes the form for the driver.
  EXPECT_EQ(p.mainAccess.trace.back(), "close 35");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FormBrowserRequests,
    ::testing::Values(
        RequestCase{"None", EFI_BROWSER_ACTION_REQUEST_NONE, 0, EFI_BROWSER_ACTION_REQUEST_NONE, true, "[7]"},
        RequestCase{"Reset", EFI_BROWSER_ACTION_REQUEST_RESET, 0, EFI_BROWSER_ACTION_REQUEST_RESET, false, ""},
        RequestCase{"Submit", EFI_BROWSER_ACTION_REQUEST_SUBMIT, 1, EFI_BROWSER_ACTION_REQUEST_SUBMIT, false, ""},
        RequestCase{"Exit", EFI_BROWSER_ACTION_REQUEST_EXIT, 0, EFI_BROWSER_ACTION_REQUEST_EXIT, false, ""},
        RequestCase{"FormSubmitExit", EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, 1, EFI_BROWSER_ACTION_REQUEST_NONE,
                    false, ""},
        RequestCase{"FormDiscardExit", EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT, 0, EFI_BROWSER_ACTION_REQUEST_NONE,
                    false, ""},
        RequestCase{"FormApply", EFI_BROWSER_ACTION_REQUEST_FORM_APPLY, 1, EFI_BROWSER_ACTION_REQUEST_NONE, true,
                    "[7]"},
        RequestCase{"FormDiscard", EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD, 0, EFI_BROWSER_ACTION_REQUEST_NONE, true,
                    "[0]"},
        RequestCase{"QuestionApplyOnAction", EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY, 0,
                    EFI_BROWSER_ACTION_REQUEST_NONE, true, "[7]"}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.name); });

TEST(FormBrowserStorage, BrowserCallbackReadsAndWritesTheUncommittedBuffer) {
  BrowserPlatform p;
  EFI_FORM_BROWSER2_PROTOCOL *fb = p.browser.Protocol();
  UINTN size = 0;
  CHAR16 scratch[1];
  // No form open: no uncommitted state.
  EXPECT_EQ(fb->BrowserCallback(fb, &size, scratch, TRUE, &kSetGuid, u"TestData"), EFI_UNSUPPORTED);

  std::u16string retrieved;
  EFI_STATUS tooSmall = EFI_SUCCESS, unknown = EFI_SUCCESS, written = EFI_LOAD_ERROR;
  p.mainAccess.onCallback = [&](EFI_BROWSER_ACTION a, EFI_QUESTION_ID q, EFI_IFR_TYPE_VALUE *,
                                EFI_BROWSER_ACTION_REQUEST *) {
    if (a != EFI_BROWSER_ACTION_CHANGED || q != kApplyQuestion) return EFI_UNSUPPORTED;
    UINTN need = 0;
    tooSmall = fb->BrowserCallback(fb, &need, scratch, TRUE, &kSetGuid, u"TestData");
    std::vector<CHAR16> buffer(need / sizeof(CHAR16));
    if (fb->BrowserCallback(fb, &need, buffer.data(), TRUE, &kSetGuid, u"TestData") == EFI_SUCCESS) {
      retrieved.assign(buffer.data());
    }
    UINTN other = 0;
    unknown = fb->BrowserCallback(fb, &other, scratch, TRUE, &kSetGuid, u"NoSuchStore");
    std::u16string text = u"OFFSET=2&WIDTH=1&VALUE=1";
    UINTN zero = 0;
    written = fb->BrowserCallback(fb, &zero, text.data(), FALSE, &kSetGuid, u"TestData");
    return EFI_SUCCESS;
  };
  p.Show(kSevenThenApply);
  EXPECT_EQ(tooSmall, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(unknown, EFI_NOT_FOUND);
  EXPECT_EQ(written, EFI_SUCCESS);
  // The uncommitted Count (7) is what the driver reads, without a routing header.
  ASSERT_EQ(retrieved.rfind(u"OFFSET=", 0), 0u);
  size_t value = retrieved.find(u"&VALUE=");
  ASSERT_NE(value, std::u16string::npos);
  std::u16string digits = retrieved.substr(value + 7);
  EXPECT_EQ(digits.find_first_of(u"ABCDEF"), std::u16string::npos);
  EXPECT_EQ(digits.back(), u'7');
  EXPECT_EQ(retrieved.find(u"GUID="), std::u16string::npos);
  // The write shows on the next screen and is not committed.
  EXPECT_NE(LineWith(p.LastScreen(), "Enabled").find("[X]"), std::string::npos) << p.LastScreen();
  EXPECT_TRUE(p.mainAccess.routed.empty());
}

TEST(FormBrowserUpdates, FormIsReadAgainAfterItsPackageListChangedKeepingValuesAndSelection) {
  BrowserPlatform p;
  p.mainAccess.onCallback = [&](EFI_BROWSER_ACTION a, EFI_QUESTION_ID q, EFI_IFR_TYPE_VALUE *,
                                EFI_BROWSER_ACTION_REQUEST *) {
    if (a != EFI_BROWSER_ACTION_CHANGED || q != kApplyQuestion) return EFI_UNSUPPORTED;
    p.UpdateMainForms(MainFormsPackage(true));
    return EFI_SUCCESS;
  };
  p.Show(kSevenThenApply);
  std::string screen = p.LastScreen();
  EXPECT_TRUE(Contains(screen, "Added")) << screen;
  EXPECT_NE(LineWith(screen, "Count").find("[7]"), std::string::npos) << screen;
  EXPECT_EQ(LineWith(screen, "Apply").rfind("> Apply", 0), 0u) << screen;
  // Nothing was read from the driver again: the edit buffer survived.
  EXPECT_EQ(p.mainAccess.Lines("extract").size(), 1u);
}

TEST(FormBrowserReferences, RefLeadsToAnotherFormAndEscComesBack) {
  BrowserPlatform p;
  p.Show("down\ndown\ndown\ndown\nenter\n");  // "More"
  std::string second = p.LastScreen();
  EXPECT_TRUE(Contains(second.substr(0, second.find('\n')), "Second")) << second;
  EXPECT_TRUE(Contains(LineWith(second, "Info"), "Details")) << second;
  // Form 1 was closed before form 2 opened.
  auto trace = p.mainAccess.trace;
  auto open30 = std::find(trace.begin(), trace.end(), "open 48");
  auto close16 = std::find(trace.begin(), trace.end(), "close 16");
  ASSERT_NE(open30, trace.end());
  EXPECT_LT(close16, open30);
}

TEST(FormBrowserReferences, Ref3OpensTheOtherFormSetWithItsOwnStorageAndReturns) {
  BrowserPlatform p;
  p.otherAccess.block = {1};
  p.Show("down\ndown\ndown\ndown\ndown\nenter\nesc\n");
  // The other form set's screen came after the Enter.
  std::string other = p.console.screens[p.console.screens.size() - 2];
  EXPECT_TRUE(Contains(other.substr(0, other.find('\n')), "Other Form")) << other;
  EXPECT_NE(LineWith(other, "Other Switch").find("[X]"), std::string::npos) << other;
  std::vector<std::string> expected = {"open 1", "extract OFFSET=0&WIDTH=1", "retrieve 1", "close 1"};
  EXPECT_EQ(p.otherAccess.trace, expected);
  // Back on the main form, which was opened again.
  std::string back = p.LastScreen();
  EXPECT_TRUE(Contains(back.substr(0, back.find('\n')), "Main")) << back;
  EXPECT_EQ(p.mainAccess.Lines("open 16").size(), 2u);
  EXPECT_EQ(p.mainAccess.Lines("extract").size(), 1u);
}

TEST(FormBrowserLeaving, UnsavedChangesAskBeforeLeavingTheFormSet) {
  {
    BrowserPlatform p;
    p.Show("type 7\nenter\nesc\ntype y\n");
    EXPECT_EQ(p.mainAccess.routed.size(), 1u);
    EXPECT_EQ(p.mainAccess.block[0], 7);
  }
  {
    BrowserPlatform p;
    p.Show("type 7\nenter\nesc\ntype n\n");
    EXPECT_TRUE(p.mainAccess.routed.empty());
  }
}

TEST(FormBrowserScreen, FirstScreenOfTheTestFormSet) {
  BrowserPlatform p;
  p.mainAccess.block = {12, 0, 0, 0, 0, 0, 0, 0};
  p.Show("");
  const char *expected =
      "                                      Main\n"
      "--------------------------------------------------------------------------------\n"
      "  General                                             | How many things\n"
      "> Count                          [12]                 |\n"
      "  Enabled                        [ ]                  |\n"
      "  Level                          <Low>                |\n"
      "  Apply                                               |\n"
      "  More                           >                    |\n"
      "  Grayed                                              |\n"
      "  Other                          >                    |\n";
  EXPECT_EQ(p.console.screens.front().substr(0, std::strlen(expected)), expected) << p.console.screens.front();
  EXPECT_TRUE(Contains(p.console.screens.front(), "Up/Down=Move  Enter=Select"));
}

TEST(FormBrowserScreen, OneOfPopupListsTheOptionsAndChoosingChangesTheValue) {
  BrowserPlatform p;
  p.Show("down\ndown\nenter\n");
  std::string popup = p.LastScreen();
  EXPECT_TRUE(Contains(popup, "|>Low")) << popup;
  EXPECT_TRUE(Contains(popup, "High")) << popup;
  p.console.screens.clear();
  p.Show("down\ndown\nenter\ndown\nenter\n");
  EXPECT_NE(LineWith(p.LastScreen(), "Level").find("<High>"), std::string::npos) << p.LastScreen();
  EXPECT_EQ(p.mainAccess.Lines("changed 18").back(), "changed 18 = 1");
}

// A one-of whose stored value no option carries shows the number; a check box that
// its driver sets on RETRIEVE shows it set, and that is no change to save.
TEST(FormBrowserScreen, ValuesNoOptionCarriesOrGivenOnRetrieveAreShown) {
  BrowserPlatform p;
  p.mainAccess.block = {0, 0, 0, 5, 0, 0, 0, 0};
  p.Show("");
  EXPECT_NE(LineWith(p.LastScreen(), "Level").find("<5>"), std::string::npos) << p.LastScreen();

  p.otherAccess.onCallback = [](EFI_BROWSER_ACTION a, EFI_QUESTION_ID, EFI_IFR_TYPE_VALUE *v,
                                EFI_BROWSER_ACTION_REQUEST *) {
    if (a != EFI_BROWSER_ACTION_RETRIEVE) return EFI_UNSUPPORTED;
    v->b = TRUE;
    return EFI_SUCCESS;
  };
  p.console.Add(Keys("f10\n"));
  EFI_FORM_BROWSER2_PROTOCOL *fb = p.browser.Protocol();
  EFI_HII_HANDLE handles[] = {p.otherList};
  EFI_BROWSER_ACTION_REQUEST request = 0;
  ASSERT_EQ(fb->SendForm(fb, handles, 1, &kOtherSetGuid, 0, nullptr, &request), EFI_SUCCESS);
  EXPECT_NE(LineWith(p.LastScreen(), "Other Switch").find("[X]"), std::string::npos) << p.LastScreen();
  EXPECT_TRUE(Contains(p.LastScreen(), "No changes to save.")) << p.LastScreen();
  EXPECT_EQ(p.otherAccess.block[0], 0);
}

// ---- Actions and links, and what a driver or the form data may refuse of them ----------

enum : EFI_QUESTION_ID {
  kConfigAction = 0x50,  // routes its configuration string (string 21)
  kBrokenAction = 0x51,  // its configuration string (22) is no configuration
  kGuardedRef = 0x52,    // to form 2, with a callback
  kMissingRef = 0x53,    // to form 9, which the form set lacks
  kHereRef = 0x54,       // to kConfigAction on this same form
  kStoredRef = 0x55,     // REF5: its target lies in storage at offset 8
};

Bytes LinksForms() {
  using namespace ifr;
  constexpr auto forms = FormsPackage(
      Scope(FormSet(kSetGuid, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID), VarStore(kSetGuid, 1, 32, "TestData"),
            Scope(Form(1, 3), Action({.Prompt = 5, .QuestionId = kConfigAction, .Flags = EFI_IFR_FLAG_CALLBACK}, 21),
                  Action({.Prompt = 6, .QuestionId = kBrokenAction}, 22),
                  Ref({.Prompt = 7, .QuestionId = kGuardedRef, .Flags = EFI_IFR_FLAG_CALLBACK}, 2),
                  Ref({.Prompt = 8, .QuestionId = kMissingRef}, 9),
                  Ref2({.Prompt = 9, .QuestionId = kHereRef}, 0, kConfigAction),
                  QuestionOpCode<13>(EFI_IFR_REF_OP,
                                     {.Prompt = 10, .QuestionId = kStoredRef, .VarStoreId = 1, .VarOffset = 8})),
            Scope(Form(2, 16), Text(17, 0, 18))));
  return ToBytes(forms);
}

TEST(FormBrowserLinks, ActionsRouteTheirConfigurationAndLinksGoWhereTheyPoint) {
  struct Case {
    const char *script;
    bool driverRefuses;  // CHANGING of every question is refused
    const char *message;
    size_t routed;
    const char *shown;  // on the last screen: the selected line or the form's title
  };
  const Case cases[] = {
      {"enter\n", false, nullptr, 1, "> Apply"},
      {"enter\n", true, "The action was refused: Access Denied", 0, "> Apply"},
      // The message wraps after "Invalid".
      {"down\nenter\n", false, "The action's configuration was refused: Invalid", 0, "> Broken"},
      {"down\ndown\nenter\n", true, nullptr, 0, "> Guarded"},  // the driver keeps the user here
      {"down\ndown\nenter\n", false, nullptr, 0, "Second"},
      {"down\ndown\ndown\nenter\n", false, "The target form is not available.", 0, "> Missing"},
      {"down\ndown\ndown\ndown\nenter\n", false, nullptr, 0, "> Apply"},  // to the first action
      {"end\nenter\n", false, nullptr, 0, "Second"},                      // the stored link names form 2
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script + std::string(c.driverRefuses ? " (refused)" : ""));
    BrowserPlatform p;
    namespace hii = vesk::host::browser_hii;
    std::u16string config =
        hii::ConfigHdr(kSetGuid, "TestData", hii::DevicePath(p.mainDriver)) + u"&OFFSET=0&WIDTH=2&VALUE=0009";
    std::vector<std::u16string> texts = {u"Test Setup", u"",        u"Main",    u"",     u"Apply",
                                         u"Broken",     u"Guarded", u"Missing", u"Here", u"Stored"};
    texts.resize(20);
    texts[15] = u"Second";
    texts.push_back(config);
    texts.push_back(u"OFFSET=0");
    p.UpdateMainList({LinksForms(), StringPackage("en-US", texts)});
    p.mainAccess.block.assign(32, 0);
    p.mainAccess.block[8 + 2] = 2;  // EFI_HII_REF: QuestionId 0, FormId 2
    if (c.driverRefuses) {
      p.mainAccess.onCallback = [](EFI_BROWSER_ACTION a, EFI_QUESTION_ID, EFI_IFR_TYPE_VALUE *,
                                   EFI_BROWSER_ACTION_REQUEST *) {
        return a == EFI_BROWSER_ACTION_CHANGING ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
      };
    }
    p.Show(c.script);
    std::string screen = p.LastScreen();
    if (c.message != nullptr) {
      EXPECT_TRUE(Contains(screen, c.message)) << screen;
      // The key after the message dismisses it and leaves the user where they were.
      p.console.screens.clear();
      p.Show(c.script + std::string("esc\n"));
      screen = p.console.screens.empty() ? "" : p.console.screens.back();
      EXPECT_FALSE(Contains(screen, c.message)) << screen;
    }
    EXPECT_TRUE(Contains(screen, c.shown)) << screen;
    EXPECT_EQ(p.mainAccess.routed.size(), c.routed);
    if (c.routed > 0) {
      EXPECT_EQ(p.mainAccess.Lines("route"), (std::vector<std::string>{"route OFFSET=0&WIDTH=2&VALUE=0009"}));
      EXPECT_EQ(p.mainAccess.block[0], 9);
    }
  }
}

TEST(FormBrowserSendForm, NoMatchingFormSetIsNotFound) {
  BrowserPlatform p;
  EFI_FORM_BROWSER2_PROTOCOL *fb = p.browser.Protocol();
  EFI_HII_HANDLE handles[] = {p.otherList};
  EFI_BROWSER_ACTION_REQUEST request = 0;
  // Null GUID means the platform-setup class, which the other form set does not carry.
  EXPECT_EQ(fb->SendForm(fb, handles, 1, nullptr, 0, nullptr, &request), EFI_NOT_FOUND);
  EXPECT_EQ(fb->SendForm(fb, handles, 1, &kOtherSetGuid, 0, nullptr, &request), EFI_SUCCESS);
}

// A third package list offering a platform-setup form set ("Third Setup", its form "Third
// Main"), registered for the other driver; null when the database refuses it.
EFI_HII_HANDLE RegisterThirdSetup(BrowserPlatform &p) {
  const EFI_GUID thirdGuid = {0x5E7A11D0, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x03}};
  Bytes third =
      PackageList(thirdGuid, {MainFormsPackage(), StringPackage("en-US", {u"Third Setup", u"x", u"Third Main"})});
  auto *db = p.hii->Database().Protocol();
  EFI_HII_HANDLE list = nullptr;
  if (db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(third.data()), p.otherDriver,
                         &list) != EFI_SUCCESS)
    return nullptr;
  return list;
}

// Two package lists offering a platform-setup form set: the browser asks which to open,
// comes back to the question when the chosen one is left, and Esc there ends SendForm.
TEST(FormBrowserSendForm, SeveralFormSetsAreOfferedInAChooser) {
  BrowserPlatform p;
  const EFI_HII_HANDLE thirdList = RegisterThirdSetup(p);
  ASSERT_NE(thirdList, nullptr);
  EFI_FORM_BROWSER2_PROTOCOL *fb = p.browser.Protocol();
  EFI_HII_HANDLE handles[] = {p.mainList, thirdList};
  p.console.Add(Keys("down\nenter\nesc\nup\nesc\n"));
  EFI_BROWSER_ACTION_REQUEST request = 0xFF;
  ASSERT_EQ(fb->SendForm(fb, handles, 2, nullptr, 0, nullptr, &request), EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_NONE);
  ASSERT_GE(p.console.screens.size(), 4u);
  const std::string &chooser = p.console.screens[0];
  EXPECT_TRUE(Contains(chooser, "Setup")) << chooser;
  EXPECT_NE(LineWith(chooser, "Test Setup"), "") << chooser;
  EXPECT_NE(LineWith(chooser, "Third Setup"), "") << chooser;
  // Down and Enter open the second: its form's title, from its own strings.
  bool openedThird = false;
  for (const std::string &screen : p.console.screens) openedThird = openedThird || Contains(screen, "Third Main");
  EXPECT_TRUE(openedThird);
  // Esc leaves it for the chooser again, with the selection where it was.
  const std::string &back = p.console.screens[p.console.screens.size() - 2];
  EXPECT_NE(back.find("> Third Setup"), std::string::npos) << back;
  EXPECT_NE(p.LastScreen().find("> Test Setup"), std::string::npos) << p.LastScreen();
  // The main list's driver never saw the third's questions.
  EXPECT_TRUE(p.mainAccess.Lines("open").empty());
}

TEST(FormBrowserSendForm, HomeEndAndPagesMoveInTheChooser) {
  struct Case {
    const char *script;
    bool third;  // the second offer, the third list, was opened
  } cases[] = {
      {"end\nenter\n", true}, {"pgdn\nenter\n", true}, {"end\nhome\nenter\n", false}, {"pgdn\npgup\nenter\n", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    BrowserPlatform p;
    const EFI_HII_HANDLE thirdList = RegisterThirdSetup(p);
    ASSERT_NE(thirdList, nullptr);
    EFI_FORM_BROWSER2_PROTOCOL *fb = p.browser.Protocol();
    EFI_HII_HANDLE handles[] = {p.mainList, thirdList};
    p.console.Add(Keys(c.script));
    EFI_BROWSER_ACTION_REQUEST request = 0xFF;
    ASSERT_EQ(fb->SendForm(fb, handles, 2, nullptr, 0, nullptr, &request), EFI_SUCCESS);
    EXPECT_EQ(Contains(p.LastScreen(), "Third Main"), c.third) << p.LastScreen();
    EXPECT_EQ(p.mainAccess.Lines("open").empty(), c.third);
  }
}

}  // namespace
