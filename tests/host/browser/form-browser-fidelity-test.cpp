// Where a firmware browser is stricter than a convenient one, ours is too: drivers that
// only work with a kinder browser must fail here. One display language per package
// list, no BrowserCallback during form open, a form read again after a callback changed
// it without opening its questions twice, storage reached through configuration routing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "browser-fixture.h"
#include "host/hii/hii-config-routing.h"
#include "tests/doubles/machine-run.h"
#include "uefi/driver-binding.h"
#include "uefi/form-browser2.h"
#include "uefi/runtime-services.h"

namespace {

using namespace vesk::test;

bool Contains(const std::string &screen, const std::string &text) { return screen.find(text) != std::string::npos; }

size_t Count(const std::vector<std::string> &lines, const std::string &line) {
  size_t n = 0;
  for (const auto &l : lines) n += l == line ? 1 : 0;
  return n;
}

// PlatformLang as the host writes it: the platform refuses a language it does not offer
// from a driver, and the browser must still cope with one no list carries.
void SetPlatformLanguage(BrowserPlatform &p, const char *language) {
  p.platform.PutVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID,
                         EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_NON_VOLATILE,
                         std::vector<uint8_t>(language, language + std::strlen(language) + 1));
}

TEST(FormBrowserLanguage, OneLanguagePerListAndAMissingStringShowsEmpty) {
  struct Case {
    const char *platformLanguage;
    const char *countPrompt;  // what the Count line shows, "" for an empty prompt
    const char *title;        // the form's title
  };
  // French strings without "Count" (string 5 is empty of text: the package stops at 4).
  const Case cases[] = {
      {"fr-FR", "", "Principal"},
      {"en-US", "Count", "Main"},
      {"de-DE", "Count", "Main"},  // not offered: the list's first language
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.platformLanguage);
    BrowserPlatform p;
    p.UpdateMainList(
        {MainStrings(), StringPackage("fr-FR", {u"Réglages", u"Pour les essais", u"Principal", u"Général"})});
    SetPlatformLanguage(p, c.platformLanguage);
    p.Show("");
    std::string screen = p.LastScreen();
    EXPECT_TRUE(Contains(screen, c.title)) << screen;
    bool countShown = Contains(screen, "Count");
    EXPECT_EQ(countShown, std::string(c.countPrompt) == "Count") << screen;
  }
}

TEST(FormBrowserOpening, BrowserCallbackIsRefusedDuringFormOpen) {
  BrowserPlatform p;
  std::vector<EFI_STATUS> answers;
  p.mainAccess.onCallback = [&](EFI_BROWSER_ACTION a, EFI_QUESTION_ID q, EFI_IFR_TYPE_VALUE *,
                                EFI_BROWSER_ACTION_REQUEST *) {
    if (q != kCountQuestion || (a != EFI_BROWSER_ACTION_FORM_OPEN && a != EFI_BROWSER_ACTION_RETRIEVE)) {
      return EFI_UNSUPPORTED;
    }
    CHAR16 data[64];
    UINTN size = sizeof data;
    answers.push_back(
        p.browser.Protocol()->BrowserCallback(p.browser.Protocol(), &size, data, TRUE, &kSetGuid, u"TestData"));
    return EFI_UNSUPPORTED;
  };
  // Open form 1, go to form 2 ("More") and back: form 1 opens twice, the second time
  // with its values already read.
  p.Show("down\ndown\ndown\ndown\nenter\nesc\n");
  ASSERT_EQ(answers.size(), 4u);  // open, retrieve, open, retrieve
  EXPECT_EQ(answers[0], EFI_UNSUPPORTED);
  EXPECT_EQ(answers[1], EFI_SUCCESS);  // retrieve may read the uncommitted data
  EXPECT_EQ(answers[2], EFI_UNSUPPORTED);
  EXPECT_EQ(answers[3], EFI_SUCCESS);
}

