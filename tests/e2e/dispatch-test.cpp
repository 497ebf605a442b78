// The DXE volume dispatched by its a priori file and dependency expressions: the sample
// volume as the build writes it, the same drivers without an a priori file, and a volume
// in which one driver's dependency never arrives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <algorithm>
#include <iterator>
#include <vector>

#include "host/boot/sample-platform.h"
#include "host/core/platform.h"
#include "host/device-path/device-path-text.h"
#include "host/dxe/dependency.h"
#include "host/dxe/dxe-volume.h"
#include "host/helpers/names.h"
#include "host/pi/firmware-volume.h"
#include "tests/doubles/test-files.h"
#include "uefi/loaded-image.h"
#include "uefi/pi-dependency.h"
#include "vesk-run-fixture.h"

namespace {

using vesk::e2e::VeskRun;

const std::string kEfi = std::string(VESK_BUILD_DIR) + "/efi";
const std::string kPcd = std::string(VESK_BUILD_DIR) + "/samples/pcd";

std::string Depex(const char *driver) {
  return std::string(" --depex ") + driver + "-driver=" + VESK_SOURCE_DIR + "/" + driver + "/" + driver + ".depex";
}

// A volume like the build's, from the same images and descriptions, with `extra`
// arguments; in a folder of its own, as vesk boot --efi-dir reads it.
std::string BuildVolume(const std::string &folder, const std::string &extra) {
  std::string dir = vesk::e2e::TempPath("vesk-dispatch-", folder);
  std::filesystem::create_directories(dir);
  VeskRun build = vesk::e2e::Vesk("fv build -o " + dir + "/vesk-dxe.fv --drivers " + kEfi + " --pcd-raw " + kPcd +
                                  "/dxe.bin" + extra);
  EXPECT_EQ(build.status, 0) << build.output;
  return dir;
}

size_t At(const std::string &output, const std::string &line) {
  size_t at = output.find(line);
  EXPECT_NE(at, std::string::npos) << line << "\n" << output;
  return at;
}

TEST(Dispatch, TheSampleVolumeStartsThePcdDriverByItsAprioriFileAndTheRestByExpressions) {
  vesk::host::Platform platform;
  vesk::host::SamplePlatform sample(platform);
  std::string error;
  ASSERT_EQ(sample.Prepare({kEfi + "/vesk-dxe.fv", kPcd}, &error), EFI_SUCCESS) << error;
  auto results = sample.DispatchDrivers();
  EXPECT_TRUE(sample.DispatchNotes().empty());
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].name, "pcd-database-driver");
  EXPECT_TRUE(results[0].apriori);
  for (const auto &r : results) {
    EXPECT_TRUE(r.dispatched) << r.name << ": " << r.notStarted;
    EXPECT_EQ(r.entryStatus, EFI_SUCCESS) << r.name;
    if (&r != &results[0]) EXPECT_FALSE(r.apriori) << r.name;
  }
}

// Without the a priori file the expressions alone decide: the first pass starts the PCD
// driver and the two that need only HII services; the setup driver, which needs the PCD
// protocol, starts in the second. The boot ends as it does with the sample volume.
TEST(Dispatch, WithoutTheAprioriFileTheExpressionsAloneStartEveryDriver) {
  std::string dir = BuildVolume(
      "no-apriori", Depex("pcd-database") + Depex("platform-setup") + Depex("vlan-config") + Depex("health-manager"));
  VeskRun run = vesk::e2e::VeskBoot("--efi-dir " + dir);
  EXPECT_EQ(run.status, 0) << run.output;
  size_t pcd = At(run.output, "pcd-database-driver      Success");
  size_t vlan = At(run.output, "vlan-config-driver       Success");
  size_t health = At(run.output, "health-manager-driver    Success");
  size_t setup = At(run.output, "platform-setup-driver    Success            installed: DevicePath, HiiConfigAccess");
  EXPECT_LT(pcd, vlan);
  EXPECT_LT(vlan, health);
  EXPECT_LT(health, setup);
  // The front page lists form sets as they were registered: the health manager's first now.
  EXPECT_LT(At(run.output, "Driver Health Manager"), At(run.output, "VESK Platform Configuration"));
  std::filesystem::remove_all(dir);
}

