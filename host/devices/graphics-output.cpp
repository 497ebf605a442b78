/*
 * Simulates a display adapter whose screen is a pixel vector in host memory. A driver's QueryMode,
 * SetMode and Blt calls arrive as static callbacks, and From turns the protocol pointer back into
 * the device, or null when that device is gone. The mode list modes_ is the source for what they
 * report, and a mode's number is its index there. SwitchTo replaces the current mode, its
 * information and the frame buffer together, so Blt can take its bounds from currentInfo_. The
 * constructor leaves the device usable, but drivers can find it on a handle only after Install.
 */
#include "host/devices/graphics-output.h"

#include <cstring>

#include "host/core/platform.h"

namespace vesk::host {
namespace {

// Live devices: a This pointer a driver hands back is looked up, never trusted.
std::set<const EFI_GRAPHICS_OUTPUT_PROTOCOL *> &LiveDevices() {
  // Created on first use, so a device built during static initialization already finds the set
  // ready.
  static std::set<const EFI_GRAPHICS_OUTPUT_PROTOCOL *> live;
  return live;
}

#pragma pack(push, 1)
// The nodes must lie back to back, as a reader steps from one to the next by its length: 12 + 6 +
// 4 bytes make 22.
struct DisplayPath {
  ACPI_HID_DEVICE_PATH root;
  PCI_DEVICE_PATH pci;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)
static_assert(sizeof(DisplayPath) == 22);

// The low half, 0x41D0, is the compressed vendor "PNP", and the high half, 0x0A03, the product
// number.
constexpr uint32_t kPciRootHid = 0x0A0341D0;  // EISA "PNP0A03"

// The masks apply to a pixel read as a little-endian 32-bit value. With red first in memory, red
// is the lowest byte, 0x000000FF; with blue first, red is the third byte, 0x00FF0000. Other
// formats get zero masks.
EFI_PIXEL_BITMASK MasksOf(EFI_GRAPHICS_PIXEL_FORMAT format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
    case PixelBlueGreenRedReserved8BitPerColor:
      return {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    default:
      return {0, 0, 0, 0};
  }
}

}  // namespace

GraphicsOutputDevice::GraphicsOutputDevice(Platform &platform, std::vector<GraphicsMode> modes, uint8_t pciDevice)
    : platform_(platform), modes_(std::move(modes)), pciDevice_(pciDevice) {
  record_.protocol.QueryMode = QueryMode;
  record_.protocol.SetMode = SetMode;
  record_.protocol.Blt = Blt;
  // The protocol points at mode_, and mode_ at currentInfo_, both inside this object. Its address
  // must therefore stay fixed while a driver holds the protocol.
  record_.protocol.Mode = &mode_;
  record_.owner = this;
  mode_.MaxMode = static_cast<uint32_t>(modes_.size());
  mode_.Info = &currentInfo_;
  mode_.SizeOfInfo = sizeof currentInfo_;
  // Mode 0 is active from the start, so the mode record describes a real frame buffer before
  // Install. With an empty list there is no buffer, and Blt refuses to run.
  if (!modes_.empty()) SwitchTo(0);
  LiveDevices().insert(&record_.protocol);
}

GraphicsOutputDevice::~GraphicsOutputDevice() {
  if (installed_) Uninstall();
  // Done whether or not the protocol was ever installed, matching the insert in the constructor. A
  // pointer kept past this point is no longer found by From.
  LiveDevices().erase(&record_.protocol);
}

EFI_STATUS GraphicsOutputDevice::Install() {
  if (installed_) return EFI_ALREADY_STARTED;
  CurrentPlatformGuard guard(platform_);
  // The handle outlives Uninstall, so a second Install puts the protocol back on the same handle
  // instead of creating another with the same path.
  if (handle_ == nullptr) {
    DisplayPath path{};
    path.root.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof path.root, 0}};
    path.root.HID = kPciRootHid;
    path.pci.Header = {HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof path.pci, 0}};
    path.pci.Device = pciDevice_;
    path.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    EFI_STATUS status = platform_.CreateDeviceHandle(&path.root.Header, &handle_);
    if (status != EFI_SUCCESS) {
      // Cleared so that a later Install tries to create the handle again.
      handle_ = nullptr;
      return status;
    }
  }
  EFI_STATUS status = platform_.InstallProtocol(&handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &record_.protocol);
  if (status == EFI_SUCCESS) installed_ = true;
  return status;
}

