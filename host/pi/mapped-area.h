// The platform's mapped area: memory whose values mapped PCD tokens read in place.
//
// The simulated PEI phase stores the area's base address as the value of the mapped-area
// base token (MAPPED_AREA_TOKEN_SPACE_GUID, 0x00030006) in the live PEI database it hands
// over; the PCD driver reads it once at start-up and then reads each mapped token at the
// base plus the token's offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vesk::host {

class MappedArea {
 public:
  // size bytes, all zero, 8-byte aligned; the address never changes for the area's life.
  explicit MappedArea(size_t size);

  uint8_t *Data() { return storage_.get(); }
  const uint8_t *Data() const { return storage_.get(); }
  size_t Size() const { return size_; }
  uint64_t BaseAddress() const { return reinterpret_cast<uintptr_t>(storage_.get()); }

  // Copies bytes to offset; false (nothing written) when they do not fit.
  bool Write(size_t offset, const std::vector<uint8_t> &bytes);
  bool Write64(size_t offset, uint64_t value);

 private:
  std::unique_ptr<uint8_t[]> storage_;
  size_t size_;
};

// Stores base as the value of the mapped-area base token in a PCD database of size bytes
// (a live PEI database before it is handed over). tokenBase: the global number before
// the database's first token (0 for PEI, P for a DXE image). False, with nothing written,
// when the database holds no such token, or when the token is not a plain 8-byte value
// inside it.
bool StoreMappedAreaBase(uint8_t *database, size_t size, uint64_t base, uint32_t tokenBase = 0);
inline bool StoreMappedAreaBase(std::vector<uint8_t> &database, uint64_t base, uint32_t tokenBase = 0) {
  return StoreMappedAreaBase(database.data(), database.size(), base, tokenBase);
}

}  // namespace vesk::host
