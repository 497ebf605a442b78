// Key scripts: what a scripted boot types into the browser.
#include "host/boot/screen-console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(KeyScript, KeysCommentsAndTypingAreParsedAndUnknownKeysRefused) {
  std::vector<vesk::host::ScriptStep> steps;
  std::string error;
  ASSERT_TRUE(vesk::host::ParseKeyScript("# tour\ndown\n  ENTER  # open\n\ntype 4#2\nf10\nreset\n", &steps, &error));
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].keys[0].code, vesk::host::Key::kDown);
  EXPECT_EQ(steps[1].keys[0].code, vesk::host::Key::kEnter);
  ASSERT_EQ(steps[2].keys.size(), 3u);
  EXPECT_EQ(steps[2].keys[1].ch, u'#');
  EXPECT_EQ(steps[4].keys[0].code, vesk::host::Key::kReset);
  EXPECT_FALSE(vesk::host::ParseKeyScript("down\njump\n", &steps, &error));
  EXPECT_EQ(error, "line 2: unknown key 'jump'");
  EXPECT_FALSE(vesk::host::ParseKeyScript("type\n", &steps, &error));
}

TEST(KeyScript, SendNamesAFormSetByItsGuid) {
  std::vector<vesk::host::ScriptStep> steps;
  std::string error;
  ASSERT_TRUE(vesk::host::ParseKeyScript("send 4296d9f4-F6FC-4DDE-8685-8CE2D79D90F0\n", &steps, &error)) << error;
  ASSERT_EQ(steps.size(), 1u);
  const vesk::host::Key &key = steps[0].keys[0];
  EXPECT_EQ(key.code, vesk::host::Key::kFormSet);
  const EFI_GUID expected = {0x4296D9F4, 0xF6FC, 0x4DDE, {0x86, 0x85, 0x8C, 0xE2, 0xD7, 0x9D, 0x90, 0xF0}};
  EXPECT_EQ(std::memcmp(&key.formSet, &expected, sizeof expected), 0);
  for (const char *bad : {"send\n", "send 4296D9F4-F6FC-4DDE-8685-8CE2D79D90F\n", "send 4296D9F4+F6FC-4DDE-8685-8CE2D79D90F0\n",
                          "send 4296D9F4-F6FC-4DDE-8685-8CE2D79D90FG\n"}) {
    EXPECT_FALSE(vesk::host::ParseKeyScript(bad, &steps, &error)) << bad;
  }
}

}  // namespace
