// Fault reports fail the test they happen in: the listener every test program links
// (tests/doubles/fault-listener.cpp), seen from outside, in the test's own process and in
// a machine it runs. This program runs itself again with a set of planted tests,
// registered only then, and reads which of them failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/core/platform.h"
#include "support/fault-report.h"
#include "tests/doubles/fault-reports.h"
#include "tests/doubles/machine-run.h"

namespace {

using ::testing::HasSubstr;
using vesk::host::Platform;

// The parent sets this variable only on the child's command line. Its presence alone decides
// whether the planted tests exist, so an ordinary run neither lists nor runs tests that are meant
// to fail.
constexpr const char *kPlantVariable = "VESK_PLANT_FAULT_REPORTS";

// One row serves both processes: the child runs body as a test, and the parent reads fails and
// message to judge the child's output.
struct Planted {
  const char *name;
  void (*body)();
  bool fails;
  const char *message;  // in the output when it fails
};

// Captureless lambdas convert to the plain function pointer in body. Rows that must pass give no
// message, since they leave nothing to search for.
const Planted kPlanted[] = {
    {"DriverReport", [] { ReportFault("pcd-database-driver", "database lock taken twice"); }, true,
     "pcd-database-driver: database lock taken twice"},
    {"PlatformFaultNobodyTook",
     [] {
       Platform platform;
       platform.ReportFault("a planted fault");
     },
     true, "platform: a planted fault"},
    {"PlatformLeftRaised",
     [] {
       Platform platform;
       platform.BootServices()->RaiseTPL(TPL_NOTIFY);
     },
     true, "platform: the platform went at TPL_NOTIFY: a raised level was never restored"},
    {"BadFree",
     [] {
       Platform platform;
       int local = 0;
       platform.BootServices()->FreePool(&local);
     },
     true, "FreePool of a pointer that is no pool block"},
    {"DriverReportInAMachine",
     [] { vesk::test::RunInMachine([] { ReportFault("pcd-database-driver", "planted in a machine"); }); }, true,
     "pcd-database-driver: planted in a machine"},
    {"PlatformFaultInAMachine",
     [] {
       vesk::test::RunInMachine([] {
         Platform platform;
         platform.ReportFault("a planted machine fault");
       });
     },
     true, "platform: a planted machine fault"},
    {"ReportTakenByTheTest",
     [] {
       ReportFault("pcd-database-driver", "database lock taken twice");
       // Taking the report both counts it and removes it, so the listener finds nothing left to
       // fail the test for.
       EXPECT_EQ(vesk::test::TakeFaultReports().size(), 1u);
     },
     false, nullptr},
    {"PlatformFaultTakenByTheTest",
     [] {
       Platform platform;
       platform.ReportFault("a planted fault");
       EXPECT_EQ(platform.TakeFaults().size(), 1u);
     },
     false, nullptr},
    {"NoReport", [] { Platform platform; }, false, nullptr},
};

class PlantedTest : public ::testing::Test {
 public:
  explicit PlantedTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

// Runs during static initialisation, so the tests are registered before main starts them. The
// table must stay above it in this file to be ready by then.
[[maybe_unused]] const bool kPlantedRegistered = [] {
  if (std::getenv(kPlantVariable) == nullptr) return false;
  for (const Planted &p : kPlanted) {
    ::testing::RegisterTest("Planted", p.name, nullptr, nullptr, __FILE__, __LINE__,
                            [body = p.body]() -> ::testing::Test * { return new PlantedTest(body); });
  }
  return true;
}();

TEST(FaultReports, FailTheTestTheyHappenInUnlessItTakesThem) {
  // The link is resolved here because popen starts a shell, and inside the shell /proc/self/exe
  // would name the shell.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string command =
      std::string(kPlantVariable) + "=1 '" + self + "' --gtest_filter='Planted.*' --gtest_color=no 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  // Reads until the child closes its end, so a long output cannot fill the pipe and stall it
  // before pclose waits.
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  int status = pclose(pipe);
  // Six rows are planted to fail, so a zero exit status would mean their reports went unnoticed.
  EXPECT_NE(status, 0) << output;
  for (const Planted &p : kPlanted) {
    SCOPED_TRACE(p.name);
    std::string verdict = std::string(p.fails ? "[  FAILED  ] Planted." : "[       OK ] Planted.") + p.name;
    EXPECT_THAT(output, HasSubstr(verdict));
    if (p.message != nullptr) EXPECT_THAT(output, HasSubstr(p.message));
  }
}

}  // namespace
