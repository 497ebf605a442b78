// A ref4 that names its target form set by the device path text of the device that
// publishes it: the browser turns the text into a binary path through the platform's
// device-path-from-text protocol and opens the form set on the device with that path.
#include <gtest/gtest.h>

#include <string>

#include "browser-fixture.h"
#include "host/hii/hii-strings.h"

namespace {

using namespace vesk::test;

constexpr EFI_QUESTION_ID kLinkQuestion = 0x40;
constexpr EFI_GUID kNoGuid = {};

// The fixture's devices carry one vendor hardware node: kSetGuid with its last byte
// replaced by the device's tag (main 1, other 2; nothing publishes on 3).
constexpr const char16_t *kOtherDeviceText = u"VenHw(5E7A11D0-1111-4222-8333-444455556602)";
constexpr const char16_t *kUnusedDeviceText = u"VenHw(5E7A11D0-1111-4222-8333-444455556603)";

bool AnyScreenHas(const ListConsole &console, const std::string &text) {
  for (const std::string &s : console.screens) {
    if (s.find(text) != std::string::npos) return true;
  }
  return false;
}

// Replaces the main form set with one form holding a single ref4 to `formSet` on the
// device whose path text is `pathText` (added to the main list's strings).
void LinkMainFormTo(BrowserPlatform &p, const EFI_GUID &formSet, const char16_t *pathText) {
  EFI_HII_STRING_PROTOCOL *strings = p.hii->Strings().Protocol();
  EFI_STRING_ID pathId = 0;
  ASSERT_EQ(strings->NewString(strings, p.mainList, &pathId, "en-US", nullptr,
                               reinterpret_cast<const CHAR16 *>(pathText), nullptr),
            EFI_SUCCESS);
  using namespace ifr;
  // Strings 1..3 are the main set's title, help and form title; 15 is "Other".
  auto forms = FormsPackage(
      Scope(FormSet(kSetGuid, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
            Scope(Form(1, 3), Ref4({.Prompt = 15, .Help = 15, .QuestionId = kLinkQuestion}, 0, 0, formSet, pathId))));
  p.UpdateMainForms(ToBytes(forms));
}

TEST(FormBrowserReferences, Ref4OpensTheFormSetOnTheDeviceItsPathTextNames) {
  struct Case {
    const char *what;
    EFI_GUID formSet;
    const char16_t *path;
    bool opens;
  } cases[] = {
      {"form set and device", kOtherSetGuid, kOtherDeviceText, true},
      // No form set GUID: only the device path picks the other form set.
      {"device only", kNoGuid, kOtherDeviceText, true},
      // The form set exists, but not on the device the path names.
      {"form set on another device", kOtherSetGuid, kUnusedDeviceText, false},
      // Other text forms of the same path: the binary paths are what is compared.
      {"lower-case GUID", kOtherSetGuid, u"VenHw(5e7a11d0-1111-4222-8333-444455556602)", true},
      {"generic node", kOtherSetGuid, u"HardwarePath(4,D0117A5E111122428333444455556602)", true},
      {"leading slash", kOtherSetGuid, u"/VenHw(5E7A11D0-1111-4222-8333-444455556602)", true},
      {"malformed text", kOtherSetGuid, u"VenHw(5E7A11D0", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    BrowserPlatform p;
    LinkMainFormTo(p, c.formSet, c.path);
    p.Show("enter\nesc\nesc\n");
    EXPECT_EQ(AnyScreenHas(p.console, "Other Form"), c.opens) << p.LastScreen();
    EXPECT_EQ(AnyScreenHas(p.console, "The target form set is not available."), !c.opens) << p.LastScreen();
    if (c.opens) {
      std::vector<std::string> expected = {"open 1", "extract OFFSET=0&WIDTH=1", "retrieve 1", "close 1"};
      EXPECT_EQ(p.otherAccess.trace, expected);
    } else {
      EXPECT_TRUE(p.otherAccess.trace.empty());
    }
  }
}

}  // namespace
