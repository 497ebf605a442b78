// A form callback that comes back at another task priority level than the browser called
// it at is a platform fault, and the browser goes on at its own level.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser-fixture.h"

namespace vesk::test {
namespace {

TEST(FormCallbackLevel, ACallbackReturningRaisedIsAFault) {
  BrowserPlatform p;
  EFI_BOOT_SERVICES *bs = p.platform.BootServices();
  p.mainAccess.onCallback = [bs](EFI_BROWSER_ACTION a, EFI_QUESTION_ID, EFI_IFR_TYPE_VALUE *,
                                 EFI_BROWSER_ACTION_REQUEST *) {
    if (a == EFI_BROWSER_ACTION_FORM_OPEN) bs->RaiseTPL(TPL_CALLBACK);  // and no RestoreTPL
    return EFI_SUCCESS;
  };
  p.Show("esc\n");
  std::vector<std::string> faults = p.platform.TakeFaults();
  ASSERT_FALSE(faults.empty());
  for (const std::string &fault : faults) {
    EXPECT_THAT(fault, ::testing::HasSubstr("a form callback was called at TPL_APPLICATION and returned at "
                                            "TPL_CALLBACK"));
  }
  EXPECT_EQ(p.platform.CurrentTpl(), TPL_APPLICATION);
}

}  // namespace
}  // namespace vesk::test