TEST(Dispatch, ADriverWhoseDependencyNeverArrivesIsNamedWithWhatItWaitsFor) {
  std::string dir = vesk::e2e::TempPath("vesk-dispatch-", "never");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/setup.depex") << "# a protocol nothing installs\n"
                                         "PcdNative AND 0BADC0DE-0000-4000-8000-000000000001\n";
  std::string volume = BuildVolume("never", " --apriori pcd-database-driver --depex platform-setup-driver=" + dir +
                                                "/setup.depex" + Depex("vlan-config"));
  VeskRun run = vesk::e2e::VeskBoot("--efi-dir " + volume);
  EXPECT_EQ(run.status, 1) << "a driver that never starts fails the boot\n" << run.output;
  At(run.output, "platform-setup-driver    not started: waits for 0BADC0DE-0000-4000-8000-000000000001\n");
  // The health manager's file has no expression: it waits for the architectural
  // protocols, which the sample platform provides, so it starts.
  At(run.output, "health-manager-driver    Success");
  At(run.output, "vlan-config-driver       Success");
  // The boot goes on to the front page without the setup form.
  At(run.output, "Front Page");
  EXPECT_EQ(run.output.find("VESK Platform Configuration"), std::string::npos) << run.output;
  std::filesystem::remove_all(dir);
}