EFI_STATUS GraphicsOutputDevice::Uninstall() {
  if (!installed_) return EFI_NOT_FOUND;
  CurrentPlatformGuard guard(platform_);
  EFI_STATUS status = platform_.UninstallProtocol(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &record_.protocol);
  // If the platform refuses, the device still counts as installed and Uninstall can be called
  // again.
  if (status == EFI_SUCCESS) installed_ = false;
  return status;
}

GraphicsOutputDevice *GraphicsOutputDevice::From(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
  // The lookup compares the address only; the record is read after the pointer is known to belong
  // to an existing device.
  if (This == nullptr || LiveDevices().count(This) == 0) return nullptr;
  return Record::OwnerOf(This);
}

// The mode must be a valid index into modes_. QueryMode and SetMode check this first, and the
// constructor passes 0 only for a list that is not empty.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsOutputDevice::InfoOf(uint32_t mode) const {
  const GraphicsMode &m = modes_[mode];
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.Version = 0;
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = m.format;
  info.PixelInformation = MasksOf(m.format);
  info.PixelsPerScanLine = m.width;
  return info;
}

void GraphicsOutputDevice::SwitchTo(uint32_t mode) {
  mode_.Mode = mode;
  currentInfo_ = InfoOf(mode);
  // This clears the screen, also when the current mode is set again. The storage may move, so the
  // base address must be taken afterwards. For 640x480 there are 307200 pixels, and at 4 bytes
  // each a size of 1228800.
  frame_.assign(static_cast<size_t>(modes_[mode].width) * modes_[mode].height, EFI_GRAPHICS_OUTPUT_BLT_PIXEL{});
  mode_.FrameBufferBase = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(frame_.data());
  mode_.FrameBufferSize = frame_.size() * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
}

