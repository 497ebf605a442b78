/*
 * Holds a zero-filled block of host memory with bounded writes, and patches a 64-bit base into a
 * PCD database image. The patch goes from GUID to space index, from index and token number to
 * local token, then through the token list to the item. Every range is checked before use, so a
 * failed lookup leaves the image unchanged.
 */
#include "host/mapped-area.h"

#include <cstring>

#include "pcd-database/pcd-image.h"

namespace vesk::host {

// A zero size still allocates one byte, but size_ stays 0, so only empty writes at offset 0
// succeed.
MappedArea::MappedArea(size_t size) : storage_(new uint8_t[size == 0 ? 1 : size]()), size_(size) {}

bool MappedArea::Write(size_t offset, const std::vector<uint8_t> &bytes) {
  // Subtracting avoids overflow in offset + length: with size_ 16, offset 12 takes at most 4
  // bytes.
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
  DatabaseHeader header = ReadDatabaseHeader(database);
  auto inside = [size](uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
  };
  // The space's index in the GUID table: the first equal GUID.
  if (!inside(header.GuidListOffset, uint64_t{header.GuidListCount} * sizeof(EFI_GUID))) return false;
  uint32_t space = header.GuidListCount;
  for (uint32_t g = 0; g < header.GuidListCount; ++g) {
    if (std::memcmp(database + header.GuidListOffset + g * sizeof(EFI_GUID), &MAPPED_AREA_TOKEN_SPACE_GUID,
                    sizeof(EFI_GUID)) == 0) {
      space = g;
      break;
    }
  }
  if (space == header.GuidListCount) return false;
  if (!inside(header.GuidMapOffset, uint64_t{header.GuidMapCount} * sizeof(GuidMapEntry))) return false;
  for (uint32_t j = 0; j < header.GuidMapCount; ++j) {
    const uint8_t *at = database + header.GuidMapOffset + j * sizeof(GuidMapEntry);
    if (PcdLoad32(at) != MAPPED_AREA_BASE_TOKEN_NUMBER || PcdLoad16(at + 6) != space) continue;
    uint32_t local = PcdLoad16(at + 4);
    // Local tokens start at tokenBase + 1: with base 100, local 101 is entry 0. The first test
    // stops the subtraction wrapping.
    if (local <= tokenBase || local - tokenBase > header.TokenListCount) return false;
    uint64_t entryAt = header.TokenListOffset + uint64_t{local - tokenBase - 1} * 4;
    if (!inside(entryAt, 4)) return false;
    uint32_t entry = PcdLoad32(database + entryAt);
    // A narrower item would let the 8-byte store overwrite its neighbours.
    if (TokenStorageKind(entry) != TOKEN_STORAGE_PLAIN || TokenSizeCode(entry) != 8) return false;
    uint64_t item = TokenItemOffset(entry);
    if (!inside(item, 8)) return false;
    PcdStore64(database + item, base);
    return true;
  }
  return false;
}

}  // namespace vesk::host
