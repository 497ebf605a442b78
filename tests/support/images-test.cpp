// The four firmware images on the simulated platform: each entry prologue runs inside a
// loaded PE32+ image, the VLAN image publishes its driver model and its unload handler
// withdraws it without touching another driver. Also the pool operations against the
// platform's own pool accounting.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tests/doubles/test-files.h"

namespace {

using vesk::host::Platform;

// Runs the built VLAN driver image inside a simulated platform and inspects what it publishes and
// what its unload takes away. LoadAndStart turns an .efi file into a started image handle, and
// InterfaceOn fetches the protocols found on such a handle. The unload test puts a small host
// driver beside the image; its callbacks reach the platform through Platform::Current(), since
// their fixed signatures have no parameter for it. The pool test needs no image but must bind the
// support code to its platform before the first pool call. Each test has a Platform of its own, so
// block counts do not carry over.
std::vector<uint8_t> ReadImage(const std::string &name) {
  return vesk::test::ReadTestFile(std::string(VESK_BUILD_DIR) + "/efi/" + name + ".efi");
}

// Hands back the image handle and puts the start status in started. If loading gives no handle,
// the status becomes EFI_LOAD_ERROR and nothing is started. The checks here are non-fatal because
// GoogleTest's fatal ones need a function returning void, so callers must test the status
// themselves.
EFI_HANDLE LoadAndStart(Platform &platform, const std::string &name, EFI_STATUS *started) {
  std::vector<uint8_t> bytes = ReadImage(name);
  EXPECT_FALSE(bytes.empty()) << name << ".efi not built";
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(platform.LoadImageFromBuffer(bytes.data(), bytes.size(), nullptr, nullptr, &image), EFI_SUCCESS);
  *started = image == nullptr ? EFI_LOAD_ERROR : platform.StartImage(image);
  return image;
}

// The cast is unchecked: T has to be the structure that the GUID stands for. A null interface
// stays null, so callers assert before they dereference.
template <typename T>
T *InterfaceOn(Platform &platform, EFI_HANDLE handle, const EFI_GUID &guid) {
  return static_cast<T *>(platform.GetInterface(handle, guid));
}

// The other three images need their platform content (firmware volume, HOB list, HII
// services) to start; the end-to-end tests boot them on the sample platform.
TEST(Images, DriverModelImageStartsAndStaysResidentWithoutAllocating) {
  Platform platform;
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HANDLE image = LoadAndStart(platform, "vlan-config-driver", &status);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_NE(platform.LoadedImage(image), nullptr);
  // Counted for this image's handle, so blocks belonging to the platform itself do not matter.
  EXPECT_EQ(platform.OutstandingBlocks(image), 0u) << platform.LeakReport();
  EXPECT_TRUE(platform.HasProtocol(image, EFI_DRIVER_BINDING_PROTOCOL_GUID));
}

TEST(Images, VlanImagePublishesItsDriverModel) {
  Platform platform;
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HANDLE image = LoadAndStart(platform, "vlan-config-driver", &status);
  ASSERT_EQ(status, EFI_SUCCESS);

  auto *binding = InterfaceOn<EFI_DRIVER_BINDING_PROTOCOL>(platform, image, EFI_DRIVER_BINDING_PROTOCOL_GUID);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->Version, 0x0Au);
  // The binding sits on the image's own handle, so both handle fields must name the handle it was
  // looked up on.
  EXPECT_EQ(binding->ImageHandle, image);
  EXPECT_EQ(binding->DriverBindingHandle, image);
  auto *name = InterfaceOn<EFI_COMPONENT_NAME_PROTOCOL>(platform, image, EFI_COMPONENT_NAME_PROTOCOL_GUID);
  auto *name2 = InterfaceOn<EFI_COMPONENT_NAME2_PROTOCOL>(platform, image, EFI_COMPONENT_NAME2_PROTOCOL_GUID);
  ASSERT_NE(name, nullptr);
  ASSERT_NE(name2, nullptr);
  // The two protocols use different language code forms: the older one three-letter codes, the
  // newer one tags such as "en".
  EXPECT_STREQ(name->SupportedLanguages, "eng");
  EXPECT_STREQ(name2->SupportedLanguages, "en");

  // The records and the unload handler live inside the relocated image.
  const EFI_LOADED_IMAGE_PROTOCOL *loaded = platform.LoadedImage(image);
  const auto base = reinterpret_cast<uintptr_t>(loaded->ImageBase);
  // Half-open range: the address just past the image's last byte counts as outside.
  auto inside = [&](const void *p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    return a >= base && a < base + loaded->ImageSize;
  };
  ASSERT_NE(loaded->Unload, nullptr);
  // These addresses are stored as data in the image, so they are right only if relocation adjusted
  // them to the load address.
  EXPECT_TRUE(inside(reinterpret_cast<const void *>(loaded->Unload)));
  EXPECT_TRUE(inside(binding));
  EXPECT_TRUE(inside(reinterpret_cast<const void *>(binding->Supported)));
  EXPECT_TRUE(inside(name2->SupportedLanguages));
}

// A host driver that manages every controller carrying its protocol, to show that
// unloading the VLAN image leaves another driver's controllers connected.
constexpr EFI_GUID kWidgetProtocol = {0x6B1D2D3A, 0x51E4, 0x4C1F, {0x9C, 0x10, 0x2E, 0x35, 0x77, 0x0A, 0x41, 0x02}};
// Counts stops across the callbacks; a test that relies on it has to reset it first.
int widgetStops = 0;

