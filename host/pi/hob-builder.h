// HOB lists on the host: a builder for the list the simulated PEI phase hands over,
// and a bounded walker for tests and tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "uefi/pi-hob.h"
#include "uefi/status.h"

namespace vesk::host {

// A finished HOB list: an owned, 8-byte-aligned buffer whose address never changes
// for the object's life (moving the object keeps the buffer where it is), so the
// platform can publish Start() as the EFI_HOB_LIST_GUID configuration table.
class HobList {
 public:
  HobList() = default;
  const void *Start() const { return storage_.get(); }
  void *Start() { return storage_.get(); }
  size_t Size() const { return size_; }  // bytes from the PHIT through the end HOB

 private:
  friend class HobListBuilder;
  std::unique_ptr<uint64_t[]> storage_;
  size_t size_ = 0;
};

// Builds PHIT, then the added HOBs in order, then the end-of-list HOB.
class HobListBuilder {
 public:
  HobListBuilder &SetBootMode(EFI_BOOT_MODE mode);
  // A GUID extension HOB: name, then the data, zero-padded to the 8-byte HOB length.
  HobListBuilder &AddGuidHob(const EFI_GUID &name, const void *data, size_t size);
  HobListBuilder &AddGuidHob(const EFI_GUID &name, const std::vector<uint8_t> &data);
  HobListBuilder &AddFirmwareVolume(EFI_PHYSICAL_ADDRESS base, uint64_t length);
  HobListBuilder &AddCpu(uint8_t memoryAddressBits, uint8_t ioAddressBits);

  // Largest data a GUID HOB holds: its 16-bit length counts the 24-byte header and
  // stays a multiple of 8.
  static constexpr size_t kMaxGuidHobData = 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE);

  // EFI_SUCCESS and the list; EFI_BAD_BUFFER_SIZE when a GUID HOB's data was too large
  // for a HOB; EFI_INVALID_PARAMETER for a null out.
  EFI_STATUS Build(HobList *out) const;

 private:
  EFI_BOOT_MODE bootMode_ = BOOT_WITH_FULL_CONFIGURATION;
  bool tooLarge_ = false;
  std::vector<std::vector<uint8_t>> hobs_;  // complete HOBs after the PHIT, lengths final
};

// One HOB of a walked list.
struct HobView {
  uint16_t type = 0;
  uint16_t length = 0;
  const uint8_t *start = nullptr;  // the generic header
};

// Walks from start, reading at most limit bytes, up to and including the end-of-list
// HOB. Refuses (EFI_INVALID_PARAMETER) a HOB shorter than its header or than its type's
// record, a length not a multiple of 8, a HOB running past limit, and a list without an
// end HOB inside limit; a zero length therefore never loops.
EFI_STATUS WalkHobList(const void *start, size_t limit, std::vector<HobView> *out);

// The data of the n-th (0-based) GUID extension HOB with this name, over a list that
// WalkHobList accepts. EFI_NOT_FOUND when there is none.
EFI_STATUS FindGuidHob(const void *start, size_t limit, const EFI_GUID &name, size_t instance, const uint8_t **data,
                       size_t *dataSize);

}  // namespace vesk::host
