// The real driver images, loaded from build/efi/ as the platform loads them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/boot/sample-platform.h"
#include "host/core/platform.h"
#include "tests/doubles/test-files.h"
#include "uefi/driver-binding.h"
#include "uefi/loaded-image.h"

namespace {

// The protocol the VLAN driver installs on every controller it started, by its value:
// the image is seen from outside, as another driver would see it.
constexpr EFI_GUID VLAN_CONTEXT_GUID = {0xE4F61863, 0xFE2C, 0x4B56, {0xA8, 0xF4, 0x08, 0x51, 0x9B, 0xC4, 0x39, 0xDF}};

std::vector<uint8_t> ReadImage(const char *name) {
  std::string path = std::string(VESK_BUILD_DIR) + "/efi/" + name + ".efi";
  return vesk::test::ReadTestFile(path);
}

EFI_HANDLE LoadAndStart(vesk::host::Platform &platform, const char *name, EFI_STATUS *entryStatus) {
  auto bytes = ReadImage(name);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(platform.LoadImageFromBuffer(bytes.data(), bytes.size(), nullptr, nullptr, &image), EFI_SUCCESS);
  *entryStatus = platform.StartImage(image);
  return image;
}

// The sample platform as vesk boot builds it: HOB list with the PCD hand-off, the DXE
// volume on its own handle, every driver loaded from the volume in its order.
TEST(ImageBoot, EveryDriverOfTheVolumeStartsOnTheSamplePlatform) {
  vesk::host::Platform platform;
  {
    vesk::host::SamplePlatform sample(platform);
    std::string error;
    ASSERT_EQ(
        sample.Prepare({std::string(VESK_BUILD_DIR) + "/efi/vesk-dxe.fv", std::string(VESK_BUILD_DIR) + "/samples/pcd"},
                       &error),
        EFI_SUCCESS)
        << error;
    auto results = sample.DispatchDrivers();
    ASSERT_EQ(results.size(), 4u);
    const char *order[] = {"pcd-database-driver", "platform-setup-driver", "vlan-config-driver",
                           "health-manager-driver"};
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].name, order[i]);
      EXPECT_EQ(results[i].loadStatus, EFI_SUCCESS) << results[i].name;
      EXPECT_EQ(results[i].entryStatus, EFI_SUCCESS) << results[i].name;
      auto *loaded = platform.LoadedImage(results[i].image);
      ASSERT_NE(loaded, nullptr);
      EXPECT_EQ(loaded->DeviceHandle, sample.VolumeHandle());
    }
    // The PCD driver found its database and serves it through its four protocols.
    const std::vector<std::string> pcd = {"PcdNative", "Pcd", "PcdNativeInfo", "GetPcdInfo"};
    EXPECT_EQ(results[0].installed, pcd);
  }
}