// A volume whose bytes were damaged after the build: vesk fv list shows the fault and the
// dispatcher refuses the expression, so that driver never starts.
TEST(Dispatch, AMalformedExpressionInTheVolumeIsShownAndItsDriverRefused) {
  std::ifstream description(std::string(VESK_SOURCE_DIR) + "/platform-setup/platform-setup.depex");
  std::string text((std::istreambuf_iterator<char>(description)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> program;
  std::string error;
  ASSERT_TRUE(vesk::host::CompileDependencyDescription(text, nullptr, &program, &error)) << error;
  std::ifstream in(kEfi + "/vesk-dxe.fv", std::ios::binary);
  std::vector<uint8_t> volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = std::search(volume.begin(), volume.end(), program.begin(), program.end());
  ASSERT_NE(at, volume.end()) << "the volume carries the compiled description";
  // The last AND then finds one value: its END becomes another AND. The file's data is
  // not checksummed (0xAA), so the volume stays readable.
  ASSERT_EQ(at[program.size() - 1], EFI_DEP_END);
  at[program.size() - 1] = EFI_DEP_AND;
  std::string dir = vesk::e2e::TempPath("vesk-dispatch-", "malformed");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/vesk-dxe.fv", std::ios::binary)
      .write(reinterpret_cast<const char *>(volume.data()), static_cast<std::streamsize>(volume.size()));

  const std::string reason =
      "at byte " + std::to_string(program.size() - 1) + ": stack underflow: AND needs 2 values, the stack holds 1";
  VeskRun list = vesk::e2e::Vesk("fv list " + dir + "/vesk-dxe.fv");
  EXPECT_EQ(list.status, 0) << "the volume itself is sound\n" << list.output;
  At(list.output, "      AND\n      AND\n      malformed: " + reason + "\n");

  VeskRun run = vesk::e2e::VeskBoot("--efi-dir " + dir);
  EXPECT_EQ(run.status, 1) << run.output;
  At(run.output, "platform-setup-driver    not started: dependency expression refused: " + reason + "\n");
  At(run.output, "vlan-config-driver       Success");
  std::filesystem::remove_all(dir);
}

// A driver image damaged inside the volume after the build: the platform refuses to load
// it, says why, and boots the other drivers to the front page.
TEST(Dispatch, AnImageThatDoesNotLoadIsNamedAndTheBootGoesOn) {
  std::vector<uint8_t> image = vesk::test::ReadTestFile(kEfi + "/vlan-config-driver.efi");
  std::vector<uint8_t> volume = vesk::test::ReadTestFile(kEfi + "/vesk-dxe.fv");
  ASSERT_GT(image.size(), 0x40u);
  auto at = std::search(volume.begin(), volume.end(), image.begin(), image.end());
  ASSERT_NE(at, volume.end()) << "the volume carries the image as it was built";
  // The PE signature the DOS header points at.
  const size_t signature = image[0x3C] | image[0x3D] << 8 | image[0x3E] << 16 | size_t{image[0x3F]} << 24;
  ASSERT_LT(signature + 4, image.size());
  ASSERT_EQ(at[signature], 'P');
  at[signature] = 'X';
  std::string dir = vesk::e2e::TempPath("vesk-dispatch-", "unloadable");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/vesk-dxe.fv", std::ios::binary)
      .write(reinterpret_cast<const char *>(volume.data()), static_cast<std::streamsize>(volume.size()));

  VeskRun run = vesk::e2e::VeskBoot("--efi-dir " + dir);
  EXPECT_EQ(run.status, 1) << "a driver that does not load fails the boot\n" << run.output;
  At(run.output, "vlan-config-driver       load failed: Load Error\n");
  At(run.output, "platform-setup-driver    Success");
  At(run.output, "Front Page");
  std::filesystem::remove_all(dir);
}

// The drivers as vendor flash images keep them: the sample volume inside an LZMA section
// of a FIRMWARE_VOLUME_IMAGE file. The platform opens it as a volume of its own, its a
// priori file and expressions start the drivers as before, and the boot shows the same
// front page and PCD report as the flat sample volume.
TEST(Dispatch, DriversInAnLzmaCompressedNestedVolumeBootAsFromTheFlatVolume) {
  const std::string dir = vesk::e2e::TempPath("vesk-dispatch-", "nested");
  std::filesystem::create_directories(dir);
  const std::string kVolumeFile = "6D1A5C3E-2B4F-4E8A-9C7D-1E2F3A4B5C6D";
  VeskRun build = vesk::e2e::Vesk("fv build -o " + dir + "/vesk-dxe.fv --nest " + kVolumeFile + "=" + kEfi +
                                  "/vesk-dxe.fv,name=dxe-drivers --compress lzma --name "
                                  "0E5D7A11-3C2B-4F6E-8D9C-0A1B2C3D4E5F");
  ASSERT_EQ(build.status, 0) << build.output;

  VeskRun flat = vesk::e2e::VeskBoot("--show-pcd");
  VeskRun nested = vesk::e2e::VeskBoot("--efi-dir " + dir + " --show-pcd");
  ASSERT_EQ(flat.status, 0) << flat.output;
  EXPECT_EQ(nested.status, 0) << nested.output;
  const std::string opened = "dxe-drivers              volume opened: 5 files on a handle of its own\n";
  const size_t line = At(nested.output, opened);
  EXPECT_LT(line, At(nested.output, "pcd-database-driver      Success")) << "the volume opens before its drivers start";
  std::string rest = nested.output;
  rest.erase(line, opened.size());
  EXPECT_EQ(rest, flat.output) << "the same drivers in the same order, the same front page and PCD report";

  // Each driver is an image of the nested volume's handle: its loaded-image device path
  // names that volume and its own file.
  vesk::host::Platform platform;
  vesk::host::SamplePlatform sample(platform);
  std::string error;
  ASSERT_EQ(sample.Prepare({dir + "/vesk-dxe.fv", kPcd}, &error), EFI_SUCCESS) << error;
  auto results = sample.DispatchDrivers();
  ASSERT_EQ(sample.NestedVolumeHandles().size(), 1u);
  const EFI_HANDLE volume = sample.NestedVolumeHandles()[0];
  auto *fv =
      static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(platform.GetInterface(volume, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID));
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(fv->ParentHandle, sample.VolumeHandle());
  ASSERT_EQ(results.size(), 5u);
  EXPECT_TRUE(results[0].volumeImage);
  EXPECT_EQ(results[0].volumes, std::vector<EFI_HANDLE>{volume});
  const std::string inner = "Fv(" + vesk::host::GuidText(vesk::host::kDxeVolumeName) + ")";
  for (size_t i = 1; i < results.size(); ++i) {
    SCOPED_TRACE(results[i].name);
    EXPECT_EQ(results[i].entryStatus, EFI_SUCCESS);
    EXPECT_EQ(results[i].volume, volume);
    EXPECT_EQ(platform.LoadedImage(results[i].image)->DeviceHandle, volume);
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        platform.GetInterface(results[i].image, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID));
    auto text = vesk::host::DevicePathToText(path, false);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(std::string(text->begin(), text->end()),
              inner + "/FvFile(" + vesk::host::GuidText(results[i].fileName) + ")");
  }
  std::filesystem::remove_all(dir);
}

// One FIRMWARE_VOLUME_IMAGE file holding three volumes: the sample volume, the same
// volume again (whose device path the first already has, so it is refused), and a small
// volume of one file. The line says how many opened and why the other did not, and the
// drivers of those that opened still boot.
TEST(Dispatch, AVolumeFileOfWhichSomeVolumesOpenSaysHowManyAndWhy) {
  using namespace vesk::host;
  const std::vector<uint8_t> sampleVolume = vesk::test::ReadTestFile(kEfi + "/vesk-dxe.fv");
  std::vector<uint8_t> small;
  ASSERT_EQ(FirmwareVolumeBuilder()
                .SetVolumeName({0x2C4E6A81, 0x1B3D, 0x4F5A, {0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D}})
                .AddRawFile({0x7E1F2A3B, 0x4C5D, 0x4E6F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}},
                            EFI_FV_FILETYPE_RAW, {1, 2, 3, 4})
                .Build(&small),
            EFI_SUCCESS);
  std::vector<uint8_t> ui;
  for (char ch : std::string("dxe-drivers")) ui.insert(ui.end(), {static_cast<uint8_t>(ch), 0});
  ui.insert(ui.end(), {0, 0});
  std::vector<uint8_t> outer;
  ASSERT_EQ(FirmwareVolumeBuilder()
                .AddFile({0x6D1A5C3E, 0x2B4F, 0x4E8A, {0x9C, 0x7D, 0x1E, 0x2F, 0x3A, 0x4B, 0x5C, 0x6D}},
                         EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                         {{EFI_SECTION_FIRMWARE_VOLUME_IMAGE, sampleVolume},
                          {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, sampleVolume},
                          {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, small},
                          {EFI_SECTION_USER_INTERFACE, ui}})
                .Build(&outer),
            EFI_SUCCESS);
  const std::string path = vesk::e2e::TempPath("vesk-dispatch-", "partly-opened.fv");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(outer.data()), static_cast<std::streamsize>(outer.size()));

  VeskRun run = vesk::e2e::VeskBoot("--fv " + path);
  EXPECT_EQ(run.status, 1) << "a volume that does not open fails the boot\n" << run.output;
  const size_t line = At(run.output, "dxe-drivers              2 volumes opened (6 files), 1 not: Already started\n");
  EXPECT_EQ(run.output.find("volume not opened"), std::string::npos) << run.output;
  EXPECT_LT(line, At(run.output, "pcd-database-driver      Success"));
  At(run.output, "platform-setup-driver    Success");
  At(run.output, "Front Page");
  std::filesystem::remove(path);
}

