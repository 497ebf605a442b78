// The call trace (vesk boot --trace) on a real image: the line format, the order and
// indentation of nested calls, outputs, and what it leaves out.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/hii/hii-services.h"
#include "tests/doubles/test-files.h"
#include "uefi/driver-binding.h"
#include "vesk-run-fixture.h"

namespace {

using vesk::host::Platform;

const std::string kEfi = std::string(VESK_BUILD_DIR) + "/efi";

struct Traced {
  Platform platform;
  std::vector<std::string> lines;
  EFI_HANDLE image = nullptr;

  explicit Traced(const char *driver) {
    platform.TraceCalls([this](const std::string &line) { lines.push_back(line); });
    std::vector<uint8_t> file = vesk::test::ReadTestFile(kEfi + "/" + driver + ".efi");
    EXPECT_EQ(platform.LoadImageFromBuffer(file.data(), file.size(), nullptr, nullptr, &image), EFI_SUCCESS);
    platform.SetImageName(image, driver);
  }
};

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return text;
}

TEST(CallTrace, EachCallIsOneLineWithItsArgumentsStatusAndLevelWrittenWhenItReturns) {
  Traced t("vlan-config-driver");
  ASSERT_EQ(t.platform.StartImage(t.image), EFI_SUCCESS);
  ASSERT_GE(t.lines.size(), 2u);
  const std::string all = Joined(t.lines);

  // [image] Service(Name=value, Out->value, InOut=before->after) = Status @ TPL
  const std::regex call(
      R"(  \[vlan-config-driver\] [A-Za-z0-9]+\(([A-Za-z0-9]+(=[^,()]*|->[^,()]*|=[^,()]*->[^,()]*))?)"
      R"((, [A-Za-z0-9]+(=[^,()]*|->[^,()]*))*\) = [A-Za-z ]+ @ TPL_[A-Z]+)");
  const std::regex entry(R"(\[vlan-config-driver\] called entry point\()"
                         R"(ImageHandle=#[0-9]+, SystemTable=0x[0-9a-f]+\) = Success @ TPL_APPLICATION)");
  // The entry point's own line comes once it has returned; its calls before it, two
  // spaces further in. (StartImage then connects the handles the driver touched: the
  // binding's Supported follows.)
  size_t at = 0;
  while (at < t.lines.size() && !std::regex_match(t.lines[at], entry)) {
    EXPECT_TRUE(std::regex_match(t.lines[at], call)) << t.lines[at];
    ++at;
  }
  ASSERT_LT(at, t.lines.size()) << all;
  EXPECT_GT(at, 0u) << all;
  // Installing the binding: a handle in and out, and each pair by protocol name.
  EXPECT_TRUE(std::regex_search(all, std::regex(R"(  \[vlan-config-driver\] InstallMultipleProtocolInterfaces\()"
                                                R"(Handle=#([0-9]+)->#\1, DriverBinding=0x[0-9a-f]+, )"
                                                R"(.*\) = Success @ TPL_APPLICATION)")))
      << all;
}

TEST(CallTrace, CallsIntoTheImageNestTheirOwnCallsAndHostCallsAreLeftOut) {
  Traced t("vlan-config-driver");
  ASSERT_EQ(t.platform.StartImage(t.image), EFI_SUCCESS);
  t.lines.clear();
  // Host code calling services is not traced; the binding it reaches is.
  EFI_HANDLE controller = nullptr;
  ASSERT_EQ(t.platform.InstallProtocol(&controller, EFI_DRIVER_BINDING_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.platform.BootServices()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  ASSERT_FALSE(t.lines.empty());
  const std::string all = Joined(t.lines);
  EXPECT_EQ(all.find("ConnectController"), std::string::npos) << all;
  const std::regex supported(
      R"(\[vlan-config-driver\] called DriverBinding.Supported\(This=0x[0-9a-f]+, ControllerHandle=#[0-9]+, )"
      R"(RemainingDevicePath=null\) = Unsupported @ TPL_APPLICATION)");
  EXPECT_TRUE(std::regex_match(t.lines.back(), supported)) << all;
  // What Supported asked for came before it, one level in; a failed call's output is "?".
  for (size_t i = 0; i + 1 < t.lines.size(); ++i) {
    EXPECT_EQ(t.lines[i].rfind("  [vlan-config-driver] ", 0), 0u) << t.lines[i];
    if (t.lines[i].find("OpenProtocol(") != std::string::npos && t.lines[i].find("= Unsupported") != std::string::npos)
      EXPECT_NE(t.lines[i].find("Interface->?"), std::string::npos) << t.lines[i];
  }

  t.platform.TraceCalls({});
  t.lines.clear();
  EXPECT_EQ(t.platform.BootServices()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_TRUE(t.lines.empty());
}

TEST(CallTrace, PoolAnImageAllocatesThroughTheTraceIsStillTheImages) {
  // Pool is attributed by the caller's address; the thunk between must not make it the
  // host's. Each AllocatePool line is written as the call returns: the newest block is
  // then the image's.
  {
    const char *driver = "health-manager-driver";  // it allocates at its entry point
    Platform platform;
    auto hii = vesk::host::InstallHiiServices(platform);
    ASSERT_TRUE(hii);
    std::vector<uint8_t> file = vesk::test::ReadTestFile(kEfi + "/" + driver + ".efi");
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(platform.LoadImageFromBuffer(file.data(), file.size(), nullptr, nullptr, &image), EFI_SUCCESS);
    size_t allocations = 0;
    platform.TraceCalls([&](const std::string &line) {
      if (line.find("] AllocatePool(") == std::string::npos || line.find(") = Success") == std::string::npos) return;
      ++allocations;
      ASSERT_FALSE(platform.OutstandingBlockList().empty());
      EXPECT_EQ(platform.OutstandingBlockList().back().owner, image) << line;
    });
    platform.StartImage(image);
    platform.TraceCalls({});
    EXPECT_GT(allocations, 0u);
    platform.TakeFaults();
  }
}

TEST(CallTrace, VeskBootRefusesATraceFileItCannotWriteBeforeBooting) {
  auto empty = vesk::e2e::VeskBoot("--trace=");
  EXPECT_EQ(empty.status, 2) << empty.output;
  EXPECT_NE(empty.output.find("--trace= needs a file name"), std::string::npos) << empty.output;
  auto unwritable = vesk::e2e::VeskBoot("--trace=/nonexistent-folder/trace.txt");
  EXPECT_EQ(unwritable.status, 2) << unwritable.output;
  EXPECT_NE(unwritable.output.find("cannot write the trace"), std::string::npos) << unwritable.output;
  EXPECT_EQ(unwritable.output.find("Boot 1 starts"), std::string::npos) << unwritable.output;
}

}  // namespace