// A form that a callback changes under the user is read again, not left: FORM_OPEN
// goes only to the question the change brought (each question has it once while the
// form stays entered), RETRIEVE to every callback question, and nothing is closed
// until the user leaves. The selection stays on the question it was on.
TEST(FormBrowserOpening, AFormChangedByACallbackIsReadAgainWithoutOpeningItTwice) {
  BrowserPlatform p;
  p.mainAccess.onCallback = [&](EFI_BROWSER_ACTION a, EFI_QUESTION_ID q, EFI_IFR_TYPE_VALUE *,
                                EFI_BROWSER_ACTION_REQUEST *) {
    if (q == kApplyQuestion && a == EFI_BROWSER_ACTION_CHANGED) p.UpdateMainForms(MainFormsPackageWithAddedAction());
    return EFI_UNSUPPORTED;
  };
  p.Show("down\ndown\ndown\nenter\n");  // Apply
  const auto &t = p.mainAccess.trace;
  auto changed = std::find(t.begin(), t.end(), "changed 33");
  ASSERT_NE(changed, t.end());
  const std::vector<std::string> after(changed + 1, t.end());
  const std::vector<std::string> expected = {"open 37",     "retrieve 37", "retrieve 16", "retrieve 18", "retrieve 32",
                                             "retrieve 33", "retrieve 35", "close 37",    "close 16",    "close 18",
                                             "close 32",    "close 33",    "close 35"};
  EXPECT_EQ(after, expected);
  EXPECT_EQ(Count(t, "open 16"), 1u);
  // The new action stands above Apply, which is still the one selected.
  const std::string screen = p.LastScreen();
  EXPECT_TRUE(Contains(screen, "  Added")) << screen;
  EXPECT_TRUE(Contains(screen, "> Apply")) << screen;
}

TEST(FormBrowserOpening, AFormOpenThatUpdatesItsOwnFormIsSentOncePerOpening) {
  BrowserPlatform p;
  p.mainAccess.onCallback = [&](EFI_BROWSER_ACTION a, EFI_QUESTION_ID q, EFI_IFR_TYPE_VALUE *,
                                EFI_BROWSER_ACTION_REQUEST *) {
    if (q == kCountQuestion && a == EFI_BROWSER_ACTION_FORM_OPEN) p.UpdateMainForms(MainFormsPackage(true));
    return EFI_UNSUPPORTED;
  };
  p.Show("");
  EXPECT_EQ(Count(p.mainAccess.trace, "open 16"), 1u);
  EXPECT_EQ(Count(p.mainAccess.trace, "retrieve 16"), 1u);
  EXPECT_TRUE(Contains(p.LastScreen(), "Added")) << p.LastScreen();
}

TEST(FormBrowserStorage, ValuesComeThroughConfigurationRoutingFieldByField) {
  {
    BrowserPlatform p;
    p.mainAccess.block = {5, 0, 1, 1, 9, 9, 9, 9};
    p.Show("");
    // Only the fields the questions use: bytes 4 to 7 belong to no question.
    EXPECT_EQ(p.mainAccess.Lines("extract"),
              std::vector<std::string>{"extract OFFSET=0&WIDTH=2&OFFSET=2&WIDTH=1&OFFSET=3&WIDTH=1"});
  }
  {
    // Without the routing protocol the browser cannot reach the driver at all, as on
    // firmware: it does not call the driver's own access protocol behind routing's back.
    BrowserPlatform p;
    ASSERT_EQ(p.platform.UninstallProtocol(p.hii->Handle(), EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID,
                                           p.hii->Routing().Protocol()),
              EFI_SUCCESS);
    p.Show("");
    EXPECT_TRUE(p.mainAccess.Lines("extract").empty());
    EXPECT_TRUE(Contains(p.LastScreen(), "Storage TestData unavailable")) << p.LastScreen();
  }
}

// A driver may reset the platform from inside any callback (the health manager reboots
// so): the reset ends the machine from there, whatever the browser was in the middle of.
TEST(FormBrowserReset, AResetFromAnyCallbackEndsTheMachine) {
  struct Case {
    const char *name;
    EFI_BROWSER_ACTION action;
    EFI_QUESTION_ID question;
    const char *keys;
  };
  const Case cases[] = {
      {"form open", EFI_BROWSER_ACTION_FORM_OPEN, kLevelQuestion, ""},
      {"retrieve", EFI_BROWSER_ACTION_RETRIEVE, kLevelQuestion, ""},
      {"changing of an action", EFI_BROWSER_ACTION_CHANGING, kApplyQuestion, "down\ndown\ndown\nenter\n"},
      {"changed of an action", EFI_BROWSER_ACTION_CHANGED, kApplyQuestion, "down\ndown\ndown\nenter\n"},
      {"changed of a one-of", EFI_BROWSER_ACTION_CHANGED, kLevelQuestion, "down\ndown\nenter\ndown\nenter\n"},
      {"changed of a number", EFI_BROWSER_ACTION_CHANGED, kCountQuestion, "type 5\nenter\n"},
      {"submitted", EFI_BROWSER_ACTION_SUBMITTED, kCountQuestion, "type 5\nenter\nf10\n"},
      {"form close", EFI_BROWSER_ACTION_FORM_CLOSE, kCountQuestion, "down\ndown\ndown\ndown\nenter\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BrowserPlatform p;
    p.mainAccess.onCallback = [&](EFI_BROWSER_ACTION a, EFI_QUESTION_ID q, EFI_IFR_TYPE_VALUE *,
                                  EFI_BROWSER_ACTION_REQUEST *) {
      if (a == c.action && q == c.question) {
        p.platform.RuntimeServices()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      }
      return EFI_UNSUPPORTED;
    };
    const vesk::host::MachineEnd end = vesk::test::RunInMachine([&] {
      p.Show(c.keys);
      ADD_FAILURE() << "the callback never reset the platform";
    });
    const vesk::host::ResetRecord *reset = vesk::test::ResetOf(end);
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->type, EfiResetWarm);
  }
}

