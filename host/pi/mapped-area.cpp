/*
 * Holds a zeroed block of memory with bounds-checked writes, and patches a block's address into a
 * PCD database. The patching follows the database's own tables from GUID to map entry to token
 * entry to value, checking each range before reading it.
 */
#include "host/pi/mapped-area.h"

#include <cstring>

#include "pcd-format/pcd-image.h"
#include "support/memory.h"

namespace vesk::host {

// Size 0 still allocates one byte, while size_ stays 0 and Write accepts no data.
MappedArea::MappedArea(size_t size) : storage_(new uint8_t[size == 0 ? 1 : size]()), size_(size) {}

bool MappedArea::Write(size_t offset, const std::vector<uint8_t> &bytes) {
  // Testing offset first keeps the subtraction from wrapping: in a 16-byte area, 8 bytes at offset
  // 12 fail because only 4 remain.
  if (offset > size_ || bytes.size() > size_ - offset) return false;
  if (!bytes.empty()) std::memcpy(storage_.get() + offset, bytes.data(), bytes.size());
  return true;
}

bool MappedArea::Write64(size_t offset, uint64_t value) {
  std::vector<uint8_t> bytes(8);
  std::memcpy(bytes.data(), &value, 8);
  return Write(offset, bytes);
}

bool StoreMappedAreaBase(uint8_t *database, size_t size, uint64_t base, uint32_t tokenBase) {
  if (database == nullptr || size < PCD_DATABASE_HEADER_SIZE) return false;
  // The format accessors trust the database: every table is bounds-checked before they
  // read it.
  DatabaseHeader header = ReadDatabaseHeader(database);
  // The 64-bit arguments keep a 32-bit count times an entry size from wrapping before the
  // comparison.
  auto inside = [size](uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; };
  if (!inside(header.GuidListOffset, uint64_t{header.GuidListCount} * sizeof(EFI_GUID))) return false;
  UINT16 space = 0;
  if (!FindGuidIndex(database, &MAPPED_AREA_TOKEN_SPACE_GUID, &space)) return false;
  if (!inside(header.GuidMapOffset, uint64_t{header.GuidMapCount} * sizeof(GuidMapEntry))) return false;
  for (uint32_t j = 0; j < header.GuidMapCount; ++j) {
    GuidMapEntry mapped = GuidMapEntryAt(database, j);
    if (mapped.GuidTokenNumber != MAPPED_AREA_BASE_TOKEN_NUMBER || mapped.GuidIndex != space) continue;
    uint32_t local = mapped.LocalToken;
    // Local tokens count from tokenBase + 1: with tokenBase 100, token 101 has index 0.
    if (local <= tokenBase || local - tokenBase > header.TokenListCount) return false;
    uint32_t entryIndex = local - tokenBase - 1;
    if (!inside(header.TokenListOffset + uint64_t{entryIndex} * sizeof(UINT32), sizeof(UINT32))) return false;
    uint32_t entry = TokenEntryAt(database, entryIndex);
    if (TokenStorageKind(entry) != TOKEN_STORAGE_PLAIN || TokenSizeCode(entry) != 8) return false;
    uint64_t item = TokenItemOffset(entry);
    if (!inside(item, 8)) return false;
    StoreLe64(database + item, base);
    return true;
  }
  return false;
}

}  // namespace vesk::host