EFI_STATUS EFIAPI GraphicsOutputDevice::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                                  UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  GraphicsOutputDevice *device = From(This);
  if (device == nullptr || SizeOfInfo == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  // Recorded before the range check, so invalid numbers show up in QueriedModes too. The hook also
  // runs before the checks, so a failure it sets for this mode already applies to this call.
  device->queried_.push_back(ModeNumber);
  if (device->queryHook_) device->queryHook_(ModeNumber);
  if (ModeNumber >= device->modes_.size()) return EFI_INVALID_PARAMETER;
  if (device->failing_.count(ModeNumber) != 0) return EFI_DEVICE_ERROR;
  CurrentPlatformGuard guard(device->platform_);
  VOID *block = nullptr;
  EFI_STATUS status = device->platform_.BootServices()->AllocatePool(
      EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &block);
  if (status != EFI_SUCCESS) return status;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = device->InfoOf(ModeNumber);
  std::memcpy(block, &info, sizeof info);
  *SizeOfInfo = sizeof info;
  *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(block);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsOutputDevice::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  GraphicsOutputDevice *device = From(This);
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  // A mode marked through FailQueryMode cannot be set either. The current mode and its picture
  // stay as they were.
  if (ModeNumber >= device->modes_.size() || device->failing_.count(ModeNumber) != 0) return EFI_UNSUPPORTED;
  device->SwitchTo(ModeNumber);  // the visible area starts black
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsOutputDevice::Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                            EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                                            UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                                            UINTN Height, UINTN Delta) {
  GraphicsOutputDevice *device = From(This);
  if (device == nullptr || device->modes_.empty()) return EFI_INVALID_PARAMETER;
  if (Width == 0 || Height == 0) return EFI_INVALID_PARAMETER;
  const uint64_t screenWidth = device->currentInfo_.HorizontalResolution;
  const uint64_t screenHeight = device->currentInfo_.VerticalResolution;
  // Written with subtractions because adding a huge offset and size could wrap around. Checking x
  // first keeps screenWidth - x from going below zero. On a screen 800 wide, x = 700 allows a
  // width of 100 but not 101.
  auto fits = [&](UINTN x, UINTN y) {
    return x <= screenWidth && Width <= screenWidth - x && y <= screenHeight && Height <= screenHeight - y;
  };
  // Delta is the blt buffer's row length in bytes; 0 means rows of exactly Width pixels.
  const UINTN rowPixels = Delta == 0 ? Width : Delta / sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  auto &frame = device->frame_;
  auto screen = [&](UINTN x, UINTN y) -> EFI_GRAPHICS_OUTPUT_BLT_PIXEL & { return frame[y * screenWidth + x]; };

  switch (BltOperation) {
    case EfiBltVideoFill:
      // Only the first pixel of the buffer is read, as the fill colour; the source position and
      // Delta play no part.
      if (BltBuffer == nullptr || !fits(DestinationX, DestinationY)) return EFI_INVALID_PARAMETER;
      for (UINTN y = 0; y < Height; ++y)
        for (UINTN x = 0; x < Width; ++x) screen(DestinationX + x, DestinationY + y) = *BltBuffer;
      return EFI_SUCCESS;
    case EfiBltVideoToBltBuffer:
      // Here the destination position counts within the caller's buffer, not the screen. Rows
      // shorter than Width are refused because they would run into each other: a Delta of 400
      // bytes is 100 pixels, too short for a width of 120.
      if (BltBuffer == nullptr || !fits(SourceX, SourceY) || rowPixels < Width) return EFI_INVALID_PARAMETER;
      for (UINTN y = 0; y < Height; ++y)
        for (UINTN x = 0; x < Width; ++x)
          BltBuffer[(DestinationY + y) * rowPixels + DestinationX + x] = screen(SourceX + x, SourceY + y);
      return EFI_SUCCESS;
    case EfiBltBufferToVideo:
      // The source position counts within the caller's buffer here. With rows of 100 pixels,
      // SourceX 10 and SourceY 2, the first pixel read is at index 210.
      if (BltBuffer == nullptr || !fits(DestinationX, DestinationY) || rowPixels < Width) return EFI_INVALID_PARAMETER;
      for (UINTN y = 0; y < Height; ++y)
        for (UINTN x = 0; x < Width; ++x)
          screen(DestinationX + x, DestinationY + y) = BltBuffer[(SourceY + y) * rowPixels + SourceX + x];
      return EFI_SUCCESS;
    case EfiBltVideoToVideo: {
      // Both rectangles lie on the screen, so both are checked, while the buffer may be null.
      if (!fits(SourceX, SourceY) || !fits(DestinationX, DestinationY)) return EFI_INVALID_PARAMETER;
      // Through a copy, so overlapping rectangles move correctly.
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> copy(Width * Height);
      for (UINTN y = 0; y < Height; ++y)
        for (UINTN x = 0; x < Width; ++x) copy[y * Width + x] = screen(SourceX + x, SourceY + y);
      for (UINTN y = 0; y < Height; ++y)
        for (UINTN x = 0; x < Width; ++x) screen(DestinationX + x, DestinationY + y) = copy[y * Width + x];
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// The position in the list is the mode number: 0 is the mode a new device starts in, and 1 and 2
// are the two of equal size.
std::vector<GraphicsMode> SampleGraphicsModes() {
  return {
      {640, 480, PixelBlueGreenRedReserved8BitPerColor},   {800, 600, PixelBlueGreenRedReserved8BitPerColor},
      {800, 600, PixelRedGreenBlueReserved8BitPerColor},   {1024, 768, PixelBlueGreenRedReserved8BitPerColor},
      {1280, 1024, PixelBlueGreenRedReserved8BitPerColor}, {1920, 1080, PixelBlueGreenRedReserved8BitPerColor},
  };
}

// Takes the constructor's default PCI device number, so a second device on the same platform has
// to be built directly with another one.
std::unique_ptr<GraphicsOutputDevice> MakeSampleGraphicsDevice(Platform &platform) {
  return std::make_unique<GraphicsOutputDevice>(platform, SampleGraphicsModes());
}

HobListBuilder &AddHandoffTableHob(HobListBuilder &builder, const void *table) {
  // The HOB's data is the table's address, not its content, so the table must stay in place for as
  // long as that address is followed.
  const uint64_t pointer = reinterpret_cast<uint64_t>(table);
  return builder.AddGuidHob(HANDOFF_TABLE_GUID, &pointer, sizeof pointer);
}

}  // namespace vesk::host
