#include "pcd-driver-fixture.h"

#include <cstring>

#include "pcd-database/pcd-driver.h"
#include "pcd-format/pcd-image.h"
#include "support/platform-binding.h"

extern "C" EFI_STATUS EFIAPI PcdDatabaseEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace vesk::test {

// Lowest byte first: Le(0x0102, 4) is 02 01 00 00. The width must not exceed 8, as a shift by 64
// or more is undefined.
std::vector<uint8_t> Le(uint64_t value, size_t width) {
  std::vector<uint8_t> bytes(width);
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// The seed goes into the first field and two of the trailing bytes, so different seeds always give
// different GUIDs.
EFI_GUID Guid(uint8_t seed) {
  return EFI_GUID{0x51A0C000u + seed, 0x1234, 0x4321, {0x80, seed, 0x02, 0x03, 0x04, 0x05, 0x06, seed}};
}

// The default is cut to the width of the type: 0x1234 as a Uint8 is stored as 0x34.
TokenDesc Fixed(TokenType type, uint64_t value, Storage kind) {
  TokenDesc t;
  t.Where = "test token";
  t.Type = type;
  t.Kind = kind;
  t.Value = Le(value, vesk::pcd::TypeWidth(type));
  return t;
}

TokenDesc Pointer(uint16_t maximumSize, std::vector<uint8_t> value, Storage kind) {
  TokenDesc t;
  t.Where = "test pointer token";
  t.Type = TokenType::Pointer;
  t.Kind = kind;
  t.MaximumSize = maximumSize;
  t.Value = std::move(value);
  return t;
}

// Sets no default value, because the contents come from the mapped area at the given offset.
TokenDesc Mapped(TokenType type, uint32_t offset, uint16_t maximumSize) {
  TokenDesc t;
  t.Where = "test mapped token";
  t.Type = type;
  t.Kind = Storage::Mapped;
  t.MappedOffset = offset;
  t.MaximumSize = maximumSize;
  return t;
}

TokenDesc InSpace(TokenDesc token, const EFI_GUID &space, uint32_t number) {
  token.SpaceGuid = space;
  token.SpaceNumber = number;
  return token;
}

TokenDesc Named(TokenDesc token, std::string space, std::string name) {
  token.SpaceName = std::move(space);
  token.Name = std::move(name);
  return token;
}

// Replaces whatever storage kind the token had, but keeps its value as the default.
TokenDesc BoundTo(TokenDesc token, std::u16string variable, const EFI_GUID &vendor, uint16_t valueOffset,
                  uint32_t attributes, bool readOnly, bool pooled) {
  token.Kind = pooled ? Storage::VariablePooled : Storage::Variable;
  token.Variable.Name = std::move(variable);
  token.Variable.Guid = vendor;
  token.Variable.ValueOffset = valueOffset;
  token.Variable.Attributes = attributes;
  token.Variable.ReadOnly = readOnly;
  return token;
}

// The value 0 is a placeholder; Prepare writes the real address into the built image when
// StoreMappedBase is set.
TokenDesc MappedAreaBaseToken() {
  return InSpace(Fixed(TokenType::Uint64, 0), MAPPED_AREA_TOKEN_SPACE_GUID, MAPPED_AREA_BASE_TOKEN_NUMBER);
}

std::vector<uint8_t> BytesAt(const void *pointer, size_t size) {
  if (pointer == nullptr) return {};
  const auto *bytes = static_cast<const uint8_t *>(pointer);
  return std::vector<uint8_t>(bytes, bytes + size);
}

PcdDriverHarness::PcdDriverHarness() {
  // A fresh image each time: the driver's and the support library's module globals start
  // out zero, as after a real load.
  ResetPcdDriverState();
  ResetPlatformBinding();
}

// Clears the globals again so that nothing from this run reaches code that uses the driver without
// a new harness.
PcdDriverHarness::~PcdDriverHarness() {
  ResetPcdDriverState();
  ResetPlatformBinding();
}

// The builder may throw a DescriptionError, which passes through to the caller. The driver is not
// launched if the preparation fails.
EFI_STATUS PcdDriverHarness::Start(const PcdDescription &description, const StartOptions &options) {
  EFI_STATUS status = Prepare(vesk::pcd::BuildPcdImages(description, false), options);
  if (status != EFI_SUCCESS) return status;
  return Launch();
}

EFI_STATUS PcdDriverHarness::Prepare(const vesk::pcd::PcdBuildOutput &built, const StartOptions &options) {
  images = built;
  std::vector<uint8_t> pei = images.PeiDatabase;
  std::vector<uint8_t> peiFull = images.PeiFullImage;
  std::vector<uint8_t> dxe = images.DxeImage;
  if (options.Tweak) options.Tweak(pei, peiFull, dxe);
  if (options.StoreMappedBase) {
    // The PEI phase stores the base in its live database; without a hand-off the token
    // can only be in the DXE image.
    if (!(options.PeiHandOff && vesk::host::StoreMappedAreaBase(pei, mappedArea.BaseAddress()))) {
      vesk::host::StoreMappedAreaBase(dxe, mappedArea.BaseAddress(),
                                      options.PeiHandOff ? PcdTokenCount(pei.data()) : 0);
    }
  }

  if (options.HobList) {
    vesk::host::HobListBuilder builder;
    if (options.PeiHandOff) {
      builder.AddGuidHob(PCD_HANDOFF_HOB_GUID, pei);
      if (options.PeiFullImage) builder.AddGuidHob(PCD_HANDOFF_HOB_GUID, peiFull);
    }
    if (builder.Build(&hobList_) != EFI_SUCCESS) return EFI_BAD_BUFFER_SIZE;
    platform.SetConfigurationTable(EFI_HOB_LIST_GUID, hobList_.Start());
  }

  if (options.Volume) {
    std::vector<uint8_t> bytes;
    vesk::host::FirmwareVolumeBuilder volume;
    volume.AddFile(PCD_DRIVER_FILE_GUID, EFI_FV_FILETYPE_DRIVER, {vesk::host::FvSection{EFI_SECTION_RAW, dxe}});
    if (volume.Build(&bytes) != EFI_SUCCESS) return EFI_BAD_BUFFER_SIZE;
    vesk::host::FirmwareVolume parsed;
    if (vesk::host::ParseFirmwareVolume(bytes.data(), bytes.size(), &parsed) != EFI_SUCCESS) {
      return EFI_VOLUME_CORRUPTED;
    }
    volume_ = std::make_unique<vesk::host::FirmwareVolumeService>(std::move(parsed), platform.BootServices());
    platform.InstallProtocol(&device_, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, volume_->Protocol());
  }

  beforeStart_ = options.BeforeStart;
  // Loaded from its file in the volume, as the dispatcher loads it: the platform knows
  // the PCD driver by that file name.
  struct {
    MEDIA_FW_VOL_FILEPATH_DEVICE_PATH node;
    EFI_DEVICE_PATH_PROTOCOL end;
  } __attribute__((packed)) filePath{};
  filePath.node.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof filePath.node, 0}};
  filePath.node.FvFileName = PCD_DRIVER_FILE_GUID;
  filePath.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  if (!options.PeImage.empty()) {
    return platform.LoadImageFromBuffer(options.PeImage.data(), options.PeImage.size(), device_, &filePath.node.Header,
                                        &image_);
  }
  EFI_STATUS status = platform.RegisterHostImage(PcdDatabaseEntry, &image_, device_, &filePath.node.Header);
  // The driver's code is linked into this program.
  if (status == EFI_SUCCESS) platform.SetHostLinkedImage(image_);
  return status;
}

