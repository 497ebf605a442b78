/*
 * Builds HOB lists in memory and reads them back within a given limit. The add methods store each
 * HOB as finished bytes whose length is a multiple of 8, so Build only sums the lengths, copies
 * the HOBs one after another and frames them with the PHIT and the end HOB. Bad input to an add
 * call sets a flag that Build reports, which lets the calls be chained. FindGuidHob has
 * WalkHobList check the whole list before it compares names.
 */
#include "host/pi/hob-builder.h"

#include <cstring>

namespace vesk::host {

namespace {

// Rounds up through integer division: with an alignment of 8, 29 becomes 36 / 8 * 8 = 32, and 32
// stays 32.
constexpr size_t AlignHob(size_t n) { return (n + EFI_HOB_ALIGNMENT - 1) / EFI_HOB_ALIGNMENT * EFI_HOB_ALIGNMENT; }

// Takes the record by value, so the header is filled in on a copy and the caller's record stays as
// it was.
template <typename T>
std::vector<uint8_t> RecordBytes(T record, uint16_t type) {
  record.Header.HobType = type;
  record.Header.HobLength = sizeof(T);
  record.Header.Reserved = 0;
  static_assert(sizeof(T) % EFI_HOB_ALIGNMENT == 0, "HOB records keep the list aligned");
  auto *p = reinterpret_cast<const uint8_t *>(&record);
  return {p, p + sizeof(T)};
}

// Smallest length a HOB of each type may have: its fixed record.
size_t MinimumLength(uint16_t type) {
  switch (type) {
    case EFI_HOB_TYPE_HANDOFF:
      return sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:
      return sizeof(EFI_HOB_MEMORY_ALLOCATION);
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
      return sizeof(EFI_HOB_RESOURCE_DESCRIPTOR);
    case EFI_HOB_TYPE_GUID_EXTENSION:
      return sizeof(EFI_HOB_GUID_TYPE);
    case EFI_HOB_TYPE_FV:
      return sizeof(EFI_HOB_FIRMWARE_VOLUME);
    case EFI_HOB_TYPE_FV2:
      return sizeof(EFI_HOB_FIRMWARE_VOLUME2);
    case EFI_HOB_TYPE_CPU:
      return sizeof(EFI_HOB_CPU);
    // The end HOB and types without a case need only the generic header, so a walk can step over
    // types it does not know.
    default:
      return sizeof(EFI_HOB_GENERIC_HEADER);
  }
}

}  // namespace

HobListBuilder &HobListBuilder::SetBootMode(EFI_BOOT_MODE mode) {
  bootMode_ = mode;
  return *this;
}

HobListBuilder &HobListBuilder::AddGuidHob(const EFI_GUID &name, const void *data, size_t size) {
  // A null pointer with a nonzero size sets the same flag as oversized data. Nothing clears the
  // flag, so Build fails from then on, whatever is added later.
  if (size > kMaxGuidHobData || (data == nullptr && size != 0)) {
    tooLarge_ = true;
    return *this;
  }
  // With the 24-byte header, 5 data bytes make 29, rounded up to 32. The check above keeps the
  // result at 0xFFF8 or below, so the cast to 16 bits loses nothing.
  size_t length = AlignHob(sizeof(EFI_HOB_GUID_TYPE) + size);
  std::vector<uint8_t> hob(length, 0);  // the padding after the data reads zero
  EFI_HOB_GUID_TYPE h{};
  h.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  h.Header.HobLength = uint16_t(length);
  h.Name = name;
  std::memcpy(hob.data(), &h, sizeof h);
  // memcpy must not be given a null pointer even for zero bytes, and data may be null when size is
  // 0.
  if (size != 0) std::memcpy(hob.data() + sizeof h, data, size);
  hobs_.push_back(std::move(hob));
  return *this;
}

HobListBuilder &HobListBuilder::AddGuidHob(const EFI_GUID &name, const std::vector<uint8_t> &data) {
  return AddGuidHob(name, data.data(), data.size());
}

HobListBuilder &HobListBuilder::AddFirmwareVolume(EFI_PHYSICAL_ADDRESS base, uint64_t length) {
  EFI_HOB_FIRMWARE_VOLUME fv{};
  fv.BaseAddress = base;
  fv.Length = length;
  hobs_.push_back(RecordBytes(fv, EFI_HOB_TYPE_FV));
  return *this;
}

HobListBuilder &HobListBuilder::AddCpu(uint8_t memoryAddressBits, uint8_t ioAddressBits) {
  EFI_HOB_CPU cpu{};
  cpu.SizeOfMemorySpace = memoryAddressBits;
  cpu.SizeOfIoSpace = ioAddressBits;
  hobs_.push_back(RecordBytes(cpu, EFI_HOB_TYPE_CPU));
  return *this;
}

// Does not change the builder, so it can run again with a new buffer each time; out is written
// only on success.
EFI_STATUS HobListBuilder::Build(HobList *out) const {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  if (tooLarge_) return EFI_BAD_BUFFER_SIZE;

  size_t size = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  for (const auto &h : hobs_) size += h.size();
  auto storage = std::make_unique<uint64_t[]>(size / sizeof(uint64_t));  // zeroed, 8-byte aligned
  auto *bytes = reinterpret_cast<uint8_t *>(storage.get());
  const uint64_t base = reinterpret_cast<uintptr_t>(bytes);

  size_t pos = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const auto &h : hobs_) {
    std::memcpy(bytes + pos, h.data(), h.size());
    pos += h.size();
  }
  const size_t endHob = pos;
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(bytes + endHob, &end, sizeof end);

