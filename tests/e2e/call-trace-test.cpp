// The call trace (vesk boot --trace) on a real image: the line format, the order and
// indentation of nested calls, outputs, the calls to the protocols the platform serves,
// and what it leaves out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "host/boot/sample-platform.h"
#include "host/core/platform.h"
#include "host/devices/network-interface.h"
#include "host/hii/hii-database.h"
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

std::string Hex(const void *pointer) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

// The members of the protocols the platform serves trace themselves: the interface a
// driver is handed is the platform's own (found by LocateProtocol, called as This), the
// call is under the driver that made it, and the host's own calls and a trace switched
// off write nothing.
TEST(CallTrace, CallsToTheProtocolsThePlatformServesAreTracedOnTheirOwnInterfaces) {
  Platform platform;
  vesk::host::SamplePlatform sample(platform);
  std::string error;
  ASSERT_EQ(sample.Prepare({kEfi + "/vesk-dxe.fv", ""}, &error), EFI_SUCCESS) << error;
  std::vector<std::string> lines;
  platform.TraceCalls([&](const std::string &line) { lines.push_back(line); });
  std::vector<uint8_t> file = vesk::test::ReadTestFile(kEfi + "/vlan-config-driver.efi");
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(platform.LoadImageFromBuffer(file.data(), file.size(), nullptr, nullptr, &image), EFI_SUCCESS);
  platform.SetImageName(image, "vlan-config-driver");
  ASSERT_EQ(platform.StartImage(image), EFI_SUCCESS);
  sample.ConnectAll();
  const std::string all = Joined(lines);

  const std::string database = Hex(sample.Hii()->Database().Protocol());
  EXPECT_NE(all.find("[vlan-config-driver] LocateProtocol(Protocol=HiiDatabase, Registration=null, Interface->" +
                     database + ")"),
            std::string::npos)
      << all;
  // Once for each card it starts on, inside the binding's Start.
  const std::regex newList(R"(  \[vlan-config-driver\] HiiDatabase\.NewPackageList\(This=)" + database +
                           R"(, PackageList=0x[0-9a-f]+, DriverHandle=#[0-9]+, Handle->0x[0-9a-f]+\))"
                           R"( = Success @ TPL_APPLICATION)");
  size_t lists = 0;
  for (const std::string &line : lines) lists += std::regex_match(line, newList) ? 1 : 0;
  EXPECT_EQ(lists, 2u) << all;
  // A pointer a member returns, and its inputs by their UEFI names.
  EXPECT_TRUE(
      std::regex_search(all, std::regex(R"(\[vlan-config-driver\] DevicePathUtilities\.AppendDeviceNode\()"
                                        R"(DevicePath=0x[0-9a-f]+, DeviceNode=0x[0-9a-f]+\) = 0x[0-9a-f]+ @ )")))
      << all;

  // The host calling a member is not traced.
  lines.clear();
  UINTN size = 0;
  EFI_HII_DATABASE_PROTOCOL *db = sample.Hii()->Database().Protocol();
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(lines.empty()) << Joined(lines);

  // Switched off, the driver's calls (stopping and starting again on a card) write nothing.
  platform.TraceCalls({});
  EFI_HANDLE card = sample.Network(0)->Controller();
  EXPECT_EQ(platform.BootServices()->DisconnectController(card, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(platform.BootServices()->ConnectController(card, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(lines.empty()) << Joined(lines);
}

// vesk boot --trace through the driver health manager's page: the drivers' calls to the
// firmware volume, the HII string protocol and the sample health drivers, and the
// browser's calls into a driver's form callback with the calls it made meanwhile.
TEST(CallTrace, VeskBootTracesWhatTheDriversAskOfThePlatformsProtocols) {
  const std::string keys = vesk::e2e::TempPath("vesk-trace-", "health.keys");
  const std::string trace = vesk::e2e::TempPath("vesk-trace-", "trace.txt");
  std::ofstream(keys) << "down\nenter\n";
  auto run = vesk::e2e::VeskBoot("--script " + keys + " --trace=" + trace);
  std::remove(keys.c_str());
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream in(trace);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(trace.c_str());

  const char *pinned[] = {
      // The PCD driver reads the RAW section of its own file: a buffer allocated for it.
      R"(  \[pcd-database-driver\] FirmwareVolume2\.ReadSection\(This=0x[0-9a-f]+, )"
      R"(NameGuid=80CF7257-87AB-47F9-A3FE-D50B76D89541, SectionType=0x19, SectionInstance=0, )"
      R"(Buffer=null->0x[0-9a-f]+, BufferSize=0->[1-9][0-9]*, AuthenticationStatus->0x0\) = Success @ TPL_APPLICATION)",
      // A string asked for its size first: no text until the call succeeded.
      R"(\[health-manager-driver\] HiiString\.GetString\(This=0x[0-9a-f]+, Language="en-US", )"
      R"(PackageList=0x[0-9a-f]+, StringId=[0-9]+, String->\?, StringSize=0->18, StringFontInfo=null\))"
      R"( = Buffer Too Small @ TPL_APPLICATION)",
      R"(\[health-manager-driver\] HiiString\.GetString\(This=0x[0-9a-f]+, Language="en-US", )"
      R"(PackageList=0x[0-9a-f]+, StringId=[0-9]+, String->L"Healthy\.", StringSize=18->18, StringFontInfo=null\))"
      R"( = Success @ TPL_APPLICATION)",
      R"(\[health-manager-driver\] DriverHealth\.GetHealthStatus\(This=0x[0-9a-f]+, ControllerHandle=#[0-9]+, )"
      R"(ChildHandle=null, HealthStatus->Failed, MessageList->0x[0-9a-f]+, FormHiiHandle->null\) = Success @ )",
      R"(\[health-manager-driver\] ComponentName2\.GetControllerName\(This=0x[0-9a-f]+, ControllerHandle=#[0-9]+, )"
      R"(ChildHandle=null, Language="en-US", ControllerName->L"RAID Array"\) = Success @ TPL_APPLICATION)",
      // The form callback's own line comes after the calls it made, which are one step in.
      R"(\n  \[health-manager-driver\] [^\n]*\n\[health-manager-driver\] called HiiConfigAccess\.Callback\()"
      R"(This=0x[0-9a-f]+, Action=3, QuestionId=[0-9]+, Type=0x[0-9a-f]+, Value=0x[0-9a-f]+, ActionRequest->0\))"
      R"( = Success @ TPL_APPLICATION)",
  };
  for (const char *line : pinned) EXPECT_TRUE(std::regex_search(all, std::regex(line))) << line << "\n" << all;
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
