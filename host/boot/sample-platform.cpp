#include "host/boot/sample-platform.h"

#include <cstring>
#include <utility>

#include "host/files/file-reader.h"
#include "host/helpers/names.h"
#include "uefi/hand-off.h"
#include "uefi/pi-firmware-volume.h"

namespace vesk::host {

namespace {

constexpr size_t kMappedAreaSize = 0x1000;

// A volume's device path: one firmware-volume media node.
struct VolumePath {
  MEDIA_FW_VOL_DEVICE_PATH node;
  EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));

VolumePath VolumePathNamed(const EFI_GUID &name) {
  VolumePath path{};
  path.node.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {sizeof path.node, 0}};
  path.node.FvName = name;
  path.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  return path;
}

// Two Ethernet interfaces on the PCI bus after the display controller (device 2), each
// with its own locally administered MAC.
const NetworkInterfaceOptions kSampleNetworks[2] = {
    {.mac = {0x02, 0x56, 0x45, 0x53, 0x4B, 0x01}, .pciDevice = 3},
    {.mac = {0x02, 0x56, 0x45, 0x53, 0x4B, 0x02}, .pciDevice = 4},
};

// The fixed content the sample's mapped tokens read: a frame buffer address and size,
// and the OEM table id.
void FillMappedArea(MappedArea &area) {
  area.Write64(0x100, 0x00000000C0000000ULL);
  area.Write(0x108, {0x00, 0x00, 0x30, 0x00});
  area.Write(0x200, {'V', 'E', 'S', 'K', 'O', 'E', 'M', '1'});
}

}  // namespace

SamplePlatform::SamplePlatform(Platform &platform) : platform_(platform) {}

SamplePlatform::~SamplePlatform() {
  if (graphics_) graphics_->Uninstall();
  for (auto &network : network_) network.reset();
  for (size_t i = nested_.size(); i-- > 0;)
    platform_.UninstallProtocol(nestedHandles_[i], EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nested_[i]->Protocol());
  if (volumeHandle_ != nullptr && volume_) {
    platform_.UninstallProtocol(volumeHandle_, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, volume_->Protocol());
  }
  platform_.SetConfigurationTable(EFI_HOB_LIST_GUID, nullptr);
  if (architectural_) UninstallArchitecturalProtocols(platform_);
}