// A test open just reports whether the protocol is there. It leaves no open record, so there is
// nothing to close.
EFI_STATUS EFIAPI WidgetSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *) {
  void *widget = nullptr;
  return Platform::Current()->BootServices()->OpenProtocol(
      Controller, &kWidgetProtocol, &widget, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Opening by driver leaves the record that marks the controller as managed. The unload test counts
// these records to see whether the connection survived.
EFI_STATUS EFIAPI WidgetStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *widget = nullptr;
  return Platform::Current()->BootServices()->OpenProtocol(
      Controller, &kWidgetProtocol, &widget, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

// Closing must name the same agent and controller handles as the open in WidgetStart, or the
// record is not found. The count goes up before the close, so a stop whose close fails is still
// seen.
EFI_STATUS EFIAPI WidgetStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  ++widgetStops;
  return Platform::Current()->BootServices()->CloseProtocol(Controller, &kWidgetProtocol, This->DriverBindingHandle,
                                                            Controller);
}

TEST(Images, VlanUnloadLeavesAnotherDriverAlone) {
  Platform platform;
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HANDLE image = LoadAndStart(platform, "vlan-config-driver", &status);
  ASSERT_EQ(status, EFI_SUCCESS);

  // The two handle fields stay null until the first install creates the driver's handle. They must
  // be filled in before connecting, because the callbacks pass DriverBindingHandle as their agent.
  EFI_DRIVER_BINDING_PROTOCOL widgetBinding = {WidgetSupported, WidgetStart, WidgetStop, 0x10, nullptr, nullptr};
  EFI_HANDLE widgetDriver = nullptr;
  // Stands in for a name protocol; the test compares its address and nothing else.
  int widgetName2 = 0;
  ASSERT_EQ(platform.InstallProtocol(&widgetDriver, EFI_DRIVER_BINDING_PROTOCOL_GUID, &widgetBinding), EFI_SUCCESS);
  ASSERT_EQ(platform.InstallProtocol(&widgetDriver, EFI_COMPONENT_NAME2_PROTOCOL_GUID, &widgetName2), EFI_SUCCESS);
  widgetBinding.ImageHandle = widgetDriver;
  widgetBinding.DriverBindingHandle = widgetDriver;
  int widget = 0;
  EFI_HANDLE controller = nullptr;
  ASSERT_EQ(platform.InstallProtocol(&controller, kWidgetProtocol, &widget), EFI_SUCCESS);
  ASSERT_EQ(platform.BootServices()->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Proves the widget driver really is connected; without this the checks after the unload would
  // mean little.
  ASSERT_EQ(platform.OpenRecordCount(controller, kWidgetProtocol, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  // Reset after connecting, so that any stop counted below comes from the unload.
  widgetStops = 0;

  EXPECT_EQ(platform.UnloadImage(image), EFI_SUCCESS);

  EXPECT_EQ(widgetStops, 0);
  EXPECT_EQ(platform.OpenRecordCount(controller, kWidgetProtocol, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  EXPECT_EQ(platform.GetInterface(widgetDriver, EFI_DRIVER_BINDING_PROTOCOL_GUID), &widgetBinding);
  EXPECT_EQ(platform.GetInterface(widgetDriver, EFI_COMPONENT_NAME2_PROTOCOL_GUID), &widgetName2);
  // Nothing of the VLAN driver is left: its image handle went with its last protocols,
  // and its handle array went back to the pool.
  EXPECT_EQ(platform.HandlesWithProtocol(EFI_DRIVER_BINDING_PROTOCOL_GUID), std::vector<EFI_HANDLE>{widgetDriver});
  // The widget driver installs no protocol of this older kind, so the list must be empty, whereas
  // the newer kind still has the widget's handle.
  EXPECT_TRUE(platform.HandlesWithProtocol(EFI_COMPONENT_NAME_PROTOCOL_GUID).empty());
  EXPECT_EQ(platform.HandlesWithProtocol(EFI_COMPONENT_NAME2_PROTOCOL_GUID), std::vector<EFI_HANDLE>{widgetDriver});
  EXPECT_EQ(platform.OutstandingBlocks(image), 0u) << platform.LeakReport();
  EXPECT_EQ(platform.InvalidFrees(), 0u);
}

TEST(PlatformPool, FailedReallocateKeepsTheOldBlockAndLeaksNothing) {
  Platform platform;
  ResetPlatformBinding();
  // The pool calls below have to work on this test's platform, so its system table is handed over
  // first. This also precedes the block count, which keeps anything allocated here out of the
  // comparison.
  RunPcdDatabasePrologue(nullptr, platform.SystemTable());
  const size_t before = platform.TotalOutstandingBlocks();
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  void *block = PoolAllocateCopy(sizeof data, data);
  ASSERT_NE(block, nullptr);

  platform.FailAllocationAt(1);
  // After a refusal the caller still owns the old block, with its 9 bytes intact, and can try
  // again or free it.
  EXPECT_EQ(PoolReallocate(sizeof data, 32, block), nullptr);
  EXPECT_EQ(std::memcmp(block, data, sizeof data), 0);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), before + 1);

  // The refusal was for a single allocation, so the same call now succeeds. From here grown
  // replaces block, which must not be used or freed again.
  void *grown = PoolReallocate(sizeof data, 32, block);
  ASSERT_NE(grown, nullptr);
  // Just the 9 bytes carried over are compared; the other 23 are left open.
  EXPECT_EQ(std::memcmp(grown, data, sizeof data), 0);
  // Still one block more than at the start: the new one came and the old one went.
  EXPECT_EQ(platform.TotalOutstandingBlocks(), before + 1);
  PoolFree(grown);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), before);
  EXPECT_EQ(platform.InvalidFrees(), 0u);
}

}  // namespace
