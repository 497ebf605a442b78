// Image services: a hand-made PE32+ image and host-linked entry points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "host-fixture.h"
#include "host/core/platform.h"
#include "host/helpers/names.h"

namespace {

using vesk::host::Platform;

TEST(Images, APeImageLoadsStartsAndOwnsWhatItAllocates) {
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  std::vector<uint8_t> pe = vesk::test::BuildAllocatingPe();
  std::vector<uint8_t> devicePath = vesk::test::VendorPath(4);
  EFI_HANDLE device = nullptr;
  ASSERT_EQ(platform.CreateDeviceHandle(vesk::test::AsPath(devicePath), &device), EFI_SUCCESS);
  std::vector<uint8_t> filePath = vesk::test::VendorPath(5);
  EFI_HANDLE image = nullptr;
  // The device path and the file path are passed separately; the checks below expect FilePath to
  // hold only the file part and the device path protocol to hold both joined.
  ASSERT_EQ(platform.LoadImageFromBuffer(pe.data(), pe.size(), device, vesk::test::AsPath(filePath), &image),
            EFI_SUCCESS);

  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  ASSERT_EQ(bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded)),
            EFI_SUCCESS);
  EXPECT_EQ(loaded->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(loaded->ParentHandle, platform.FirmwareImageHandle());
  EXPECT_EQ(loaded->SystemTable, platform.SystemTable());
  EXPECT_EQ(loaded->DeviceHandle, device);
  ASSERT_NE(loaded->FilePath, nullptr);
  // The compared length includes the end node, so a path cut short before its end would be
  // noticed.
  EXPECT_EQ(std::memcmp(loaded->FilePath, filePath.data(), filePath.size()), 0);
  EXPECT_NE(loaded->ImageBase, nullptr);
  // This is SizeOfImage from the optional header, the size in memory, not the 0x600 bytes of the
  // file.
  EXPECT_EQ(loaded->ImageSize, 0x3000u);
  EXPECT_EQ(loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(loaded->ImageDataType, EfiBootServicesData);
  // The full path: device, then file.
  auto *full = static_cast<uint8_t *>(platform.GetInterface(image, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID));
  std::vector<uint8_t> expected = vesk::test::JoinPaths({devicePath, filePath});
  ASSERT_NE(full, nullptr);
  // The protocol gives only a pointer, so the length comes from the expected path: 21 + 21 + 4 =
  // 46 bytes.
  EXPECT_EQ(std::vector<uint8_t>(full, full + expected.size()), expected);

  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  // The entry point's AllocatePool call came from the image's code.
  EXPECT_EQ(platform.OutstandingBlocks(image), 1u);
  // A null owner stands for the host, so the block must be charged to the image and not to the
  // test.
  EXPECT_EQ(platform.OutstandingBlocks(nullptr), 0u);
  EXPECT_NE(platform.LeakReport().find("owner image"), std::string::npos);
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);  // only once
  // Started, and no Unload function.
  EXPECT_EQ(bs->UnloadImage(image), EFI_UNSUPPORTED);
}

TEST(Images, LoadImageFromMemoryAndItsRefusals) {
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  // The failing variant is still a valid image: it loads normally and only its entry point returns
  // an error.
  std::vector<uint8_t> pe = vesk::test::BuildAllocatingPe(true);
  EFI_HANDLE parent = platform.FirmwareImageHandle();
  EFI_HANDLE image = nullptr;
  std::vector<uint8_t> junk(512, 0xCC);
  // The junk has no MZ signature, so this is refused for its content, while the next three calls
  // are refused for their arguments.
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, junk.data(), junk.size(), &image), EFI_LOAD_ERROR);
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, nullptr, 0, &image), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LoadImage(FALSE, nullptr, nullptr, pe.data(), pe.size(), &image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, pe.data(), pe.size(), nullptr), EFI_INVALID_PARAMETER);

  ASSERT_EQ(bs->LoadImage(FALSE, parent, nullptr, pe.data(), pe.size(), &image), EFI_SUCCESS);
  // No path given: the loaded-image device path protocol is there with no interface.
  EXPECT_TRUE(platform.HasProtocol(image, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID));
  EXPECT_EQ(platform.GetInterface(image, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  // A driver whose entry point fails is unloaded.
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_UNSUPPORTED);
  // The failed start has already released the image, so the variable holds a stale handle until
  // the next load overwrites it.
  EXPECT_FALSE(platform.IsValidHandle(image));

  // A loaded image that never started unloads at once.
  ASSERT_EQ(bs->LoadImage(FALSE, parent, nullptr, pe.data(), pe.size(), &image), EFI_SUCCESS);
  // Compare the started image in the test above, which has no Unload function and is refused with
  // EFI_UNSUPPORTED.
  EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
  EXPECT_FALSE(platform.IsValidHandle(image));
}

