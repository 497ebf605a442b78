// Starts the host-linked PCD driver on a simulated platform, the way the firmware would:
// a HOB list carrying the PEI hand-off, a device handle with a firmware volume holding the
// driver's raw section, and an image started through the platform. Tests then reach the
// driver only through its installed protocols.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/pi/firmware-volume.h"
#include "host/pi/hob-builder.h"
#include "host/pi/mapped-area.h"
#include "tools/vesk/pcd-description.h"
#include "tools/vesk/pcd-image-builder.h"
#include "uefi/hand-off.h"
#include "uefi/pcd.h"

namespace vesk::test {

using vesk::pcd::PcdDescription;
using vesk::pcd::Storage;
using vesk::pcd::TokenDesc;
using vesk::pcd::TokenType;

std::vector<uint8_t> Le(uint64_t value, size_t width);
EFI_GUID Guid(uint8_t seed);

// Token descriptions for the builder.
TokenDesc Fixed(TokenType type, uint64_t value, Storage kind = Storage::Plain);
TokenDesc Pointer(uint16_t maximumSize, std::vector<uint8_t> value, Storage kind = Storage::Plain);
TokenDesc Mapped(TokenType type, uint32_t offset, uint16_t maximumSize = 0);
TokenDesc InSpace(TokenDesc token, const EFI_GUID &space, uint32_t number);
TokenDesc Named(TokenDesc token, std::string space, std::string name);
TokenDesc BoundTo(TokenDesc token, std::u16string variable, const EFI_GUID &vendor, uint16_t valueOffset,
                  uint32_t attributes = 0, bool readOnly = false, bool pooled = false);
// The mapped-area base token (MAPPED_AREA_TOKEN_SPACE_GUID, 0x00030006), value 0.
TokenDesc MappedAreaBaseToken();

struct StartOptions {
  bool HobList = true;
  bool PeiHandOff = true;       // the first hand-off HOB (the live PEI database)
  bool PeiFullImage = true;     // the second one
  bool Volume = true;           // a firmware volume on the image's device handle
  bool StoreMappedBase = true;  // write the mapped area's address into the base token
  // Changes the built images before they are handed over.
  std::function<void(std::vector<uint8_t> &pei, std::vector<uint8_t> &peiFull, std::vector<uint8_t> &dxe)> Tweak;
  // When not empty, the driver is loaded from these PE32+ bytes (the linked firmware image)
  // instead of being registered as the host-linked entry point.
  std::vector<uint8_t> PeImage;
  // Runs on the platform just before the image starts (a protocol installed first, an
  // allocation failure armed).
  std::function<void(vesk::host::Platform &)> BeforeStart;
};

class PcdDriverHarness {
 public:
  PcdDriverHarness();
  ~PcdDriverHarness();

  // Builds the images of the description and starts the driver; the entry point's status.
  EFI_STATUS Start(const PcdDescription &description, const StartOptions &options = {});
  // The two halves of Start, for callers that time the entry point alone: Prepare lays out
  // the HOB list, the volume and the image (images given ready-made), Launch starts it.
  EFI_STATUS Prepare(const vesk::pcd::PcdBuildOutput &built, const StartOptions &options = {});
  EFI_STATUS Launch();

  vesk::host::Platform platform;
  vesk::host::MappedArea mappedArea{4096};
  vesk::pcd::PcdBuildOutput images;
  EFI_STATUS entryStatus = EFI_NOT_STARTED;

  // The installed protocols (null when absent), located as another driver would.
  PCD_NATIVE_PROTOCOL *Native() const;
  EFI_PCD_PROTOCOL *Pi() const;
  PCD_NATIVE_INFO_PROTOCOL *NativeInfo() const;
  EFI_GET_PCD_INFO_PROTOCOL *Info() const;
  // Handles carrying any of the four PCD protocols.
  size_t PcdHandles() const;

  // Takes an info record's name (null gives nullopt) and frees its pool block.
  std::optional<std::string> TakeName(EFI_PCD_INFO &info);

  // Variable helpers (host side, bypassing read-only marks).
  std::vector<uint8_t> Variable(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes = nullptr) const;
  bool HasVariable(const std::u16string &name, const EFI_GUID &guid) const;

  size_t OutstandingBeforeStart() const { return outstandingBeforeStart_; }

 private:
  vesk::host::HobList hobList_;
  std::unique_ptr<vesk::host::FirmwareVolumeService> volume_;
  EFI_HANDLE device_ = nullptr;
  EFI_HANDLE image_ = nullptr;
  size_t outstandingBeforeStart_ = 0;
  std::function<void(vesk::host::Platform &)> beforeStart_;
};

// Bytes behind a pointer read.
std::vector<uint8_t> BytesAt(const void *pointer, size_t size);

}  // namespace vesk::test
