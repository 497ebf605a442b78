// The VLAN form through the platform's own form browser, the way a user adds a VLAN.
// Routing finds a form's storage by the device path of the handle the form was
// published on, so a child published without its path has no storage: the browser
// shows no value for the id and priority and takes none, and no VLAN can be added.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/boot/screen-console.h"
#include "host/browser/form-browser.h"
#include "vlan-fixture.h"

namespace {

using vesk::host::Key;

class KeyList : public vesk::host::Console {
 public:
  explicit KeyList(const std::string &script) {
    std::vector<vesk::host::ScriptStep> steps;
    std::string error;
    EXPECT_TRUE(vesk::host::ParseKeyScript(script, &steps, &error)) << error;
    for (const auto &step : steps) keys_.insert(keys_.end(), step.keys.begin(), step.keys.end());
  }
  void Show(const vesk::host::Screen &screen) override { screens.push_back(screen.Text()); }
  Key ReadKey() override { return next_ < keys_.size() ? keys_[next_++] : Key{Key::kEnd, 0, {}}; }
  void Note(const std::string &) override {}
  std::vector<std::string> screens;

 private:
  std::vector<Key> keys_;
  size_t next_ = 0;
};

// The screen line whose prompt (from column 2) starts with `prompt`.
std::string LineWith(const std::string &screen, const std::string &prompt) {
  for (size_t start = 0; start < screen.size();) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(start, end - start);
    if (line.size() > 2 && line.compare(2, prompt.size(), prompt) == 0) return line;
    start = end + 1;
  }
  return {};
}

TEST(VlanThroughTheBrowser, AChildPublishedWithoutItsDevicePathHasNoStorageAndAddsNoVlan) {
  for (const bool withPath : {true, false}) {
    SCOPED_TRACE(withPath ? "with its device path" : "without its device path");
    vesk::test::VlanHarness harness(false);
    vesk::host::FormBrowser browser(harness.platform);
    ASSERT_EQ(browser.Install(), EFI_SUCCESS);
    // Into the configuration menu; VLAN id 100, priority 5, Add VLAN.
    KeyList console("enter\ntype 100\nenter\ndown\ntype 5\nenter\ndown\nenter\n");
    browser.SetConsole(&console);
    ASSERT_EQ(harness.Load(), EFI_SUCCESS);
    auto nic = harness.AddInterface();
    ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
    VlanControllerContext *context = harness.Context(nic->Controller());
    ASSERT_NE(context, nullptr);
    if (!withPath) {
      ASSERT_EQ(harness.platform.UninstallProtocol(context->Child, EFI_DEVICE_PATH_PROTOCOL_GUID, context->ChildPath),
                EFI_SUCCESS);
    }
    EFI_HII_HANDLE list = context->PackageListHandle;
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    ASSERT_EQ(browser.Protocol()->SendForm(browser.Protocol(), &list, 1, &VLAN_FORMSET_GUID, 0, nullptr, &request),
              EFI_SUCCESS);
    EXPECT_EQ(nic->Vlans().size(), withPath ? 1u : 0u);
    ASSERT_GE(console.screens.size(), 2u);
    const std::string &opened = console.screens[0];
    const std::string &menu = console.screens[1];  // the menu as it opened
    if (withPath) {
      EXPECT_NE(LineWith(menu, "  VLAN ID").find("[0]"), std::string::npos) << menu;
      EXPECT_NE(console.screens.back().find("VLAN ID: 100, Priority:5"), std::string::npos) << console.screens.back();
    } else {
      EXPECT_NE(opened.find("Storage VlanNvData unavailable: Invalid Parameter"), std::string::npos) << opened;
      // Neither field can be reached: the cursor rests on Add VLAN, and the typed keys
      // went nowhere.
      EXPECT_NE(LineWith(menu, "  VLAN ID").find("[?]"), std::string::npos) << menu;
      EXPECT_NE(LineWith(menu, "  Priority").find("[?]"), std::string::npos) << menu;
      EXPECT_EQ(LineWith(menu, "Add VLAN").rfind("> Add VLAN", 0), 0u) << menu;
      // The child as the driver published it, for its Stop.
      EFI_HANDLE child = context->Child;
      ASSERT_EQ(harness.platform.InstallProtocol(&child, EFI_DEVICE_PATH_PROTOCOL_GUID, context->ChildPath),
                EFI_SUCCESS);
    }
    browser.SetConsole(nullptr);
  }
}

}  // namespace