// A nested volume whose protocol the handle database cannot take leaves no handle behind:
// its device path goes too, so a later try opens it rather than finding it "already
// started".
TEST(Dispatch, ANestedVolumeThatFailsToInstallLeavesNoHandle) {
  using namespace vesk::host;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(FirmwareVolumeBuilder()
                .SetVolumeName({0x3A5C7E91, 0x2B4D, 0x4F6A, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}})
                .AddRawFile({0x4B6D8FA2, 0x3C5E, 0x4A7B, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}},
                            EFI_FV_FILETYPE_RAW, {1, 2, 3, 4})
                .Build(&bytes),
            EFI_SUCCESS);
  FirmwareVolume volume;
  ASSERT_EQ(ParseFirmwareVolume(bytes.data(), bytes.size(), &volume), EFI_SUCCESS);
  Platform platform;
  SamplePlatform sample(platform);
  const size_t handles = platform.Handles().size();
  EFI_HANDLE handle = nullptr;
  platform.FailInstallAt(2);  // the device path installs, the volume protocol does not
  EXPECT_EQ(sample.OpenVolume(volume, FvFile{}, nullptr, &handle), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform.Handles().size(), handles);
  EXPECT_TRUE(sample.NestedVolumeHandles().empty());
  ASSERT_EQ(sample.OpenVolume(volume, FvFile{}, nullptr, &handle), EFI_SUCCESS);
  EXPECT_EQ(sample.NestedVolumeHandles(), std::vector<EFI_HANDLE>{handle});
}

}  // namespace
