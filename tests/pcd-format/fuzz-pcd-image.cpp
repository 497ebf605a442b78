// Validation, then every accessor, on arbitrary bytes. An input is
//   u16 PEI database length, u16 full PEI image length, the PEI database, the full PEI
//   image, and the DXE image (the rest);
// a PEI length of 0 means no hand-off (the empty header the driver uses then). Each part
// lives in a heap block of exactly its size, so a read past it is an ASan report. What
// validation accepts must be safe to walk: every token read as the driver reads it, every
// pointer size written, every listed SKU applied, and everything read again after.
#include <cstdint>
#include <cstring>
#include <memory>

#include "pcd-format/pcd-image.h"
#include "pcd-format/pcd-validation.h"
#include "tools/vesk/pcd-image-dump.h"

namespace {

volatile uint64_t Sink;

std::unique_ptr<uint8_t[]> Exact(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(block.get(), data, size);
  return block;
}

uint64_t SumBytes(const uint8_t *p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

// Reads every token the way the driver's token access and variable scans do.
void Sweep(const PcdDatabaseSet &set) {
  UINTN total = PcdTokenCount(set.PeiDatabase) + PcdTokenCount(set.DxeDatabase);
  for (UINTN n = 0; n <= total + 1; ++n) {
    PcdTokenLocation at;
    UINTN size = 0, maximum = 0;
    Sink = TokenSize(&set, n);
    Sink = ReadPointerSize(&set, n, &size, &maximum);
    Sink = reinterpret_cast<uintptr_t>(PointerSizeSlot(&set, n));
    if (!FindTokenEntry(&set, n, &at)) continue;
    Sink = PcdTypeOf(at.Entry);
    UINT8 *db = at.Database;
    UINT8 *item = ItemAddress(db, at.Entry);
    UINT8 *pool = StringPoolAddress(db);
    UINTN valueSize = TokenSizeCode(at.Entry) != 0 ? TokenSizeCode(at.Entry) : maximum;
    switch (TokenStorageKind(at.Entry)) {
      case TOKEN_STORAGE_PLAIN:
        Sink = SumBytes(item, valueSize);
        break;
      case TOKEN_STORAGE_STRING:
        Sink = SumBytes(pool + LoadLe32(item), valueSize);
        break;
      case TOKEN_STORAGE_MAPPED:
        Sink = LoadLe32(item);
        break;
      default:
        break;
    }
    if ((at.Entry & TOKEN_VARIABLE_BIT) != 0) {
      VariableBinding b = ReadVariableBinding(db, at.Entry);
      for (const UINT8 *c = pool + b.NameIndex; LoadLe16(c) != 0; c += 2) Sink = *c;
      const UINT8 *guids = db + PCD_HEADER_FIELD_32(db, GuidListOffset);
      Sink = SumBytes(guids + 16ull * b.GuidIndex, 16);
      const UINT8 *value = db + b.DefaultOffset;
      if ((at.Entry & TOKEN_POOLED_BIT) != 0) value = pool + LoadLe32(value);
      Sink = SumBytes(value, valueSize);
    }
    const CHAR8 *space, *name;
    if (TokenNamesAt(db, at.EntryIndex, &space, &name)) {
      Sink = std::strlen(space) + std::strlen(name);
    }
    size = n % 40;
    Sink = WritePointerSize(&set, n, &size);
  }
  for (UINT8 *db : {set.PeiDatabase, set.DxeDatabase}) {
    UINT16 count = PCD_HEADER_FIELD_16(db, GuidListCount);
    const UINT8 *guids = db + PCD_HEADER_FIELD_32(db, GuidListOffset);
    UINT16 index = 0;
    for (UINT16 g = 0; g < count; ++g) {
      EFI_GUID guid;
      std::memcpy(&guid, guids + 16ull * g, sizeof guid);
      Sink = FindGuidIndex(db, &guid, &index);
    }
    EFI_GUID none = {};
    Sink = FindGuidIndex(db, &none, &index);
    for (UINT32 j = 0; j < PcdGuidMapCount(db); ++j) Sink = GuidMapEntryAt(db, j).LocalToken;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  size_t peiLength = LoadLe16(data);
  size_t fullLength = LoadLe16(data + 2);
  data += 4;
  size -= 4;
  if (peiLength + fullLength > size) return 0;
  auto pei = Exact(data, peiLength);
  auto full = Exact(data + peiLength, fullLength);
  size_t dxeLength = size - peiLength - fullLength;
  auto dxe = Exact(data + peiLength + fullLength, dxeLength);

  PcdValidationResult result;
  uint8_t empty[PCD_DATABASE_HEADER_SIZE] = {};
  PcdDatabaseSet set{};
  set.PeiDatabase = empty;
  if (peiLength != 0) {
    if (EFI_ERROR(ValidatePcdDatabase(pei.get(), peiLength, TRUE, 0, &vesk::pcd::kHeapValidationScratch, &result))) return 0;
    set.PeiDatabase = pei.get();
    if (fullLength != 0) {
      if (EFI_ERROR(ValidatePcdSkuPatches(full.get(), fullLength, pei.get(), TRUE, &vesk::pcd::kHeapValidationScratch, &result))) return 0;
      set.PeiFullImage = full.get();
      set.PeiFullImageSize = fullLength;
    }
  }
  UINTN p = PcdTokenCount(set.PeiDatabase);
  if (EFI_ERROR(ValidatePcdDatabase(dxe.get(), dxeLength, FALSE, p, &vesk::pcd::kHeapValidationScratch, &result))) return 0;
  if (EFI_ERROR(ValidatePcdSkuPatches(dxe.get(), dxeLength, dxe.get(), FALSE, &vesk::pcd::kHeapValidationScratch, &result))) return 0;

  // The driver's writable copy: exactly ImageSize + ZeroFillSize bytes. A valid header may
  // ask for up to 4 GiB of zero-filled storage, which the driver's allocation would refuse;
  // the fuzzer skips those rather than allocate them.
  UINT64 storage = PcdDatabaseStorageSize(dxe.get());
  if (storage > (16u << 20)) return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[storage]());
  std::memcpy(copy.get(), dxe.get(), PCD_HEADER_FIELD_32(dxe.get(), ImageSize));
  set.DxeDatabase = copy.get();
  set.DxeImage = dxe.get();
  set.DxeImageSize = dxeLength;

  Sweep(set);
  const UINT8 *skus = copy.get() + PCD_HEADER_FIELD_32(copy.get(), SkuListOffset);
  UINT64 skuCount = LoadLe64(skus);
  for (UINT64 s = 0; s < skuCount && s < 64; ++s) {
    Sink = ApplySkuPatches(&set, LoadLe64(skus + 8 + 8 * s), TRUE);
    Sweep(set);
  }
  return 0;
}
