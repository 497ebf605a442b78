// Validation, then every accessor, on arbitrary bytes. An input is
//   u16 PEI database length, u16 full PEI image length, the PEI database, the full PEI
//   image, and the DXE image (the rest);
// a PEI length of 0 means no hand-off (the empty header the driver uses then). Each part
// lives in a heap block of exactly its size, so a read past it is an ASan report. What
// validation accepts must be safe to walk: every token read as the driver reads it, every
// pointer size written, every listed SKU applied, and everything read again after.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "pcd-format/pcd-image.h"
#include "pcd-format/pcd-validation.h"
#include "tools/vesk/pcd-image-dump.h"

namespace {

volatile uint64_t Sink;

// Databases of more tokens than this are passed over before validation. A few hundred
// bytes of header can give a table of 60,000 zero-filled tokens, and walking them under the
// sanitizers takes a hundred milliseconds an input, all of it on the same few paths; the
// unit tests and benchmarks take validation to the format's 65,535 tokens instead.
constexpr UINT16 kMaxFuzzedTokens = 1024;

bool TooManyTokens(const uint8_t *database, size_t size) {
  constexpr size_t at = __builtin_offsetof(DatabaseHeader, TokenListCount);
  return size >= at + 2 && LoadLe16(database + at) > kMaxFuzzedTokens;
}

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

// The accessors that find a pointer token's size entry count the pointer tokens before it
// on every call, as the format requires; they are called for a few numbers at each end of
// both databases, and the walk below counts once while it goes.
void SweepAccessors(const PcdDatabaseSet &set, UINTN tokenNumber) {
  UINTN size = 0, maximum = 0;
  Sink = TokenSize(&set, tokenNumber);
  Sink = ReadPointerSize(&set, tokenNumber, &size, &maximum);
  Sink = reinterpret_cast<uintptr_t>(PointerSizeSlot(&set, tokenNumber));
  PcdTokenLocation at;
  if (FindTokenEntry(&set, tokenNumber, &at)) Sink = PcdTypeOf(at.Entry);
  size = tokenNumber % 40;
  Sink = WritePointerSize(&set, tokenNumber, &size);
}

// Reads every token the way the driver's token access and variable scans do, and writes
// every pointer token's size word the way a pointer set does.
void SweepDatabase(UINT8 *db) {
  UINT8 *pool = StringPoolAddress(db);
  UINT8 *sizeTable = db + PCD_HEADER_FIELD_32(db, SizeListOffset);
  UINT32 slot = 0;
  for (UINT32 i = 0; i < PcdTokenCount(db); ++i) {
    UINT32 entry = TokenEntryAt(db, i);
    UINT8 *sizeEntry = TokenSizeCode(entry) == 0 ? sizeTable + 4ull * slot++ : nullptr;
    UINTN maximum = sizeEntry != nullptr ? LoadLe16(sizeEntry) : 0;
    UINTN valueSize = TokenSizeCode(entry) != 0 ? TokenSizeCode(entry) : maximum;
    UINT8 *item = ItemAddress(db, entry);
    switch (TokenStorageKind(entry)) {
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
    if ((entry & TOKEN_VARIABLE_BIT) != 0) {
      VariableBinding b = ReadVariableBinding(db, entry);
      for (const UINT8 *c = pool + b.NameIndex; LoadLe16(c) != 0; c += 2) Sink = *c;
      const UINT8 *guids = db + PCD_HEADER_FIELD_32(db, GuidListOffset);
      Sink = SumBytes(guids + 16ull * b.GuidIndex, 16);
      const UINT8 *value = db + b.DefaultOffset;
      if ((entry & TOKEN_POOLED_BIT) != 0) value = pool + LoadLe32(value);
      Sink = SumBytes(value, valueSize);
    }
    const CHAR8 *space, *name;
    if (TokenNamesAt(db, i, &space, &name)) Sink = std::strlen(space) + std::strlen(name);
    if (sizeEntry != nullptr && (entry & TOKEN_MAPPED_BIT) == 0) {
      StoreLe16(sizeEntry + 2, static_cast<UINT16>(i % 40 < maximum ? i % 40 : maximum));
    }
  }
  // The first and the last few GUIDs of the list, and one it does not hold: each search
  // walks the list, which may hold 65,535, so searching for every one of them cost up to
  // a tenth of a second an input, all on one path.
  UINT16 count = PCD_HEADER_FIELD_16(db, GuidListCount);
  const UINT8 *guids = db + PCD_HEADER_FIELD_32(db, GuidListOffset);
  UINT16 index = 0;
  for (UINT32 g = 0; g < count; g = g == 3 && count > 8 ? count - 4u : g + 1) {
    EFI_GUID guid;
    std::memcpy(&guid, guids + 16ull * g, sizeof guid);
    Sink = FindGuidIndex(db, &guid, &index);
  }
  EFI_GUID none = {};
  Sink = FindGuidIndex(db, &none, &index);
  for (UINT32 j = 0; j < PcdGuidMapCount(db); ++j) Sink = GuidMapEntryAt(db, j).LocalToken;
}

void Sweep(const PcdDatabaseSet &set) {
  UINTN p = PcdTokenCount(set.PeiDatabase);
  UINTN base = p + set.MissingPeiTokens;
  UINTN last = base + PcdTokenCount(set.DxeDatabase);
  for (UINTN n = 0; n <= 4; ++n) SweepAccessors(set, n);
  // Around the end of the PEI tokens and around the start of the DXE ones. The numbers
  // between, PEI tokens a missing hand-off leaves out (up to 65,535 of them), all take
  // the same path, and each call walks the database: sweeping them all made an input
  // cost up to a second.
  for (UINTN n = p > 4 ? p - 4 : 0; n <= p + 4; ++n) SweepAccessors(set, n);
  for (UINTN n = std::max<UINTN>(base > 4 ? base - 4 : 0, p + 5); n <= base + 4; ++n) SweepAccessors(set, n);
  for (UINTN n = last > 4 ? last - 4 : 0; n <= last + 1; ++n) SweepAccessors(set, n);
  SweepDatabase(set.PeiDatabase);
  SweepDatabase(set.DxeDatabase);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  size_t peiLength = LoadLe16(data);
  size_t fullLength = LoadLe16(data + 2);
  data += 4;
  size -= 4;
  if (peiLength + fullLength > size) return 0;
  if (TooManyTokens(data, peiLength) || TooManyTokens(data + peiLength + fullLength, size - peiLength - fullLength))
    return 0;
  auto pei = Exact(data, peiLength);
  auto full = Exact(data + peiLength, fullLength);
  size_t dxeLength = size - peiLength - fullLength;
  auto dxe = Exact(data + peiLength + fullLength, dxeLength);

  PcdValidationResult result;
  uint8_t empty[PCD_DATABASE_HEADER_SIZE] = {};
  PcdDatabaseSet set{};
  set.PeiDatabase = empty;
  if (peiLength != 0) {
    if (EFI_ERROR(ValidatePcdDatabase(pei.get(), peiLength, TRUE, 0, &vesk::pcd::kHeapValidationScratch, &result)))
      return 0;
    set.PeiDatabase = pei.get();
    if (fullLength != 0) {
      if (EFI_ERROR(ValidatePcdSkuPatches(full.get(), fullLength, pei.get(), TRUE, &vesk::pcd::kHeapValidationScratch,
                                          &result, nullptr)))
        return 0;
      set.PeiFullImage = full.get();
      set.PeiFullImageSize = fullLength;
    }
  }
  // As the driver numbers them: after the PEI tokens, or without a hand-off after the PEI
  // tokens the image was built with.
  UINTN p = peiLength != 0 ? PcdTokenCount(set.PeiDatabase) : PcdImpliedTokenBase(dxe.get(), dxeLength);
  if (peiLength == 0) set.MissingPeiTokens = p;
  if (EFI_ERROR(ValidatePcdDatabase(dxe.get(), dxeLength, FALSE, p, &vesk::pcd::kHeapValidationScratch, &result)))
    return 0;
  if (EFI_ERROR(ValidatePcdSkuPatches(dxe.get(), dxeLength, dxe.get(), FALSE, &vesk::pcd::kHeapValidationScratch,
                                      &result, nullptr)))
    return 0;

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

  // Twice: what the first sweep wrote must leave the second one inside the buffers.
  Sweep(set);
  Sweep(set);
  const UINT8 *skus = copy.get() + PCD_HEADER_FIELD_32(copy.get(), SkuListOffset);
  UINT64 skuCount = LoadLe64(skus);
  for (UINT64 s = 0; s < skuCount && s < 64; ++s) {
    Sink = ApplySkuPatches(&set, LoadLe64(skus + 8 + 8 * s), TRUE);
    Sweep(set);
  }
  return 0;
}
