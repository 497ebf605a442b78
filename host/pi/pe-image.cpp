#include "host/pi/pe-image.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/helpers/records.h"
#include "uefi/pe-image.h"

// Present only in coverage builds.
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));

namespace vesk::host {

MappedImage::~MappedImage() { Release(); }

MappedImage::MappedImage(MappedImage &&other) noexcept { *this = std::move(other); }

MappedImage &MappedImage::operator=(MappedImage &&other) noexcept {
  if (this != &other) {
    Release();
    base = std::exchange(other.base, nullptr);
    size = std::exchange(other.size, 0);
    entryRva = std::exchange(other.entryRva, 0);
    subsystem = std::exchange(other.subsystem, 0);
    preferredBase = std::exchange(other.preferredBase, 0);
    mappedLength_ = std::exchange(other.mappedLength_, 0);
  }
  return *this;
}

namespace {

// ---- Write faults ------------------------------------------------------------------
// Code, read-only data and headers of every mapped image, so that a write there, which
// the page protection turns into SIGSEGV, is told as the platform fault it is before
// the process goes down. The table is read by the signal handler: fixed size, plain
// fields, filled and cleared only outside the handler.

struct ProtectedRange {
  uintptr_t start;
  uintptr_t end;  // 0: free slot
  char name[9];   // section name, or "headers"
  bool code;
};

constexpr size_t kMaxProtectedRanges = 512;
ProtectedRange gProtected[kMaxProtectedRanges];
struct sigaction gPreviousSegv;
bool gSegvHandlerInstalled = false;

void WriteText(const char *text) {
  size_t n = std::strlen(text);
  while (n != 0) {
    ssize_t w = write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteHex(uintptr_t value) {
  char digits[2 + 16 + 1] = "0x";
  int n = 1;
  while (n < 16 && (value >> (4 * n)) != 0) ++n;
  for (int i = 0; i < n; ++i) digits[2 + i] = "0123456789abcdef"[(value >> (4 * (n - 1 - i))) & 0xF];
  digits[2 + n] = 0;
  WriteText(digits);
}

// Whether the fault was a write (the page-fault error code's write bit); where the
// context does not tell, any access fault in a protected range counts.
bool IsWrite(void *context) {
#if defined(__x86_64__) && defined(REG_ERR)
  return (static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
  return true;
#endif
}

void OnSegv(int signal, siginfo_t *info, void *context) {
  auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (const ProtectedRange &r : gProtected) {
    if (r.end == 0 || address < r.start || address >= r.end || info->si_code != SEGV_ACCERR) continue;
    if (!IsWrite(context)) break;
    WriteText("vesk: platform fault: write to ");
    WriteText(r.code ? "the code" : "the read-only data");
    WriteText(" of a loaded image (");
    WriteText(r.name);
    WriteText(" + ");
    WriteHex(address - r.start);
    WriteText(" at ");
    WriteHex(address);
    WriteText(")\n");
    break;
  }
  // The process is about to end by the signal, which skips the exit handlers: a
  // coverage build writes its profile now, as a machine does when it ends.
  if (__llvm_profile_write_file != nullptr) __llvm_profile_write_file();
  // Hand the fault to whoever handled it before: the faulting write runs again and
  // ends the process the usual way (or under the sanitizer's report).
  sigaction(SIGSEGV, &gPreviousSegv, nullptr);
}

void ProtectRange(uintptr_t start, uintptr_t end, const char *name, bool code) {
  if (!gSegvHandlerInstalled) {
    struct sigaction action {};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &gPreviousSegv) != 0) return;
    gSegvHandlerInstalled = true;
  }
  for (ProtectedRange &r : gProtected) {
    if (r.end != 0) continue;
    r.start = start;
    std::memset(r.name, 0, sizeof r.name);
    std::memcpy(r.name, name, std::min<size_t>(std::strlen(name), sizeof r.name - 1));
    r.code = code;
    r.end = end;
    return;
  }
  // A full table only loses the message; the write still faults.
}

void UnprotectRanges(uintptr_t start, uintptr_t end) {
  for (ProtectedRange &r : gProtected) {
    if (r.end != 0 && r.start >= start && r.start < end) r.end = 0;
  }
}

}  // namespace

void MappedImage::Release() {
  if (base != nullptr) {
    auto start = reinterpret_cast<uintptr_t>(base);
    UnprotectRanges(start, start + mappedLength_);
    munmap(base, mappedLength_);
  }
  base = nullptr;
  mappedLength_ = 0;
}

namespace {

// Offset of the data directories inside the optional header: a header shorter than
// this cannot describe a PE32+ image.
constexpr uint64_t kOptionalHeaderFixedPart = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
constexpr uint64_t kPeHeaderPrefix = sizeof(UINT32) + sizeof(EFI_IMAGE_FILE_HEADER);

// The part of a section that comes from the file; the rest of its virtual range is
// zero. A VirtualSize of 0 means "as large as the raw data" (old linkers).
uint64_t SectionFileBytes(const EFI_IMAGE_SECTION_HEADER &s) {
  if (s.VirtualSize == 0) return s.SizeOfRawData;
  return s.SizeOfRawData < s.VirtualSize ? s.SizeOfRawData : s.VirtualSize;
}

uint64_t SectionVirtualBytes(const EFI_IMAGE_SECTION_HEADER &s) {
  return s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
}

struct ParsedHeaders {
  EFI_IMAGE_FILE_HEADER file{};
  EFI_IMAGE_OPTIONAL_HEADER64 optional{};  // directories beyond NumberOfRvaAndSizes stay zero
  uint64_t sectionTableOffset = 0;
};

EFI_STATUS ParseHeaders(const uint8_t *data, uint64_t size, ParsedHeaders *h) {
  if (size < sizeof(EFI_IMAGE_DOS_HEADER)) return EFI_LOAD_ERROR;
  auto dos = ReadRecord<EFI_IMAGE_DOS_HEADER>(data);
  if (dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) return EFI_LOAD_ERROR;
  uint64_t pe = dos.e_lfanew;
  if (pe < sizeof(EFI_IMAGE_DOS_HEADER) || pe > size || size - pe < kPeHeaderPrefix) return EFI_LOAD_ERROR;
  if (ReadRecord<UINT32>(data + pe) != EFI_IMAGE_NT_SIGNATURE) return EFI_LOAD_ERROR;
  h->file = ReadRecord<EFI_IMAGE_FILE_HEADER>(data + pe + sizeof(UINT32));

  uint64_t optOffset = pe + kPeHeaderPrefix;
  uint64_t optSize = h->file.SizeOfOptionalHeader;
  if (size - optOffset < sizeof(UINT16)) return EFI_LOAD_ERROR;
  uint16_t magic = ReadRecord<UINT16>(data + optOffset);
  if (optSize < sizeof(UINT16) || size - optOffset < optSize) return EFI_LOAD_ERROR;
  // A PE32 image is well formed, just not one this platform runs.
  if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) return EFI_UNSUPPORTED;
  if (magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) return EFI_LOAD_ERROR;
  if (optSize < kOptionalHeaderFixedPart) return EFI_LOAD_ERROR;