EFI_STATUS ReadVolumeFile(const std::string &path, FirmwareVolume *out, std::string *error) {
  std::vector<uint8_t> bytes;
  std::string cause;
  if (!ReadFileBytes(path, &bytes, &cause)) {
    *error = path + ": " + cause;
    return EFI_NOT_FOUND;
  }
  const FvWalk walk = WalkFirmwareVolume(bytes.data(), bytes.size());
  EFI_STATUS status = LoadFromWalk(walk, out);
  if (status != EFI_SUCCESS) {
    // What the loader refused it for: the first problem the walk met.
    *error = path + ": not a valid firmware volume (" + StatusName(status) + ")" +
             (walk.problems.empty() ? "" : ": " + walk.problems.front().text);
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SamplePlatform::Prepare(const SamplePlatformFiles &files, std::string *error) {
  hii_ = InstallHiiServices(platform_);
  if (!hii_) {
    *error = "the platform refused the HII services";
    return EFI_DEVICE_ERROR;
  }
  readOnly_ = std::make_unique<ReadOnlyVariableService>(platform_);
  readOnly_->Install();
  area_ = std::make_unique<MappedArea>(kMappedAreaSize);
  FillMappedArea(*area_);
  graphics_ = MakeSampleGraphicsDevice(platform_);
  // The simulator serves variables, reset, time and the monotonic counter itself; the
  // protocols that announce those services are there before any driver starts.
  if (EFI_STATUS status = InstallArchitecturalProtocols(platform_); status != EFI_SUCCESS) {
    *error = "the platform refused the architectural protocols: " + StatusName(status);
    return status;
  }
  architectural_ = true;
  // The network stack has started on both interfaces: their stored VLANs are up.
  for (size_t i = 0; i < 2; ++i) {
    network_[i] = std::make_unique<NetworkInterface>(platform_, kSampleNetworks[i]);
    if (network_[i]->Install() != EFI_SUCCESS) {
      *error = "the platform refused a network interface";
      return EFI_DEVICE_ERROR;
    }
  }
  // Drivers already running when DXE dispatch starts, each reporting its health; their
  // controllers are started with everything else by ConnectAll.
  healthDrivers_ = MakeSampleHealthDrivers(platform_, &hii_->Database());
  for (const auto &driver : healthDrivers_) {
    EFI_STATUS status = driver->Install();
    if (status != EFI_SUCCESS) {
      *error = "the platform refused a driver-health device (" + StatusName(status) + ")";
      return EFI_DEVICE_ERROR;
    }
  }

  // The PEI phase: its live database (with the mapped area's base stored in it) and its
  // full image, as two hand-off HOBs in that order.
  HobListBuilder hobs;
  if (!files.pcdDir.empty()) {
    std::vector<uint8_t> pei, peiFull;
    for (auto [name, bytes] : {std::pair{"pei.bin", &pei}, std::pair{"pei-full.bin", &peiFull}}) {
      std::string path = files.pcdDir + "/" + name;
      std::string cause;
      if (!ReadFileBytes(path, bytes, &cause)) {
        *error = path + ": " + cause;
        return EFI_NOT_FOUND;
      }
    }
    // A database without the base token is a valid platform too: its mapped tokens then
    // read zeros.
    StoreMappedAreaBase(pei.data(), pei.size(), area_->BaseAddress());
    hobs.AddGuidHob(PCD_HANDOFF_HOB_GUID, pei);
    hobs.AddGuidHob(PCD_HANDOFF_HOB_GUID, peiFull);
  }
  AddHandoffTableHob(hobs, handoffTable_);
  if (hobs.Build(&hobs_) != EFI_SUCCESS) {
    *error = files.pcdDir + ": PCD database too large for a hand-off HOB";
    return EFI_VOLUME_CORRUPTED;
  }
  platform_.SetConfigurationTable(EFI_HOB_LIST_GUID, hobs_.Start());
  if (files.volume.empty()) return EFI_SUCCESS;

  FirmwareVolume volume;
  EFI_STATUS status = ReadVolumeFile(files.volume, &volume, error);
  if (status != EFI_SUCCESS) return status;

  // The volume's handle: its device path (a firmware-volume media node named after the
  // volume) and the volume protocol. Drivers loaded from it get it as DeviceHandle.
  VolumePath path = VolumePathNamed(volume.named ? volume.name : volume.fileSystem);
  status = platform_.CreateDeviceHandle(&path.node.Header, &volumeHandle_);
  if (status != EFI_SUCCESS) {
    *error = files.volume + ": cannot create the volume's handle (" + StatusName(status) + ")";
    return status;
  }
  volume_ = std::make_unique<FirmwareVolumeService>(std::move(volume), platform_.BootServices());
  status = platform_.InstallProtocol(&volumeHandle_, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, volume_->Protocol());
  if (status != EFI_SUCCESS) {
    *error = files.volume + ": cannot install the volume protocol (" + StatusName(status) + ")";
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SamplePlatform::LoadDriverFile(const FvFile &file, EFI_HANDLE *image) {
  return LoadDriverFile(file, volumeHandle_, image);
}

EFI_STATUS SamplePlatform::OpenVolume(const FirmwareVolume &volume, const FvFile &file, EFI_HANDLE parent,
                                      EFI_HANDLE *handle) {
  VolumePath path = VolumePathNamed(volume.named ? volume.name : file.name);
  for (EFI_HANDLE other : platform_.HandlesWithProtocol(EFI_DEVICE_PATH_PROTOCOL_GUID)) {
    const auto *node = static_cast<const uint8_t *>(platform_.GetInterface(other, EFI_DEVICE_PATH_PROTOCOL_GUID));
    // The node's header first: a path shorter than the one node is never read past.
    if (node != nullptr && std::memcmp(node, &path.node.Header, sizeof path.node.Header) == 0 &&
        std::memcmp(node, &path, sizeof path) == 0)
      return EFI_ALREADY_STARTED;
  }
  EFI_HANDLE created = nullptr;
  EFI_STATUS status = platform_.CreateDeviceHandle(&path.node.Header, &created);
  if (status != EFI_SUCCESS) return status;
  auto service = std::make_unique<FirmwareVolumeService>(volume, platform_.BootServices(), parent);
  status = platform_.InstallProtocol(&created, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, service->Protocol());
  if (status != EFI_SUCCESS) {
    // The handle goes with its path: left there, the volume would read as open.
    platform_.UninstallProtocol(created, EFI_DEVICE_PATH_PROTOCOL_GUID,
                                platform_.GetInterface(created, EFI_DEVICE_PATH_PROTOCOL_GUID));
    return status;
  }
  nested_.push_back(std::move(service));
  nestedHandles_.push_back(created);
  *handle = created;
  return EFI_SUCCESS;
}

EFI_STATUS SamplePlatform::LoadDriverFile(const FvFile &file, EFI_HANDLE volume, EFI_HANDLE *image) {
  const FvSection *pe32 = nullptr;
  for (const auto &section : file.sections)
    if (section.type == EFI_SECTION_PE32 && pe32 == nullptr) pe32 = &section;
  if (pe32 == nullptr) return EFI_NOT_FOUND;
  struct {
    MEDIA_FW_VOL_FILEPATH_DEVICE_PATH node;
    EFI_DEVICE_PATH_PROTOCOL end;
  } __attribute__((packed)) filePath{};
  filePath.node.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof filePath.node, 0}};
  filePath.node.FvFileName = file.name;
  filePath.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EFI_STATUS status =
      platform_.LoadImageFromBuffer(pe32->data.data(), pe32->data.size(), volume, &filePath.node.Header, image);
  if (status == EFI_SUCCESS) platform_.SetImageName(*image, FileDisplayName(file));
  return status;
}

std::vector<DriverDispatchResult> SamplePlatform::DispatchDrivers() {
  dispatchNotes_.clear();
  if (!volume_) return {};
  auto load = [this](const FvFile &file, EFI_HANDLE volume, EFI_HANDLE *image) {
    return LoadDriverFile(file, volume, image);
  };
  DispatchOptions options;
  options.volumeHandle = volumeHandle_;
  options.openVolume = [this](const FirmwareVolume &volume, const FvFile &file, EFI_HANDLE parent, EFI_HANDLE *handle) {
    return OpenVolume(volume, file, parent, handle);
  };
  DispatchReport report = DispatchVolume(platform_, volume_->Volume(), load, options);
  dispatchNotes_ = std::move(report.notes);
  return std::move(report.drivers);
}

void SamplePlatform::ConnectAll() {
  if (graphics_ && !graphics_->Installed()) graphics_->Install();
  for (EFI_HANDLE handle : platform_.Handles()) {
    if (platform_.IsValidHandle(handle)) platform_.BootServices()->ConnectController(handle, nullptr, nullptr, TRUE);
  }
}

}  // namespace vesk::host
