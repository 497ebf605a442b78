// A graphics output device for the simulated platform: EFI_GRAPHICS_OUTPUT_PROTOCOL
// over a configurable list of modes and a frame buffer in host memory.
//
// The device is built first and installed later (Install), so a driver that armed a
// protocol notification before sees the installation as on real firmware. QueryMode hands
// out its mode information in boot-services pool, which the caller frees with FreePool.
// Tests can make QueryMode fail for chosen modes and change MaxMode behind the caller's
// back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "host/devices/device-model.h"
#include "host/helpers/protocol-record.h"
#include "host/pi/hob-builder.h"
#include "uefi/device-path.h"
#include "uefi/graphics-output.h"
#include "uefi/hand-off.h"

namespace vesk::host {

class Platform;

struct GraphicsMode {
  uint32_t width = 0;
  uint32_t height = 0;
  EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
};

class GraphicsOutputDevice : DeviceModel {
 public:
  // `pciDevice` is the device number of the PciRoot(0x0)/Pci(pciDevice,0x0) path the
  // device's handle carries; two devices of one platform need different numbers.
  GraphicsOutputDevice(Platform &platform, std::vector<GraphicsMode> modes, uint8_t pciDevice = 2);
  // Uninstalls the protocol when it is still installed, and takes the handle away.
  ~GraphicsOutputDevice();

  // Creates the device handle (device path, then the graphics output protocol) the first
  // time; protocol notifications run as for any installation. EFI_ALREADY_STARTED when
  // installed; when the platform refuses a step, nothing of this install is left.
  EFI_STATUS Install();
  // Removes the protocol (the handle keeps its device path).
  EFI_STATUS Uninstall();
  bool Installed() const { return handle_ != nullptr && Recorded(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID); }
  EFI_HANDLE Handle() const { return handle_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Protocol() { return &record_.protocol; }

  const std::vector<GraphicsMode> &Modes() const { return modes_; }
  // QueryMode of `mode` answers EFI_DEVICE_ERROR from now on (and allocates nothing).
  void FailQueryMode(uint32_t mode) { failing_.insert(mode); }
  // Appends a mode (MaxMode grows by one), as a device that learns of more modes.
  void AddMode(const GraphicsMode &mode) {
    modes_.push_back(mode);
    mode_.MaxMode = static_cast<uint32_t>(modes_.size());
  }
  // Overrides the MaxMode the protocol reports (the mode list itself is unchanged, and
  // QueryMode still answers for every mode of the list), as a device whose mode count
  // changes while a caller walks it.
  void SetReportedMaxMode(uint32_t maxMode) { mode_.MaxMode = maxMode; }
  // Called at the start of every QueryMode with the mode number asked for, before the
  // device answers; a test changes the device there (SetReportedMaxMode, FailQueryMode).
  void SetQueryModeHook(std::function<void(uint32_t)> hook) { queryHook_ = std::move(hook); }
  // Mode numbers passed to QueryMode, in call order.
  const std::vector<uint32_t> &QueriedModes() const { return queried_; }
  // The visible frame buffer of the current mode, row by row (PixelsPerScanLine = width).
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> &FrameBuffer() const { return frame_; }

 private:
  // The record a driver holds: the protocol first, so This leads back to the device.
  using Record = ProtocolRecord<EFI_GRAPHICS_OUTPUT_PROTOCOL, GraphicsOutputDevice>;

  static GraphicsOutputDevice *From(EFI_GRAPHICS_OUTPUT_PROTOCOL *This);
  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                               UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);

  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(uint32_t mode) const;
  void SwitchTo(uint32_t mode);

  Record record_;
  std::vector<GraphicsMode> modes_;
  uint8_t pciDevice_;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION currentInfo_{};
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> frame_;
  std::set<uint32_t> failing_;
  std::vector<uint32_t> queried_;
  std::function<void(uint32_t)> queryHook_;
  EFI_HANDLE handle_ = nullptr;
};

// A typical display controller's mode list: 640x480, 800x600, 1024x768, 1280x1024 and
// 1920x1080, plus a second 800x600 mode in another pixel format (so two modes have the
// same size).
std::vector<GraphicsMode> SampleGraphicsModes();
// A device with SampleGraphicsModes(), not yet installed.
std::unique_ptr<GraphicsOutputDevice> MakeSampleGraphicsDevice(Platform &platform);

// The hand-off HOB the platform setup driver publishes as a configuration table: a GUID
// extension HOB of this name whose data starts with a 64-bit pointer.
HobListBuilder &AddHandoffTableHob(HobListBuilder &builder, const void *table);

}  // namespace vesk::host