EFI_STATUS PcdDriverHarness::Launch() {
  if (beforeStart_) beforeStart_(platform);
  // Taken after the hook, so memory the hook allocates counts as already there and not as the
  // driver's.
  outstandingBeforeStart_ = platform.TotalOutstandingBlocks();
  entryStatus = platform.StartImage(image_);
  return entryStatus;
}

namespace {
template <typename T>
T *LocateIn(vesk::host::Platform &platform, const EFI_GUID &guid) {
  VOID *interface = nullptr;
  if (platform.BootServices()->LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<T *>(interface);
}
}  // namespace

PCD_NATIVE_PROTOCOL *PcdDriverHarness::Native() const {
  return LocateIn<PCD_NATIVE_PROTOCOL>(const_cast<vesk::host::Platform &>(platform), PCD_NATIVE_PROTOCOL_GUID);
}
EFI_PCD_PROTOCOL *PcdDriverHarness::Pi() const {
  return LocateIn<EFI_PCD_PROTOCOL>(const_cast<vesk::host::Platform &>(platform), EFI_PCD_PROTOCOL_GUID);
}
PCD_NATIVE_INFO_PROTOCOL *PcdDriverHarness::NativeInfo() const {
  return LocateIn<PCD_NATIVE_INFO_PROTOCOL>(const_cast<vesk::host::Platform &>(platform),
                                            PCD_NATIVE_INFO_PROTOCOL_GUID);
}
EFI_GET_PCD_INFO_PROTOCOL *PcdDriverHarness::Info() const {
  return LocateIn<EFI_GET_PCD_INFO_PROTOCOL>(const_cast<vesk::host::Platform &>(platform),
                                             EFI_GET_PCD_INFO_PROTOCOL_GUID);
}

// Counts once per protocol and handle, so a single handle that carries all four protocols adds 4.
size_t PcdDriverHarness::PcdHandles() const {
  size_t count = 0;
  for (const EFI_GUID *guid : {&PCD_NATIVE_PROTOCOL_GUID, &EFI_PCD_PROTOCOL_GUID, &PCD_NATIVE_INFO_PROTOCOL_GUID,
                               &EFI_GET_PCD_INFO_PROTOCOL_GUID}) {
    count += platform.HandlesWithProtocol(*guid).size();
  }
  return count;
}

// Takes over the name: the text is copied, the pool buffer freed and the field cleared, so a
// second call returns nothing instead of freeing twice. An empty name is still returned as a
// string, unlike a null one.
std::optional<std::string> PcdDriverHarness::TakeName(EFI_PCD_INFO &info) {
  if (info.PcdName == nullptr) return std::nullopt;
  std::string name(info.PcdName);
  platform.BootServices()->FreePool(info.PcdName);
  info.PcdName = nullptr;
  return name;
}

std::vector<uint8_t> PcdDriverHarness::Variable(const std::u16string &name, const EFI_GUID &guid,
                                                UINT32 *attributes) const {
  std::vector<uint8_t> data;
  platform.FetchVariable(name, guid, &data, attributes);
  return data;
}

// Reports only whether the variable exists, whatever its contents.
bool PcdDriverHarness::HasVariable(const std::u16string &name, const EFI_GUID &guid) const {
  std::vector<uint8_t> data;
  return platform.FetchVariable(name, guid, &data);
}

}  // namespace vesk::test
