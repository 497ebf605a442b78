// UEFI drivers we did not write, as Debian ships them: the network drivers of the
// ipxe-qemu package, each the EFI image of a PCI option ROM. On the platform each must
// start as it does on real firmware, install its driver binding, answer Supported for
// every controller (none has the PCI I/O protocol it drives), be reported like our own
// drivers by vesk boot, and, where it has an unload handler, go without a trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/pi/option-rom.h"
#include "tests/doubles/test-files.h"
#include "uefi/device-path.h"
#include "uefi/driver-binding.h"
#include "uefi/pe-image.h"
#include "vesk-run-fixture.h"

namespace {

using vesk::host::Platform;

const std::string kRomFolder = "/usr/lib/ipxe/qemu/";

// Every EFI option ROM of ipxe-qemu; each is a network driver for one card qemu models.
const char *const kRoms[] = {"efi-e1000.rom", "efi-e1000e.rom",  "efi-eepro100.rom", "efi-ne2k_pci.rom",
                             "efi-pcnet.rom", "efi-rtl8139.rom", "efi-virtio.rom",   "efi-vmxnet3.rom"};

bool Installed(const std::string &rom) { return std::filesystem::exists(kRomFolder + rom); }

std::vector<uint8_t> DriverOf(const std::string &rom) {
  std::vector<uint8_t> bytes = vesk::test::ReadTestFile(kRomFolder + rom);
  auto file = vesk::host::OptionRomEfiImage(bytes.data(), bytes.size(), EFI_IMAGE_MACHINE_X64);
  EXPECT_TRUE(file) << rom << ": " << file.Error().message;
  return file ? *file : std::vector<uint8_t>{};
}

// A controller as a platform without a PCI bus model has them: a device path, nothing
// the driver can drive.
EFI_HANDLE Controller(Platform &platform, uint8_t device) {
  struct {
    ACPI_HID_DEVICE_PATH root;
    PCI_DEVICE_PATH pci;
    EFI_DEVICE_PATH_PROTOCOL end;
  } __attribute__((packed)) path{};
  path.root.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof path.root, 0}};
  path.root.HID = 0x0A0341D0;  // PNP0A03, a PCI root bridge
  path.pci.Header = {HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof path.pci, 0}};
  path.pci.Device = device;
  path.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(platform.CreateDeviceHandle(&path.root.Header, &handle), EFI_SUCCESS);
  return handle;
}

class ThirdPartyDriver : public testing::TestWithParam<const char *> {};

TEST_P(ThirdPartyDriver, StartsInstallsItsBindingAnswersEveryControllerAndUnloadsWithoutATrace) {
  const std::string rom = GetParam();
  if (!Installed(rom)) GTEST_SKIP() << kRomFolder << rom << " is not installed (Debian package ipxe-qemu)";
  const std::vector<uint8_t> driver = DriverOf(rom);
  ASSERT_FALSE(driver.empty());

  Platform platform;
  std::vector<EFI_HANDLE> controllers = {Controller(platform, 2), Controller(platform, 3)};
  const std::vector<EFI_HANDLE> handlesBefore = platform.Handles();
  const size_t blocksBefore = platform.TotalOutstandingBlocks();
  const size_t pagesBefore = platform.OutstandingPageAllocations();

  EFI_HANDLE image = nullptr;
  ASSERT_EQ(platform.LoadImageFromBuffer(driver.data(), driver.size(), nullptr, nullptr, &image), EFI_SUCCESS);
  ASSERT_EQ(platform.StartImage(image), EFI_SUCCESS);
  auto *binding =
      static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(platform.GetInterface(image, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  ASSERT_NE(binding, nullptr) << "no driver binding on the image handle";
  EXPECT_EQ(binding->ImageHandle, image);

  for (EFI_HANDLE controller : controllers) {
    EXPECT_EQ(binding->Supported(binding, controller, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(platform.BootServices()->ConnectController(controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
    EXPECT_EQ(platform.OpenRecordCount(controller, EFI_DEVICE_PATH_PROTOCOL_GUID), 0u);
  }

  if (platform.LoadedImage(image)->Unload == nullptr) {
    GTEST_SKIP() << rom << " has no unload handler: it stays for the rest of boot";
  }
  ASSERT_EQ(platform.UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(platform.LoadedImage(image), nullptr);
  EXPECT_EQ(platform.Handles(), handlesBefore);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), blocksBefore) << platform.LeakReport();
  EXPECT_EQ(platform.OutstandingPageAllocations(), pagesBefore);
  // Protocols or events left pointing into the unloaded image would be faults. These
  // drivers' unload handler raises the level to TPL_CALLBACK for its shutdown and
  // returns without restoring it: the platform reports that rule break and puts the
  // level back, as it does for any driver function.
  for (const std::string &fault : platform.TakeFaults()) {
    EXPECT_EQ(fault, "an unload handler was called at TPL_APPLICATION and returned at TPL_CALLBACK");
  }
  EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
}

INSTANTIATE_TEST_SUITE_P(IpxeQemu, ThirdPartyDriver, testing::ValuesIn(kRoms),
                         [](const testing::TestParamInfo<const char *> &info) {
                           std::string name = info.param;
                           name = name.substr(4, name.size() - 8);  // efi-<card>.rom
                           for (char &ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// The issue's own steps: the ROM added to a volume with vesk fv build --file and booted
// with vesk boot --efi-dir, traced to a file.
TEST(ThirdPartyDriverBoot, TheE1000DriverIsReportedLikeOursAndItsBindingAnswersEachController) {
  if (!Installed("efi-e1000.rom")) GTEST_SKIP() << kRomFolder << "efi-e1000.rom is not installed (ipxe-qemu)";
  std::string dir = vesk::e2e::TempPath("vesk-ipxe-", "volume");
  std::filesystem::create_directories(dir);
  auto build =
      vesk::e2e::Vesk("fv build -o " + dir + "/vesk-dxe.fv --file 5E2C1A77-0B3D-4E8A-9C61-2F4B8D0E7A15=" + kRomFolder +
                      "efi-e1000.rom,name=e1000");
  ASSERT_EQ(build.status, 0) << build.output;

  std::string trace = dir + "/trace.txt";
  auto boot = vesk::e2e::VeskBoot("--efi-dir " + dir + " --trace=" + trace);
  EXPECT_EQ(boot.status, 0) << boot.output;
  EXPECT_NE(boot.output.find("e1000                    Success            installed: DriverBinding, ComponentName2"),
            std::string::npos)
      << boot.output;

  std::ifstream in(trace);
  std::string line;
  size_t supported = 0, entry = 0;
  while (std::getline(in, line)) {
    if (line.rfind("[e1000] called entry point(", 0) == 0) {
      ++entry;
      EXPECT_NE(line.find(") = Success @ TPL_APPLICATION"), std::string::npos) << line;
    }
    if (line.rfind("[e1000] called DriverBinding.Supported(", 0) == 0) {
      ++supported;
      EXPECT_NE(line.find(") = Unsupported @ TPL_APPLICATION"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(entry, 1u);
  // vesk boot connects every handle, so the binding is asked about each of them.
  EXPECT_GE(supported, 10u);
}

}  // namespace
