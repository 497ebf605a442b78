// The machine a boot runs in: how it ended reaches the host, its messages are served in
// the order sent, calls get their answers, and its platform faults (a leak included,
// under LeakSanitizer) reach the host's fault sink.
#include "host/machine/machine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/platform.h"

namespace {

using vesk::host::MachineEnd;
using vesk::host::MachineLink;
using vesk::host::Platform;
using vesk::host::RunMachine;

std::vector<std::string> gFaults;
void KeepFault(const std::string &fault) { gFaults.push_back(fault); }

// Faults of the machine, kept instead of failing the test.
std::vector<std::string> FaultsOf(const std::function<int(MachineLink &)> &body, MachineEnd *end) {
  gFaults.clear();
  vesk::host::PlatformFaultSink previous = vesk::host::SetPlatformFaultSink(KeepFault);
  auto result = RunMachine(body);
  vesk::host::SetPlatformFaultSink(previous);
  EXPECT_TRUE(result.Ok()) << result.Error().message;
  if (result) *end = *result;
  return std::move(gFaults);
}

TEST(Machine, HowItEndedReachesTheHost) {
  struct Case {
    const char *name;
    int (*body)(MachineLink &);
    MachineEnd::How how;
    int status;
    const char *describe;
  };
  const Case cases[] = {
      {"returned", [](MachineLink &) { return 7; }, MachineEnd::How::kReturned, 7, "returned 7"},
      {"exited", [](MachineLink &) -> int { _exit(3); }, MachineEnd::How::kStopped, 3, "exited with status 3"},
      {"killed",
       [](MachineLink &) -> int {
         raise(SIGKILL);
         return 0;
       },
       MachineEnd::How::kStopped, 128 + SIGKILL, "killed by signal 9"},
      // An exception that leaves the body ends the machine as it ends a program; it
      // never goes on as a second copy of the host.
      {"threw", [](MachineLink &) -> int { throw std::runtime_error("thrown inside"); }, MachineEnd::How::kStopped,
       128 + SIGABRT, "killed by signal 6"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto end = RunMachine(c.body);
    ASSERT_TRUE(end.Ok()) << end.Error().message;
    EXPECT_EQ(end->how, c.how);
    EXPECT_EQ(end->status, c.status);
    EXPECT_EQ(end->Describe().rfind(c.describe, 0), 0u) << end->Describe();
  }
}

TEST(Machine, MessagesAreServedInOrderAndCallsAnswered) {
  std::vector<std::string> served;
  auto end = RunMachine(
      [](MachineLink &link) {
        link.Send(20, "one");
        std::string answer = link.Call(21, "two");
        link.Send(20, "got " + answer);
        link.OnReset([&link] { link.Send(20, "hand-over"); });
        Platform platform;
        platform.RuntimeServices()->ResetSystem(EfiResetShutdown, EFI_ABORTED, 0, nullptr);
        return 0;
      },
      [&served](uint8_t kind, const std::string &bytes) {
        served.push_back(std::to_string(kind) + " " + bytes);
        return kind == 21 ? std::string("answer to ") + bytes : std::string("ignored");
      });
  ASSERT_TRUE(end.Ok());
  EXPECT_EQ(served, (std::vector<std::string>{"20 one", "21 two", "20 got answer to two", "20 hand-over"}));
  ASSERT_EQ(end->how, MachineEnd::How::kReset);
  EXPECT_EQ(end->reset.type, EfiResetShutdown);
  EXPECT_EQ(end->reset.status, EFI_ABORTED);
}

TEST(Machine, ItsFaultsReachTheHostsSink) {
  MachineEnd end;
  std::vector<std::string> faults = FaultsOf(
      [](MachineLink &) {
        Platform platform;
        platform.ReportFault("a rule broken inside");
        return 0;  // the platform goes with the fault untaken
      },
      &end);
  EXPECT_EQ(end.how, MachineEnd::How::kReturned);
  EXPECT_EQ(faults, std::vector<std::string>{"a rule broken inside"});
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_LEAKS_ARE_CHECKED 1
#endif
#endif

TEST(Machine, ALeakInsideIsAFaultUnderLeakSanitizer) {
#ifndef VESK_LEAKS_ARE_CHECKED
  GTEST_SKIP() << "only a LeakSanitizer build checks a machine's heap";
#else
  MachineEnd end;
  std::vector<std::string> faults = FaultsOf(
      [](MachineLink &) {
        volatile int *lost = new int[4];
        lost = nullptr;
        return lost == nullptr ? 0 : 1;
      },
      &end);
  EXPECT_EQ(end.how, MachineEnd::How::kReturned);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("leaked"), std::string::npos) << faults[0];
#endif
}

}  // namespace
