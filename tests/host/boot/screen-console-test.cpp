// Key scripts: what a scripted boot types into the browser.
#include "host/boot/screen-console.h"

#include <gtest/gtest.h>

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

}  // namespace
