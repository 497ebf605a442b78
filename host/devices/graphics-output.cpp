#include "host/devices/graphics-output.h"

#include <cstring>

#include "host/core/member-trace.h"
#include "host/core/platform.h"

namespace vesk::host {
namespace {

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
    : DeviceModel(platform), modes_(std::move(modes)), pciDevice_(pciDevice) {
  record_.protocol.QueryMode = QueryMode;
  record_.protocol.SetMode = SetMode;
  record_.protocol.Blt = Blt;
  record_.protocol.Mode = &mode_;
  record_.owner = this;
  mode_.MaxMode = static_cast<uint32_t>(modes_.size());
  mode_.Info = &currentInfo_;
  mode_.SizeOfInfo = sizeof currentInfo_;
  if (!modes_.empty()) SwitchTo(0);
}

GraphicsOutputDevice::~GraphicsOutputDevice() { Uninstall(); }

EFI_STATUS GraphicsOutputDevice::Install() {
  if (Installed()) return EFI_ALREADY_STARTED;
  EFI_STATUS status = InstallAll([&] {
    if (handle_ == nullptr) {
      std::vector<uint8_t> path = PciDevicePath(pciDevice_);
      AppendEnd(path);
      EFI_STATUS created = CreateHandle(path, &handle_);
      if (created != EFI_SUCCESS) return created;
    }
    return InstallOn(&handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &record_.protocol);
  });
  // A handle this install created went with it.
  if (handle_ != nullptr && !platform_.IsValidHandle(handle_)) handle_ = nullptr;
  return status;
}

EFI_STATUS GraphicsOutputDevice::Uninstall() {
  if (!Installed()) return EFI_NOT_FOUND;
  return Remove(handle_, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
}

GraphicsOutputDevice *GraphicsOutputDevice::From(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
  return Record::LiveOwnerOf(This);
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

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
constexpr internal::MemberTrace kQueryMode = internal::Member(
    "GraphicsOutput.QueryMode", internal::TraceResult::kStatus,
    {{"This", K::kPointer}, {"ModeNumber", K::kCount}, {"SizeOfInfo", K::kCountOut}, {"Info", K::kPointerOut}});
constexpr internal::MemberTrace kSetMode = internal::Member("GraphicsOutput.SetMode", internal::TraceResult::kStatus,
                                                            {{"This", K::kPointer}, {"ModeNumber", K::kCount}});
constexpr internal::MemberTrace kBlt = internal::Member("GraphicsOutput.Blt", internal::TraceResult::kStatus,
                                                        {{"This", K::kPointer},
                                                         {"BltBuffer", K::kPointer},
                                                         {"BltOperation", K::kCount},
                                                         {"SourceX", K::kCount},
                                                         {"SourceY", K::kCount},
                                                         {"DestinationX", K::kCount},
                                                         {"DestinationY", K::kCount},
                                                         {"Width", K::kCount},
                                                         {"Height", K::kCount},
                                                         {"Delta", K::kCount}});
}  // namespace

EFI_STATUS EFIAPI GraphicsOutputDevice::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                                  UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  return internal::TraceMember<kQueryMode>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        GraphicsOutputDevice *device = From(This);
        if (device == nullptr || SizeOfInfo == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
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
      },
      This, ModeNumber, SizeOfInfo, Info);
}

EFI_STATUS EFIAPI GraphicsOutputDevice::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  return internal::TraceMember<kSetMode>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        GraphicsOutputDevice *device = From(This);
        if (device == nullptr) return EFI_INVALID_PARAMETER;
        if (ModeNumber >= device->modes_.size() || device->failing_.count(ModeNumber) != 0) return EFI_UNSUPPORTED;
        device->SwitchTo(ModeNumber);  // the visible area starts black
        return EFI_SUCCESS;
      },
      This, ModeNumber);
}

EFI_STATUS EFIAPI GraphicsOutputDevice::Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                            EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                                            UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                                            UINTN Height, UINTN Delta) {
  return internal::TraceMember<kBlt>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        GraphicsOutputDevice *device = From(This);
        if (device == nullptr || device->modes_.empty()) return EFI_INVALID_PARAMETER;
        if (Width == 0 || Height == 0) return EFI_INVALID_PARAMETER;
        const uint64_t screenWidth = device->currentInfo_.HorizontalResolution;
        const uint64_t screenHeight = device->currentInfo_.VerticalResolution;
        auto fits = [&](UINTN x, UINTN y) {
          return x <= screenWidth && Width <= screenWidth - x && y <= screenHeight && Height <= screenHeight - y;
        };
        // Delta is the blt buffer's row length in bytes; 0 means rows of exactly Width pixels.
        const UINTN rowPixels = Delta == 0 ? Width : Delta / sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
        auto &frame = device->frame_;
        auto screen = [&](UINTN x, UINTN y) -> EFI_GRAPHICS_OUTPUT_BLT_PIXEL & { return frame[y * screenWidth + x]; };

        switch (BltOperation) {
          case EfiBltVideoFill:
            if (BltBuffer == nullptr || !fits(DestinationX, DestinationY)) return EFI_INVALID_PARAMETER;
            for (UINTN y = 0; y < Height; ++y)
              for (UINTN x = 0; x < Width; ++x) screen(DestinationX + x, DestinationY + y) = *BltBuffer;
            return EFI_SUCCESS;
          case EfiBltVideoToBltBuffer:
            if (BltBuffer == nullptr || !fits(SourceX, SourceY) || rowPixels < Width) return EFI_INVALID_PARAMETER;
            for (UINTN y = 0; y < Height; ++y)
              for (UINTN x = 0; x < Width; ++x)
                BltBuffer[(DestinationY + y) * rowPixels + DestinationX + x] = screen(SourceX + x, SourceY + y);
            return EFI_SUCCESS;
          case EfiBltBufferToVideo:
            if (BltBuffer == nullptr || !fits(DestinationX, DestinationY) || rowPixels < Width)
              return EFI_INVALID_PARAMETER;
            for (UINTN y = 0; y < Height; ++y)
              for (UINTN x = 0; x < Width; ++x)
                screen(DestinationX + x, DestinationY + y) = BltBuffer[(SourceY + y) * rowPixels + SourceX + x];
            return EFI_SUCCESS;
          case EfiBltVideoToVideo: {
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
      },
      This, BltBuffer, BltOperation, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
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