TEST(ImageBoot, VlanDriverPublishesBindingAndNamesAndUnloadRemovesThem) {
  vesk::host::Platform platform;
  EFI_STATUS status = EFI_LOAD_ERROR;
  EFI_HANDLE image = LoadAndStart(platform, "vlan-config-driver", &status);
  ASSERT_EQ(status, EFI_SUCCESS);

  auto *binding =
      static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(platform.GetInterface(image, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->Version, 0x0Au);
  EXPECT_EQ(binding->ImageHandle, image);
  EXPECT_EQ(binding->DriverBindingHandle, image);

  auto *name1 =
      static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(platform.GetInterface(image, EFI_COMPONENT_NAME_PROTOCOL_GUID));
  auto *name2 =
      static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(platform.GetInterface(image, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
  ASSERT_NE(name1, nullptr);
  ASSERT_NE(name2, nullptr);
  EXPECT_STREQ(name1->SupportedLanguages, "eng");
  EXPECT_STREQ(name2->SupportedLanguages, "en");

  // The image's own unload handler withdraws the three records; UnloadImage then
  // removes the image handle itself.
  ASSERT_NE(platform.LoadedImage(image)->Unload, nullptr);
  EXPECT_EQ(platform.BootServices()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_TRUE(platform.HandlesWithProtocol(EFI_DRIVER_BINDING_PROTOCOL_GUID).empty());
  EXPECT_TRUE(platform.HandlesWithProtocol(EFI_COMPONENT_NAME_PROTOCOL_GUID).empty());
  EXPECT_TRUE(platform.HandlesWithProtocol(EFI_COMPONENT_NAME2_PROTOCOL_GUID).empty());
  EXPECT_EQ(platform.OutstandingBlocks(image), 0u);
}

EFI_STATUS EFIAPI UnloadDoingNothing(EFI_HANDLE) { return EFI_SUCCESS; }

TEST(ImageBoot, AnUnloadHandlerLeavingTheVlanDriversProtocolsIsAPlatformFault) {
  vesk::host::Platform platform;
  EFI_STATUS status = EFI_LOAD_ERROR;
  EFI_HANDLE image = LoadAndStart(platform, "vlan-config-driver", &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  platform.LoadedImage(image)->Unload = UnloadDoingNothing;
  EXPECT_EQ(platform.BootServices()->UnloadImage(image), EFI_SUCCESS);
  std::vector<std::string> faults = platform.TakeFaults();
  std::string all;
  for (const std::string &fault : faults) all += fault + "\n";
  for (const char *name : {"DriverBinding", "ComponentName", "ComponentName2"}) {
    EXPECT_NE(all.find(std::string("its ") + name + " still installed"), std::string::npos) << all;
  }
  // Nothing that pointed into the freed image is left for a caller to jump into.
  EXPECT_TRUE(platform.HandlesWithProtocol(EFI_DRIVER_BINDING_PROTOCOL_GUID).empty());
}

// The real VLAN image on the sample platform's two network interfaces: connecting gives
// each its form set, and unloading stops both and leaves nothing of the driver behind.
TEST(ImageBoot, VlanDriverStartsOnBothInterfacesAndUnloadStopsThem) {
  vesk::host::Platform platform;
  vesk::host::SamplePlatform sample(platform);
  std::string error;
  ASSERT_EQ(sample.Prepare({std::string(VESK_BUILD_DIR) + "/efi/vesk-dxe.fv", ""}, &error), EFI_SUCCESS) << error;
  EFI_STATUS status = EFI_LOAD_ERROR;
  EFI_HANDLE image = LoadAndStart(platform, "vlan-config-driver", &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  sample.ConnectAll();

  std::vector<EFI_HANDLE> forms = platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID);
  ASSERT_EQ(forms.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EFI_HANDLE controller = sample.Network(i)->Controller();
    EXPECT_EQ(platform.OpenRecordCount(controller, EFI_VLAN_CONFIG_PROTOCOL_GUID, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
    EXPECT_TRUE(platform.HasProtocol(controller, VLAN_CONTEXT_GUID));
  }
  EXPECT_GT(platform.OutstandingBlocks(image), 0u);

  EXPECT_EQ(platform.BootServices()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_TRUE(platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(platform.OpenRecordCount(sample.Network(i)->Controller(), EFI_VLAN_CONFIG_PROTOCOL_GUID), 0u);
    EXPECT_FALSE(platform.HasProtocol(sample.Network(i)->Controller(), VLAN_CONTEXT_GUID));
  }
  EXPECT_EQ(platform.OutstandingBlocks(image), 0u) << platform.LeakReport();
}

// The vesk program end to end: every image reported with its status and protocols.
TEST(VeskBoot, PrintsOneLinePerImageAndSucceeds) {
  // No keys on standard input: the built-in tour runs after the boot lines.
  std::string command = std::string(VESK_BUILD_DIR) + "/bin/vesk boot </dev/null 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[512];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  int rc = pclose(pipe);
  EXPECT_EQ(rc, 0) << output;
  for (const char *name :
       {"pcd-database-driver", "platform-setup-driver", "vlan-config-driver", "health-manager-driver"}) {
    EXPECT_NE(output.find(name), std::string::npos) << output;
  }
  EXPECT_NE(output.find("DriverBinding, ComponentName, ComponentName2"), std::string::npos) << output;
  // pcd-database-driver is dispatched first.
  EXPECT_LT(output.find("pcd-database-driver"), output.find("vlan-config-driver"));
  EXPECT_NE(output.find("Front Page"), std::string::npos) << output;
}

}  // namespace
