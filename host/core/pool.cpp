// Pool and page allocation with per-image accounting and fault injection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/core/core.h"

namespace vesk::host {
namespace internal {

namespace {

constexpr uint64_t kPageSize = 4096;

// Guard bytes after every pool block: a write past a block's end shows when the block is
// freed, or when the platform goes with it outstanding. AddressSanitizer sees such writes
// byte-exact, so its builds allocate exactly what was asked for.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_POOL_EXACT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VESK_POOL_EXACT)
constexpr size_t kPoolGuardSize = 0;
#else
constexpr size_t kPoolGuardSize = 16;
#endif
constexpr unsigned char kPoolGuardByte = 0xA5;

bool GuardIntact(const void *block, size_t size) {
  const auto *guard = static_cast<const unsigned char *>(block) + size;
  for (size_t i = 0; i < kPoolGuardSize; ++i) {
    if (guard[i] != kPoolGuardByte) return false;
  }
  return true;
}

// The vendor range is tested first because its values also lie above EfiMaxMemoryType: 0x70000000
// passes, while EfiMaxMemoryType itself is refused. The unsigned conversion keeps values with the
// top bit set in that upper range.
bool IsValidPoolType(EFI_MEMORY_TYPE type) {
  uint32_t t = static_cast<uint32_t>(type);
  if (t >= 0x70000000U) return true;  // OEM and OS-vendor types
  if (t >= EfiMaxMemoryType) return false;
  return type != EfiConventionalMemory && type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  Core &c = C();
  // The return address must be read here, in the function the driver calls directly. Read inside
  // Allocate, it would point into this service and the block would be charged to the host.
  return c.Allocate(type, size, buffer, c.OwnerOf(__builtin_return_address(0)));
}

EFI_STATUS EFIAPI FreePoolService(VOID *buffer) { return C().Free(buffer); }

EFI_STATUS EFIAPI AllocatePagesService(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                       EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || !IsValidPoolType(memoryType)) return EFI_INVALID_PARAMETER;
  if (type != AllocateAnyPages) {
    // A host process cannot promise addresses; only "anywhere" can be honoured.
    return type >= MaxAllocateType ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  }
  // The fault is only recorded; the allocation still goes ahead, so the driver sees the normal
  // result.
  if (C().currentTpl > TPL_NOTIFY) C().Fault("pages allocated at " + TplText(C().currentTpl) + ", above TPL_NOTIFY");
  // The limit of 2^20 pages is 4 GiB, which also keeps the multiplication below from overflowing.
  if (pages == 0 || pages > (1ULL << 20)) return EFI_OUT_OF_RESOURCES;
  void *p = nullptr;
  if (posix_memalign(&p, kPageSize, pages * kPageSize) != 0) return EFI_OUT_OF_RESOURCES;
  C().pages[reinterpret_cast<uint64_t>(p)] = pages;
  *memory = reinterpret_cast<uint64_t>(p);
  return EFI_SUCCESS;
}

// Pages go back only as the whole allocation: freeing 1 page of a 4-page block gives
// EFI_INVALID_PARAMETER and the block stays outstanding.
EFI_STATUS EFIAPI FreePagesService(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  Core &c = C();
  if (c.currentTpl > TPL_NOTIFY) c.Fault("pages freed at " + TplText(c.currentTpl) + ", above TPL_NOTIFY");
  auto it = c.pages.find(memory);
  if (it == c.pages.end()) return EFI_NOT_FOUND;
  if (it->second != pages) return EFI_INVALID_PARAMETER;
  std::free(reinterpret_cast<void *>(memory));
  c.pages.erase(it);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS Core::Allocate(EFI_MEMORY_TYPE type, UINTN size, void **buffer, EFI_HANDLE ownerImage) {
  ++allocationCalls;
  // Pool is guarded by a lock at TPL_NOTIFY on firmware: from above it, the allocation
  // could land in the middle of one the raise interrupted.
  if (currentTpl > TPL_NOTIFY) Fault("pool allocated at " + TplText(currentTpl) + ", above TPL_NOTIFY");
  if (buffer == nullptr || !IsValidPoolType(type)) return EFI_INVALID_PARAMETER;
  if (failAllocationAtCall != 0 && allocationCalls == failAllocationAtCall) {
    failAllocationAtCall = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  if (size > (1ULL << 32)) return EFI_OUT_OF_RESOURCES;
  // malloc gives 16-byte alignment, more than the 8 bytes pool promises. A zero-byte
  // request still yields a distinct block that must be freed.
  void *p = std::malloc((size == 0 ? 1 : size) + kPoolGuardSize);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(static_cast<unsigned char *>(p) + size, kPoolGuardByte, kPoolGuardSize);
  pool[p] = PoolBlock{type, size, ownerImage, ++poolSerial};
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Core::Free(void *buffer) {
  if (currentTpl > TPL_NOTIFY) Fault("pool freed at " + TplText(currentTpl) + ", above TPL_NOTIFY");
  auto it = pool.find(buffer);
  if (it == pool.end()) {
    ++invalidFrees;
    // Firmware frees by the block's header: a pointer that is not a block's start is
    // corrupted memory there.
    Fault(buffer == nullptr ? "FreePool(NULL)" : "FreePool of a pointer that is no pool block");
    return EFI_INVALID_PARAMETER;
  }
  CheckPoolGuard(buffer, it->second);
  std::free(buffer);
  pool.erase(it);
  return EFI_SUCCESS;
}

void Core::CheckPoolGuard(const void *buffer, const PoolBlock &block) {
  if (GuardIntact(buffer, block.size)) return;
  char owner[32] = "host";
  if (block.owner != nullptr) std::snprintf(owner, sizeof owner, "image %p", block.owner);
  Fault("a write past the end of a pool block of " + std::to_string(block.size) + " bytes (owner " + owner + ")");
}

void Core::CheckPoolGuards() {
  for (const auto &[p, block] : pool) CheckPoolGuard(p, block);
}

EFI_HANDLE Core::ImageAt(const void *address) const {
  auto at = reinterpret_cast<uintptr_t>(address);
  for (const auto &[handle, image] : images) {
    if (at >= image->codeLow && at < image->codeHigh) return handle;
  }
  return nullptr;
}

EFI_HANDLE Core::OwnerOf(const void *returnAddress) const {
  if (EFI_HANDLE image = ImageAt(returnAddress)) return image;
  // Called through a trace thunk: the thunk's caller is the one that made the call.
  return tracedCaller != nullptr ? ImageAt(tracedCaller) : nullptr;
}

// Releases whatever drivers left outstanding, so leak figures must be read while the platform
// still exists.
Core::~Core() {
  for (auto &[p, block] : pool) std::free(p);
  for (auto &[address, count] : pages) std::free(reinterpret_cast<void *>(address));
}

void FillPoolServices(EFI_BOOT_SERVICES &bs) {
  bs.AllocatePool = AllocatePoolService;
  bs.FreePool = FreePoolService;
  bs.AllocatePages = AllocatePagesService;
  bs.FreePages = FreePagesService;
}

}  // namespace internal

size_t Platform::OutstandingBlocks(EFI_HANDLE image) const {
  size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto &[p, block] : core_->pool) n += block.owner == image;
  return n;
}

size_t Platform::TotalOutstandingBlocks() const { return core_->pool.size(); }

size_t Platform::TotalOutstandingBytes() const {
  size_t n = 0;
  for (const auto &[p, block] : core_->pool) n += block.size;
  return n;
}

std::vector<PoolBlockInfo> Platform::OutstandingBlockList() const {
  std::vector<std::pair<uint64_t, PoolBlockInfo>> sorted;
  for (const auto &[p, block] : core_->pool) {
    sorted.push_back({block.serial, PoolBlockInfo{p, block.size, block.type, block.owner}});
  }
  // Serials are unique because Allocate increments the counter for each block, so the order is
  // fully determined.
  std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<PoolBlockInfo> out;
  for (auto &entry : sorted) out.push_back(entry.second);
  return out;
}

// A 64-byte block of type 4 allocated by host code reads "64 bytes, type 4, owner host"; for an
// image, the handle value is printed.
std::string Platform::LeakReport() const {
  std::ostringstream report;
  for (const PoolBlockInfo &block : OutstandingBlockList()) {
    report << block.size << " bytes, type " << static_cast<uint32_t>(block.type) << ", owner ";
    if (block.owner == nullptr) {
      report << "host";
    } else {
      report << "image " << block.owner;
    }
    report << '\n';
  }
  return report.str();
}

uint64_t Platform::InvalidFrees() const { return core_->invalidFrees; }

// Turns the relative n into an absolute call number. After 7 calls, n = 1 stores 8, which the next
// Allocate reaches by incrementing before it compares. Zero is free to mean disarmed because the
// count is at least 1 by then.
void Platform::FailAllocationAt(uint64_t n) { core_->failAllocationAtCall = n == 0 ? 0 : core_->allocationCalls + n; }

uint64_t Platform::AllocationCalls() const { return core_->allocationCalls; }

size_t Platform::OutstandingPageAllocations() const { return core_->pages.size(); }

}  // namespace vesk::host