// The main form set with one numeric question on the storage's first bytes, carrying
// the question flags given (and no callback).
Bytes FlaggedCountForm(uint8_t flags) {
  using namespace ifr;
  auto forms = FormsPackage(Scope(
      FormSet(kSetGuid, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID), VarStore(kSetGuid, 1, 8, "TestData"),
      Scope(Form(1, 3),
            Scope(Numeric<EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC>(
                {.Prompt = 5, .Help = 6, .QuestionId = kCountQuestion, .VarStoreId = 1, .VarOffset = 0, .Flags = flags},
                0, 100, 0)))));
  return ToBytes(forms);
}

TEST(FormBrowserQuestionFlags, AResetRequiredChangeAsksForAResetAsTheBrowserExits) {
  struct Case {
    const char *name;
    uint8_t flags;
    const char *keys;
    EFI_BROWSER_ACTION_REQUEST result;
  };
  const Case cases[] = {
      {"reset now", EFI_IFR_FLAG_RESET_REQUIRED, "type 7\nenter\nf10\nesc\nenter\n", EFI_BROWSER_ACTION_REQUEST_RESET},
      {"reset later", EFI_IFR_FLAG_RESET_REQUIRED, "type 7\nenter\nf10\nesc\nesc\n", EFI_BROWSER_ACTION_REQUEST_NONE},
      {"nothing saved", EFI_IFR_FLAG_RESET_REQUIRED, "esc\n", EFI_BROWSER_ACTION_REQUEST_NONE},
      {"no flag", 0, "type 7\nenter\nf10\nesc\nenter\n", EFI_BROWSER_ACTION_REQUEST_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BrowserPlatform p;
    p.UpdateMainForms(FlaggedCountForm(c.flags));
    EXPECT_EQ(p.Show(c.keys), c.result);
    bool asked = Contains(p.LastScreen(), "take effect only after a reset");
    EXPECT_EQ(asked, c.flags != 0 && std::string(c.keys) != "esc\n") << p.LastScreen();
  }
}

// A driver for the main device that logs its starts and stops.
struct LoggingBinding {
  EFI_DRIVER_BINDING_PROTOCOL protocol;  // first: This is the object
  EFI_HANDLE controller = nullptr;
  EFI_BOOT_SERVICES *bs = nullptr;
  std::vector<std::string> log;
};
LoggingBinding *gBinding = nullptr;

EFI_STATUS EFIAPI BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return controller == gBinding->controller ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *path = nullptr;
  EFI_STATUS st = gBinding->bs->OpenProtocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path,
                                             This->DriverBindingHandle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (st == EFI_SUCCESS) gBinding->log.push_back("start");
  return st;
}
EFI_STATUS EFIAPI BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, UINTN, EFI_HANDLE *) {
  gBinding->log.push_back("stop");
  return gBinding->bs->CloseProtocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, This->DriverBindingHandle, controller);
}

TEST(FormBrowserQuestionFlags, AReconnectRequiredChangeReconnectsTheDeviceWhenTheUserLeaves) {
  for (uint8_t flags : {uint8_t{EFI_IFR_FLAG_RECONNECT_REQUIRED}, uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(flags));
    BrowserPlatform p;
    LoggingBinding binding{.protocol = {BindingSupported, BindingStart, BindingStop, 0x10, nullptr, nullptr}};
    binding.controller = p.mainDriver;
    binding.bs = p.platform.BootServices();
    gBinding = &binding;
    EFI_HANDLE bindingHandle = nullptr;
    ASSERT_EQ(p.platform.InstallProtocol(&bindingHandle, EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding.protocol),
              EFI_SUCCESS);
    binding.protocol.ImageHandle = bindingHandle;
    binding.protocol.DriverBindingHandle = bindingHandle;
    ASSERT_EQ(binding.bs->ConnectController(p.mainDriver, nullptr, nullptr, FALSE), EFI_SUCCESS);
    p.UpdateMainForms(FlaggedCountForm(flags));
    p.Show("type 7\nenter\nf10\n");  // the script ends on the form: the browser exits
    std::vector<std::string> expected = {"start"};
    if (flags != 0) expected = {"start", "stop", "start"};
    EXPECT_EQ(binding.log, expected);
    binding.bs->DisconnectController(p.mainDriver, nullptr, nullptr);
    ASSERT_EQ(p.platform.UninstallProtocol(bindingHandle, EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding.protocol),
              EFI_SUCCESS);
    gBinding = nullptr;
  }
}

