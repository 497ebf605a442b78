// A string question through the browser: typing, the driver's CHANGING and CHANGED,
// the length limits, a refusal, and the field the submit routes.
#include <gtest/gtest.h>

#include "browser-fixture.h"

namespace {

using namespace vesk::test;

constexpr EFI_QUESTION_ID kNameQuestion = 0x60;

// The main form set with one string question: 2 to 3 characters at storage offset 2
// (a 6-byte field), with a callback.
Bytes NameForm() {
  using namespace ifr;
  auto forms = FormsPackage(Scope(FormSet(kSetGuid, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
                                  VarStore(kSetGuid, 1, 8, "TestData"),
                                  Scope(Form(1, 3), Scope(String({.Prompt = 5,
                                                                  .Help = 6,
                                                                  .QuestionId = kNameQuestion,
                                                                  .VarStoreId = 1,
                                                                  .VarOffset = 2,
                                                                  .Flags = EFI_IFR_FLAG_CALLBACK},
                                                                 2, 3, 0)))));
  return ToBytes(forms);
}

bool Contains(const std::string &screen, const std::string &text) { return screen.find(text) != std::string::npos; }

TEST(FormBrowserString, TypedTextGoesThroughTheDriverIntoItsFieldAndIsSubmitted) {
  BrowserPlatform p;
  p.UpdateMainForms(NameForm());
  p.mainAccess.block = {9, 9, 'o', 0, 'l', 0, 'd', 0};
  p.Show("enter\ntype abcdef\nenter\nf10\n");  // more than 3 characters: the rest is not taken
  std::vector<std::string> changes = p.mainAccess.Lines("chang");
  EXPECT_EQ(changes, (std::vector<std::string>{"changing 96", "changed 96"}));
  // Only the string's field is routed, and it holds the 3 characters taken.
  ASSERT_EQ(p.mainAccess.routed.size(), 1u);
  std::vector<std::string> routes = p.mainAccess.Lines("route");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].rfind("route OFFSET=2&WIDTH=6&VALUE=", 0), 0u) << routes[0];
  EXPECT_EQ(p.mainAccess.block, (Bytes{9, 9, 'a', 0, 'b', 0, 'c', 0}));
  EXPECT_TRUE(Contains(p.LastScreen(), "abc")) << p.LastScreen();
}

TEST(FormBrowserString, SpaceAndBackspaceEditTheText) {
  BrowserPlatform p;
  p.UpdateMainForms(NameForm());
  p.Show("enter\ntype ab\nbackspace\nspace\ntype cd\nenter\n");  // "a c": d is one too many
  EXPECT_TRUE(Contains(p.LastScreen(), "[a c]")) << p.LastScreen();
  EXPECT_EQ(p.mainAccess.Lines("chang"), (std::vector<std::string>{"changing 96", "changed 96"}));
}

// The text a driver gives on RETRIEVE is shown, and is not a change waiting to be saved.
TEST(FormBrowserString, TextGivenOnRetrieveIsShownAndNoChange) {
  BrowserPlatform p;
  p.UpdateMainForms(NameForm());
  p.mainAccess.block = {0, 0, 'o', 0, 'l', 0, 'd', 0};
  p.mainAccess.onCallback = [](EFI_BROWSER_ACTION a, EFI_QUESTION_ID, EFI_IFR_TYPE_VALUE *v,
                               EFI_BROWSER_ACTION_REQUEST *) {
    if (a != EFI_BROWSER_ACTION_RETRIEVE) return EFI_UNSUPPORTED;
    v->string = 9;  // "Low" in the main strings
    return EFI_SUCCESS;
  };
  p.Show("f10\n");
  EXPECT_TRUE(Contains(p.LastScreen(), "[Low]")) << p.LastScreen();
  EXPECT_TRUE(Contains(p.LastScreen(), "No changes to save.")) << p.LastScreen();
  EXPECT_TRUE(p.mainAccess.routed.empty());
}

TEST(FormBrowserString, TooShortOrRefusedTextIsNotStored) {
  {
    BrowserPlatform p;
    p.UpdateMainForms(NameForm());
    p.mainAccess.block = {0, 0, 'o', 0, 'l', 0, 'd', 0};
    p.Show("enter\ntype a\nenter\n");
    EXPECT_TRUE(Contains(p.LastScreen(), "Please enter at least 2 characters.")) << p.LastScreen();
    EXPECT_TRUE(p.mainAccess.Lines("chang").empty());
  }
  {
    BrowserPlatform p;
    p.UpdateMainForms(NameForm());
    p.mainAccess.block = {0, 0, 'o', 0, 'l', 0, 'd', 0};
    p.mainAccess.onCallback = [](EFI_BROWSER_ACTION a, EFI_QUESTION_ID, EFI_IFR_TYPE_VALUE *,
                                 EFI_BROWSER_ACTION_REQUEST *) {
      return a == EFI_BROWSER_ACTION_CHANGING ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
    };
    p.Show("enter\ntype new\nenter\nenter\nf10\n");  // the second Enter dismisses the message
    EXPECT_TRUE(p.mainAccess.Lines("changed").empty());
    EXPECT_TRUE(p.mainAccess.routed.empty());  // nothing changed, nothing to save
    EXPECT_TRUE(Contains(p.LastScreen(), "old")) << p.LastScreen();
  }
}

}  // namespace
