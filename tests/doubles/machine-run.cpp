/*
 * Runs a test body in a machine and carries failed checks back to the outer test as a message on
 * the link, then returns how the machine ended.
 */
#include "tests/doubles/machine-run.h"

#include <gtest/gtest.h>

namespace vesk::test {

namespace {

constexpr uint8_t kChecksFailed = vesk::host::kFirstMachineMessage;

}  // namespace

vesk::host::MachineEnd RunInMachine(const std::function<void()> &body) {
  bool failed = false;
  vesk::host::Result<vesk::host::MachineEnd> end = vesk::host::RunMachine(
      [&](vesk::host::MachineLink &link) {
        const auto tell = [&link] {
          if (::testing::Test::HasFailure()) link.Send(kChecksFailed, {});
        };
        // A reset never returns to the lines below, so the hook reports in that case. After a
        // normal return the hook is cleared and the report is made directly.
        link.OnReset(tell);
        body();
        link.OnReset({});
        tell();
        return 0;
      },
      [&failed](uint8_t kind, const std::string &) {
        if (kind == kChecksFailed) failed = true;
        return std::string();
      });
  if (!end) {
    ADD_FAILURE() << end.Error().message;
    return {};
  }
  EXPECT_FALSE(failed) << "a check inside the machine failed (its report is above)";
  EXPECT_NE(end->how, vesk::host::MachineEnd::How::kStopped) << "the machine " << end->Describe();
  return *end;
}

// The result points into the argument, which must outlive it.
const vesk::host::ResetRecord *ResetOf(const vesk::host::MachineEnd &end) {
  EXPECT_EQ(end.how, vesk::host::MachineEnd::How::kReset) << "the machine " << end.Describe();
  return end.how == vesk::host::MachineEnd::How::kReset ? &end.reset : nullptr;
}

}  // namespace vesk::test