// A form whose questions each find their default another way (storage bytes 0..6).
Bytes DefaultsForm() {
  using namespace ifr;
  constexpr auto n16 = EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC;
  constexpr auto n8 = EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC;
  auto forms = FormsPackage(Scope(
      FormSet(kSetGuid, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID), DefaultStore(0, 0),
      VarStore(kSetGuid, 1, 8, "TestData"),
      Scope(
          Form(1, 3),
          // A nested default.
          Scope(Numeric<n16>({.Prompt = 5, .Help = 6, .QuestionId = 0x50, .VarStoreId = 1, .VarOffset = 0}, 0, 100, 0),
                Default<EFI_IFR_TYPE_NUM_SIZE_16>(0, 11)),
          // The driver's ALTCFG section wins over a nested default.
          Scope(Numeric<n8>({.Prompt = 5, .Help = 6, .QuestionId = 0x51, .VarStoreId = 1, .VarOffset = 2}, 0, 100, 0),
                Default<EFI_IFR_TYPE_NUM_SIZE_8>(0, 33)),
          // An option marked default.
          Scope(OneOf<EFI_IFR_NUMERIC_SIZE_1>(
                    {.Prompt = 8, .Help = 8, .QuestionId = 0x52, .VarStoreId = 1, .VarOffset = 3}, 0, 1, 0),
                OneOfOption<EFI_IFR_TYPE_NUM_SIZE_8>(9, 0, 0),
                OneOfOption<EFI_IFR_TYPE_NUM_SIZE_8>(10, EFI_IFR_OPTION_DEFAULT, 1)),
          // A check box's default flag.
          CheckBox({.Prompt = 7, .Help = 7, .QuestionId = 0x53, .VarStoreId = 1, .VarOffset = 4},
                   EFI_IFR_CHECKBOX_DEFAULT),
          // The driver's DEFAULT_STANDARD answer wins over everything.
          Scope(Numeric<n8>({.Prompt = 5,
                             .Help = 6,
                             .QuestionId = 0x54,
                             .VarStoreId = 1,
                             .VarOffset = 5,
                             .Flags = EFI_IFR_FLAG_CALLBACK},
                            0, 100, 0),
                Default<EFI_IFR_TYPE_NUM_SIZE_8>(0, 44)),
          // No default at all.
          Numeric<n8>({.Prompt = 5, .Help = 6, .QuestionId = 0x55, .VarStoreId = 1, .VarOffset = 6}, 0, 100, 0))));
  return ToBytes(forms);
}

TEST(FormBrowserDefaults, F9LoadsEachQuestionsDefaultByPriorityAndF10SavesThem) {
  BrowserPlatform p;
  p.UpdateMainForms(DefaultsForm());
  p.mainAccess.block = {1, 0, 2, 0, 0, 3, 9, 7};
  p.mainAccess.standardDefaults = u"OFFSET=2&WIDTH=1&VALUE=16";  // 22
  uint64_t offered = 0;
  p.mainAccess.onCallback = [&](EFI_BROWSER_ACTION a, EFI_QUESTION_ID q, EFI_IFR_TYPE_VALUE *v,
                                EFI_BROWSER_ACTION_REQUEST *) {
    if (a != EFI_BROWSER_ACTION_DEFAULT_STANDARD || q != 0x54) return EFI_UNSUPPORTED;
    offered = v->u8;
    v->u8 = 55;
    return EFI_SUCCESS;
  };
  p.Show("f9\n");
  EXPECT_TRUE(Contains(p.LastScreen(), "Defaults loaded")) << p.LastScreen();
  EXPECT_TRUE(p.mainAccess.routed.empty());  // nothing is saved before F10
  EXPECT_EQ(offered, 44u);                   // the driver is handed the default found so far

  BrowserPlatform q;
  q.UpdateMainForms(DefaultsForm());
  q.mainAccess.block = {1, 0, 2, 0, 0, 3, 9, 7};
  q.mainAccess.standardDefaults = u"OFFSET=2&WIDTH=1&VALUE=16";
  q.mainAccess.onCallback = p.mainAccess.onCallback;
  q.Show("f9\nf10\n");
  EXPECT_EQ(q.mainAccess.block, (Bytes{11, 0, 22, 1, 1, 55, 9, 7}));
}

}  // namespace