// Entry points and unload handlers take no context argument, so they report to the tests through
// globals. A test has to reset the counter before it relies on it.
int gUnloads = 0;
EFI_STATUS EFIAPI CountingUnload(EFI_HANDLE) {
  ++gUnloads;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EntryInstallingUnload(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  // The image acts as its own agent and does not close this open, which gives the test a record to
  // look for after the unload.
  st->BootServices->OpenProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded), image,
                                 nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // Without this handler a started image could not be unloaded; UnloadImage calls it and goes on
  // when it returns success.
  loaded->Unload = CountingUnload;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EntryCallingExit(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  // Exit ends the image and control comes back from StartImage with EFI_ABORTED, so the lines
  // below run only if Exit wrongly returns.
  st->BootServices->Exit(image, EFI_ABORTED, 0, nullptr);
  ADD_FAILURE() << "Exit returned to the image";
  return EFI_SUCCESS;
}

EFI_HANDLE gCreated = nullptr;
int gInterface = 0;
EFI_STATUS EFIAPI EntryCreatingAHandle(EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
  // Cleared so that the install creates a new handle instead of adding the protocol to one from an
  // earlier run.
  gCreated = nullptr;
  // The install status is also the entry point's result, so a failed install makes StartImage fail
  // as well.
  return st->BootServices->InstallProtocolInterface(&gCreated, &vesk::test::kProtocolA, EFI_NATIVE_INTERFACE,
                                                    &gInterface);
}

TEST(Images, HostImagesStartUnloadAndExit) {
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(platform.RegisterHostImage(EntryInstallingUnload, &image), EFI_SUCCESS);
  ASSERT_NE(platform.LoadedImage(image), nullptr);
  ASSERT_EQ(platform.StartImage(image), EFI_SUCCESS);
  // Reset after the start, so the count of 1 below can come only from the unload.
  gUnloads = 0;
  EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(gUnloads, 1);
  EXPECT_FALSE(platform.IsValidHandle(image));
  // Its open records went with it.
  EXPECT_EQ(platform.OpenRecordsByAgent(image), 0u);

  ASSERT_EQ(platform.RegisterHostImage(EntryCallingExit, &image), EFI_SUCCESS);
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_ABORTED);
  // An error status passed to Exit has the same effect as one returned by the entry point: the
  // image is unloaded.
  EXPECT_FALSE(platform.IsValidHandle(image));
  // The firmware image is not running under StartImage, so there is nowhere to jump back to and
  // Exit returns an error instead.
  EXPECT_EQ(bs->Exit(platform.FirmwareImageHandle(), EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST(Images, HandlesADriverCreatesAreConnectedBeforeStartImageReturns) {
  Platform platform;
  std::vector<std::string> log;
  vesk::test::FakeDriver driver("d", 0x10, &log);
  // The driver must be installed before the image starts. It consumes kProtocolA by default, the
  // protocol EntryCreatingAHandle installs, so the new handle is one it can manage.
  driver.Install(platform);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(platform.RegisterHostImage(EntryCreatingAHandle, &image), EFI_SUCCESS);
  ASSERT_EQ(platform.StartImage(image), EFI_SUCCESS);
  EXPECT_EQ(log, std::vector<std::string>{"d.Start"});
  // The test makes no connect call itself, so this single open shows that StartImage connected the
  // new handle.
  EXPECT_EQ(platform.OpenRecordCount(gCreated, vesk::test::kProtocolA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
}

EFI_STATUS EFIAPI UnloadDoingNothing(EFI_HANDLE) { return EFI_SUCCESS; }

TEST(Images, ProtocolsLeftPointingIntoAnUnloadedImageAreFaultsAndTakenOut) {
  Platform platform;
  std::vector<uint8_t> pe = vesk::test::BuildAllocatingPe();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(platform.LoadImageFromBuffer(pe.data(), pe.size(), nullptr, nullptr, &image), EFI_SUCCESS);
  ASSERT_EQ(platform.StartImage(image), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *loaded = platform.LoadedImage(image);
  auto *inside = static_cast<uint8_t *>(loaded->ImageBase) + 0x1080;
  // As if the image had installed two records of its own data: one on its image
  // handle, one on a handle of its own next to a record that lives elsewhere.
  int elsewhere = 0;
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(platform.InstallProtocol(&image, vesk::test::kProtocolA, inside), EFI_SUCCESS);
  ASSERT_EQ(platform.InstallProtocol(&other, vesk::test::kProtocolB, inside + 8), EFI_SUCCESS);
  ASSERT_EQ(platform.InstallProtocol(&other, vesk::test::kChildProtocol, &elsewhere), EFI_SUCCESS);
  EFI_HANDLE lonely = nullptr;
  ASSERT_EQ(platform.InstallProtocol(&lonely, vesk::test::kProtocolB, inside + 16), EFI_SUCCESS);
  // And an event whose notification function lies in the image's code.
  EFI_EVENT event = nullptr;
  ASSERT_EQ(
      platform.BootServices()->CreateEvent(
          EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
          reinterpret_cast<EFI_EVENT_NOTIFY>(static_cast<uint8_t *>(loaded->ImageBase) + 0x1000), nullptr, &event),
      EFI_SUCCESS);
  ASSERT_EQ(platform.BootServices()->SetTimer(event, TimerPeriodic, 10), EFI_SUCCESS);
  // An unload handler that forgets to uninstall or close anything.
  loaded->Unload = UnloadDoingNothing;
  EXPECT_EQ(platform.BootServices()->UnloadImage(image), EFI_SUCCESS);

  std::vector<std::string> faults = platform.TakeFaults();
  ASSERT_EQ(faults.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_THAT(faults[i], ::testing::HasSubstr("still installed on handle"));
  EXPECT_THAT(faults[3], ::testing::HasSubstr("an event still open"));
  EXPECT_EQ(platform.BootServices()->CloseEvent(event), EFI_INVALID_PARAMETER);  // closed by the platform
  platform.AdvanceTime(100);  // the timer would fire into unmapped memory
  EXPECT_FALSE(platform.IsValidHandle(image));
  // What lived elsewhere stays; a handle left with nothing goes.
  EXPECT_FALSE(platform.HasProtocol(other, vesk::test::kProtocolB));
  EXPECT_EQ(platform.GetInterface(other, vesk::test::kChildProtocol), &elsewhere);
  EXPECT_FALSE(platform.IsValidHandle(lonely));
  void *located = nullptr;
  EXPECT_EQ(platform.BootServices()->LocateProtocol(&vesk::test::kProtocolB, nullptr, &located), EFI_NOT_FOUND);
  EXPECT_TRUE(platform.HandlesWithProtocol(vesk::test::kProtocolA).empty());
}

// The private-context pattern: a driver's interface (or table) in a pool block, past a
// signature, whose fields are the image's functions. Left behind at unload, it points
// into freed code as surely as an interface inside the image does.
TEST(Images, InterfacesAndTablesInPoolPointingIntoAnUnloadedImageAreFaultsAndTakenOut) {
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  std::vector<uint8_t> pe = vesk::test::BuildAllocatingPe();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(platform.LoadImageFromBuffer(pe.data(), pe.size(), nullptr, nullptr, &image), EFI_SUCCESS);
  ASSERT_EQ(platform.StartImage(image), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *loaded = platform.LoadedImage(image);
  const auto code = reinterpret_cast<uintptr_t>(loaded->ImageBase) + 0x1000;

  // Blocks of six pointer-sized fields, the `at`-th one (counted from the interface at
  // field 1) holding an address in the image's code.
  auto context = [&](int at) {
    void *block = nullptr;
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 6 * sizeof(uintptr_t), &block), EFI_SUCCESS);
    auto *fields = static_cast<uintptr_t *>(block);
    for (int i = 0; i < 6; ++i) fields[i] = 0x5349474E;  // a signature, then plain values
    if (at >= 0) fields[1 + at] = code + 8 * at;
    return fields;
  };
  uintptr_t *first = context(0), *fourth = context(3), *fifth = context(4), *none = context(-1);
  EFI_HANDLE handle = nullptr, kept = nullptr;
  ASSERT_EQ(platform.InstallProtocol(&handle, vesk::test::kProtocolA, first + 1), EFI_SUCCESS);
  ASSERT_EQ(platform.InstallProtocol(&handle, vesk::test::kProtocolB, fourth + 1), EFI_SUCCESS);
  ASSERT_EQ(platform.InstallProtocol(&kept, vesk::test::kProtocolA, fifth + 1), EFI_SUCCESS);  // past the fields read
  ASSERT_EQ(platform.InstallProtocol(&kept, vesk::test::kProtocolB, none + 1), EFI_SUCCESS);
  // Configuration tables: one in pool holding the image's code, one inside the image,
  // one that owes the image nothing.
  const EFI_GUID inPool = vesk::test::kProtocolA, inImage = vesk::test::kProtocolB, other = vesk::test::kChildProtocol;
  ASSERT_EQ(bs->InstallConfigurationTable(&inPool, first), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&inImage, reinterpret_cast<void *>(code + 0x80)), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&other, none), EFI_SUCCESS);

  loaded->Unload = UnloadDoingNothing;
  EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);

  std::vector<std::string> faults = platform.TakeFaults();
  ASSERT_EQ(faults.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_THAT(faults[i], ::testing::HasSubstr("still installed on handle"));
    EXPECT_THAT(faults[i], ::testing::HasSubstr("in pool, holding addresses in it"));
  }
  EXPECT_THAT(faults[2], ::testing::HasSubstr("configuration table " + vesk::host::GuidText(inPool) +
                                              " still installed (the table lies in pool"));
  EXPECT_THAT(faults[3], ::testing::HasSubstr("configuration table " + vesk::host::GuidText(inImage) +
                                              " still installed (the table lies in it)"));
  EXPECT_FALSE(platform.IsValidHandle(handle));
  EXPECT_EQ(platform.GetInterface(kept, vesk::test::kProtocolA), fifth + 1);
  EXPECT_EQ(platform.GetInterface(kept, vesk::test::kProtocolB), none + 1);
  EXPECT_EQ(platform.FindConfigurationTable(inPool), nullptr);
  EXPECT_EQ(platform.FindConfigurationTable(inImage), nullptr);
  EXPECT_EQ(platform.FindConfigurationTable(other), none);
  for (uintptr_t *block : {first, fourth, fifth, none}) EXPECT_EQ(bs->FreePool(block), EFI_SUCCESS);
}

}  // namespace