  uint64_t copy = optSize < sizeof(h->optional) ? optSize : sizeof(h->optional);
  std::memcpy(&h->optional, data + optOffset, copy);
  uint64_t dirs = h->optional.NumberOfRvaAndSizes;
  if (dirs > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES) return EFI_LOAD_ERROR;
  if (kOptionalHeaderFixedPart + dirs * sizeof(EFI_IMAGE_DATA_DIRECTORY) > optSize) return EFI_LOAD_ERROR;
  for (uint64_t i = dirs; i < EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES; ++i) h->optional.DataDirectory[i] = {};

  h->sectionTableOffset = optOffset + optSize;
  uint64_t tableBytes = uint64_t(h->file.NumberOfSections) * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (size - h->sectionTableOffset < tableBytes) return EFI_LOAD_ERROR;

  const auto &o = h->optional;
  if (o.SizeOfImage == 0 || o.SizeOfImage > kMaxMappedImageSize) return EFI_LOAD_ERROR;
  if (o.SizeOfHeaders < h->sectionTableOffset + tableBytes || o.SizeOfHeaders > size || o.SizeOfHeaders > o.SizeOfImage)
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

// Sections must lie after the headers, ascend and not overlap, keep their file bytes
// inside the file and their virtual range inside the image. Also places the entry
// point: it has to land in some section.
EFI_STATUS CheckSections(const uint8_t *data, uint64_t size, const ParsedHeaders &h) {
  const auto &o = h.optional;
  uint64_t previousEnd = o.SizeOfHeaders;
  bool entryPlaced = false;
  for (uint64_t i = 0; i < h.file.NumberOfSections; ++i) {
    auto s = ReadRecord<EFI_IMAGE_SECTION_HEADER>(data + h.sectionTableOffset + i * sizeof(EFI_IMAGE_SECTION_HEADER));
    uint64_t start = s.VirtualAddress;
    uint64_t end = start + SectionVirtualBytes(s);
    if (start < previousEnd || end > o.SizeOfImage) return EFI_LOAD_ERROR;
    if (s.SizeOfRawData != 0 && (s.PointerToRawData > size || size - s.PointerToRawData < s.SizeOfRawData))
      return EFI_LOAD_ERROR;
    if (o.AddressOfEntryPoint >= start && o.AddressOfEntryPoint < end) entryPlaced = true;
    previousEnd = end;
  }
  return entryPlaced ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

// Walks the relocation blocks of a mapped image. With apply false only checks them;
// with apply true adds delta to every DIR64 target (the walk has been checked before).
EFI_STATUS WalkRelocations(uint8_t *image, uint64_t imageSize, const EFI_IMAGE_DATA_DIRECTORY &dir, uint64_t delta,
                           bool apply) {
  uint64_t pos = dir.VirtualAddress;
  uint64_t end = pos + dir.Size;
  while (pos < end) {
    if (end - pos < sizeof(EFI_IMAGE_BASE_RELOCATION)) return EFI_LOAD_ERROR;
    auto block = ReadRecord<EFI_IMAGE_BASE_RELOCATION>(image + pos);
    if (block.SizeOfBlock < sizeof block || block.SizeOfBlock > end - pos || (block.SizeOfBlock % 2) != 0)
      return EFI_LOAD_ERROR;
    uint64_t entries = (block.SizeOfBlock - sizeof block) / sizeof(UINT16);
    for (uint64_t k = 0; k < entries; ++k) {
      uint16_t entry = ReadRecord<UINT16>(image + pos + sizeof block + k * sizeof(UINT16));
      unsigned type = EFI_IMAGE_REL_TYPE(entry);
      if (type == EFI_IMAGE_REL_BASED_ABSOLUTE) continue;
      if (type != EFI_IMAGE_REL_BASED_DIR64) return EFI_LOAD_ERROR;
      uint64_t target = uint64_t(block.VirtualAddress) + EFI_IMAGE_REL_OFFSET(entry);
      if (target > imageSize || imageSize - target < sizeof(UINT64)) return EFI_LOAD_ERROR;
      if (apply) {
        uint64_t value = ReadRecord<UINT64>(image + target) + delta;
        std::memcpy(image + target, &value, sizeof value);
      }
    }
    pos += block.SizeOfBlock;
  }
  return EFI_SUCCESS;
}

int SectionProtection(uint32_t characteristics) {
  int prot = PROT_READ;
  if ((characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0) prot |= PROT_WRITE;
  if ((characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0) prot |= PROT_EXEC;
  return prot;
}

// A section's name as a message quotes it: its eight bytes up to the first NUL, a
// byte that is not printable ASCII as '?'.
std::string SectionName(const EFI_IMAGE_SECTION_HEADER &s) {
  std::string name;
  for (UINT8 c : s.Name) {
    if (c == 0) break;
    name += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return "'" + name + "'";
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Gives every page the permissions of the sections on it (headers and gaps: read
// only). A page that would be both writable and executable, from one section or two
// sharing it, refuses the image: nothing in a loaded image may be both. Then records
// the read-only ranges for the write-fault report.
EFI_STATUS ApplySectionProtection(uint8_t *bytes, uint64_t length, uint64_t page, const uint8_t *file,
                                  const ParsedHeaders &h, std::string *why) {
  constexpr uint64_t kUnclaimed = UINT64_MAX;
  std::vector<int> prot(length / page, PROT_READ);
  std::vector<uint64_t> claimedBy(prot.size(), kUnclaimed);  // the first section on the page
  auto section = [&](uint64_t i) {
    return ReadRecord<EFI_IMAGE_SECTION_HEADER>(file + h.sectionTableOffset + i * sizeof(EFI_IMAGE_SECTION_HEADER));
  };
  for (uint64_t i = 0; i < h.file.NumberOfSections; ++i) {
    auto s = section(i);
    uint64_t size = SectionVirtualBytes(s);
    if (size == 0) continue;
    int wanted = SectionProtection(s.Characteristics);
    for (uint64_t p = s.VirtualAddress / page; p < (s.VirtualAddress + size + page - 1) / page; ++p) {
      const bool shared = claimedBy[p] != kUnclaimed;
      prot[p] = shared ? (prot[p] | wanted) : wanted;
      if (!shared) claimedBy[p] = i;
      if ((prot[p] & PROT_WRITE) == 0 || (prot[p] & PROT_EXEC) == 0) continue;
      if ((wanted & PROT_WRITE) != 0 && (wanted & PROT_EXEC) != 0) {
        *why = "section " + SectionName(s) + " is both writable and executable";
      } else {
        *why = "sections " + SectionName(section(claimedBy[p])) + " and " + SectionName(s) + " share the page at " +
               Hex(p * page) + ", which would be both writable and executable";
      }
      return EFI_UNSUPPORTED;
    }
  }
  for (uint64_t p = 0; p < prot.size();) {
    uint64_t run = p + 1;
    while (run < prot.size() && prot[run] == prot[p]) ++run;
    if (mprotect(bytes + p * page, (run - p) * page, prot[p]) != 0) return EFI_OUT_OF_RESOURCES;
    p = run;
  }
  auto base = reinterpret_cast<uintptr_t>(bytes);
  ProtectRange(base, base + h.optional.SizeOfHeaders, "headers", false);
  for (uint64_t i = 0; i < h.file.NumberOfSections; ++i) {
    auto s = ReadRecord<EFI_IMAGE_SECTION_HEADER>(file + h.sectionTableOffset + i * sizeof(EFI_IMAGE_SECTION_HEADER));
    uint64_t size = SectionVirtualBytes(s);
    if (size == 0 || (s.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0) continue;
    char name[9] = {};
    std::memcpy(name, s.Name, 8);
    ProtectRange(base + s.VirtualAddress, base + s.VirtualAddress + size, name,
                 (s.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MapPeImage(const uint8_t *data, size_t size, std::unique_ptr<MappedImage> *out, std::string *why) {
  std::string unused;
  if (why == nullptr) why = &unused;
  if (out == nullptr || (data == nullptr && size != 0)) return EFI_INVALID_PARAMETER;
  if (data == nullptr) return EFI_LOAD_ERROR;

  ParsedHeaders h;
  EFI_STATUS status = ParseHeaders(data, size, &h);
  if (status == EFI_UNSUPPORTED) *why = "it is a PE32 (32-bit) image, not PE32+";
  if (status != EFI_SUCCESS) return status;
  status = CheckSections(data, size, h);
  if (status != EFI_SUCCESS) return status;

  const auto &o = h.optional;
  const auto &relocDir = o.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (relocDir.Size != 0 &&
      (relocDir.VirtualAddress > o.SizeOfImage || o.SizeOfImage - relocDir.VirtualAddress < relocDir.Size))
    return EFI_LOAD_ERROR;

  if (h.file.Machine != EFI_IMAGE_MACHINE_X64) {
    *why = "it is built for machine " + Hex(h.file.Machine) + ", not x64 (" + Hex(EFI_IMAGE_MACHINE_X64) + ")";
    return EFI_UNSUPPORTED;
  }
  if (o.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION &&
      o.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER &&
      o.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
    *why = "its subsystem " + std::to_string(o.Subsystem) + " is not an EFI application or driver";
    return EFI_UNSUPPORTED;
  }
  // The image lands wherever mmap puts it, practically never at ImageBase; one whose
  // relocations were stripped cannot be moved there.
  if ((h.file.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0 && relocDir.Size == 0) {
    *why = "its base relocations were stripped, so it cannot be moved from its base " + Hex(o.ImageBase);
    return EFI_UNSUPPORTED;
  }

  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  uint64_t length = (uint64_t(o.SizeOfImage) + page - 1) / page * page;
  void *mem = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
  auto image = std::make_unique<MappedImage>();
  image->base = mem;
  image->mappedLength_ = length;
  image->size = o.SizeOfImage;
  image->entryRva = o.AddressOfEntryPoint;
  image->subsystem = o.Subsystem;
  image->preferredBase = o.ImageBase;
  auto *bytes = static_cast<uint8_t *>(mem);

  // Anonymous memory is already zero: only the file bytes need copying.
  std::memcpy(bytes, data, o.SizeOfHeaders);
  for (uint64_t i = 0; i < h.file.NumberOfSections; ++i) {
    auto s = ReadRecord<EFI_IMAGE_SECTION_HEADER>(data + h.sectionTableOffset + i * sizeof(EFI_IMAGE_SECTION_HEADER));
    uint64_t n = SectionFileBytes(s);
    if (n != 0) std::memcpy(bytes + s.VirtualAddress, data + s.PointerToRawData, n);
  }

  // Relocation blocks are read from the mapped image (they live in a section); all of
  // them are checked before the first one is applied.
  uint64_t delta = uint64_t(reinterpret_cast<uintptr_t>(mem)) - o.ImageBase;
  status = WalkRelocations(bytes, o.SizeOfImage, relocDir, delta, false);
  if (status != EFI_SUCCESS) return status;  // image's destructor unmaps
  WalkRelocations(bytes, o.SizeOfImage, relocDir, delta, true);

  status = ApplySectionProtection(bytes, length, page, data, h, why);
  if (status != EFI_SUCCESS) return status;
  *out = std::move(image);
  return EFI_SUCCESS;
}

}  // namespace vesk::host
