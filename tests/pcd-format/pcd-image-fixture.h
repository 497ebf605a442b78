// Shared helpers of the PCD image tests: a writer for hand-laid databases (exact offsets
// for the accessor edge cases) and small descriptions for the builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pcd-format/pcd-image.h"
#include "tools/vesk/pcd-description.h"

namespace vesk::test {

// A byte buffer with little-endian field writers.
struct Bytes {
  std::vector<uint8_t> Data;
  explicit Bytes(size_t size = 0) : Data(size, 0) {}
  void Grow(size_t size) {
    if (Data.size() < size) Data.resize(size, 0);
  }
  void Put8(size_t at, uint8_t v) { Grow(at + 1), Data[at] = v; }
  void Put16(size_t at, uint16_t v) { Grow(at + 2), StoreLe16(Data.data() + at, v); }
  void Put32(size_t at, uint32_t v) { Grow(at + 4), StoreLe32(Data.data() + at, v); }
  void Put64(size_t at, uint64_t v) { Grow(at + 8), StoreLe64(Data.data() + at, v); }
  uint8_t *At(size_t at) { return Data.data() + at; }
};

// An 80-byte header with the given token table (at offset 80) and sizes; other tables
// empty at offset 0.
Bytes DatabaseWithEntries(const std::vector<uint32_t> &entries, uint32_t imageSize);

// Appends a SKU patch block at offset (the buffer grows to hold it).
void PutPatchBlock(Bytes &image, size_t offset, uint64_t targetSku, uint64_t baseSku,
                   const std::vector<uint32_t> &patches, uint32_t blockLength = 0);

vesk::pcd::TokenDesc Token(vesk::pcd::TokenType type, std::vector<uint8_t> value,
                           vesk::pcd::Storage kind = vesk::pcd::Storage::Plain);
std::vector<uint8_t> Le(uint64_t value, size_t width);
EFI_GUID TestGuid(uint8_t seed);

// A description holding every storage kind, pointer and fixed tokens, names, two token
// spaces in both databases, two SKUs with per-SKU values, zero-filled storage and a
// variable shared by three tokens.
vesk::pcd::PcdDescription EveryKindDescription();

std::string SampleDescriptionPath();

}  // namespace vesk::test