  // The PHIT describes the list's own memory: all of it in use, none free.
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof phit, 0};
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = bootMode_;
  phit.EfiMemoryBottom = base;
  phit.EfiMemoryTop = base + size;
  phit.EfiFreeMemoryBottom = base + size;
  phit.EfiFreeMemoryTop = base + size;
  // The address of the end HOB itself, not of the byte after it; the top of memory above lies past
  // that HOB.
  phit.EfiEndOfHobList = base + endHob;
  std::memcpy(bytes, &phit, sizeof phit);

  // Handing over the pointer does not move the buffer, so the absolute addresses in the PHIT stay
  // right.
  out->storage_ = std::move(storage);
  out->size_ = size;
  return EFI_SUCCESS;
}

EFI_STATUS WalkHobList(const void *start, size_t limit, std::vector<HobView> *out) {
  if (start == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
  const auto *bytes = static_cast<const uint8_t *>(start);
  std::vector<HobView> hobs;
  size_t pos = 0;
  while (true) {
    // A HOB longer than the remaining bytes is refused below, so pos never passes limit and the
    // subtraction cannot wrap.
    if (limit - pos < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_INVALID_PARAMETER;  // no end HOB
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, bytes + pos, sizeof h);
    if (h.HobLength < MinimumLength(h.HobType) || h.HobLength % EFI_HOB_ALIGNMENT != 0 || h.HobLength > limit - pos)
      return EFI_INVALID_PARAMETER;
    // The view points into the caller's memory and is valid only as long as that memory is.
    hobs.push_back({h.HobType, h.HobLength, bytes + pos});
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    pos += h.HobLength;  // HobLength >= 8: always advances
  }
  *out = std::move(hobs);
  return EFI_SUCCESS;
}

// The size returned comes from the HOB length and so includes padding: 5 bytes stored by
// AddGuidHob come back as 32 - 24 = 8.
EFI_STATUS FindGuidHob(const void *start, size_t limit, const EFI_GUID &name, size_t instance, const uint8_t **data,
                       size_t *dataSize) {
  if (data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<HobView> hobs;
  EFI_STATUS status = WalkHobList(start, limit, &hobs);
  if (status != EFI_SUCCESS) return status;
  for (const auto &h : hobs) {
    if (h.type != EFI_HOB_TYPE_GUID_EXTENSION) continue;
    if (std::memcmp(h.start + offsetof(EFI_HOB_GUID_TYPE, Name), &name, sizeof name) != 0) continue;
    // Only matching names count down: with instance 1, the first match is skipped and the second
    // is returned.
    if (instance-- != 0) continue;
    *data = h.start + sizeof(EFI_HOB_GUID_TYPE);
    *dataSize = h.length - sizeof(EFI_HOB_GUID_TYPE);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace vesk::host
