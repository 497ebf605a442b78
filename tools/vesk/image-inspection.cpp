/*
 * Reads the headers and tables of a PE32+ image from its file bytes, without loading it, and sorts
 * the instructions of a disassembly by the registers they use. InspectImage checks the headers,
 * builds a PeFile from the section table and passes it to the readers of imports, relocations and
 * resources, which fill one shared ImageInspection. Those tables speak in RVAs, so PeFile turns
 * each into a file offset and refuses what the file does not hold. A broken header fails the
 * inspection; a broken table is noted and the rest still read. ScanInstructions stands apart and
 * works on the output of an objdump program.
 */
#include "tools/vesk/image-inspection.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "uefi/pe-image.h"

namespace vesk::tool {

namespace {

// Bounds of the walks over outside tables: more than any real image has, so that a
// table that never ends is cut off instead of followed.
constexpr size_t kMaxImportedDlls = 256;
// The first two limits alone would still allow 256 * 4096 = 1048576 functions, which is why a
// third one holds for the image as a whole.
constexpr size_t kMaxFunctionsPerDll = 4096;
constexpr size_t kMaxFunctions = 16384;  // in all DLLs together
constexpr size_t kMaxNameLength = 256;
// Limits only how many odd relocations are listed; the walk itself goes on.
constexpr size_t kMaxOddRelocationsTold = 8;
// PE loaders take at most 96 sections; every address lookup walks them, so a table that
// claims more is read only that far.
constexpr size_t kMaxSections = 96;

// Keeps a reference to the file's bytes and must not outlive them. Until InspectImage has added
// the sections, only addresses in the headers can be found.
struct PeFile {
  const std::vector<uint8_t> &bytes;
  uint32_t sizeOfHeaders = 0;
  std::vector<EFI_IMAGE_SECTION_HEADER> sections;

  // The file offset of `size` bytes at `rva`, when they all lie in the file's data of
  // one section (or the headers).
  bool Offset(uint32_t rva, size_t size, size_t *offset) const {
    // The headers are mapped at the start of the image, so there an RVA is its own file offset.
    // Comparing what is left, rather than a sum, keeps a large `size` from wrapping.
    if (rva < sizeOfHeaders && sizeOfHeaders - rva >= size && rva + size <= bytes.size()) {
      *offset = rva;
      return true;
    }
    // With a section at RVA 0x1000 whose 0x200 bytes of data start at file offset 0x400, RVA
    // 0x1010 gives offset 0x410. Sixteen bytes at 0x11F8 are refused, since only 8 remain.
    for (const auto &s : sections) {
      if (rva < s.VirtualAddress) continue;
      const uint64_t within = rva - s.VirtualAddress;
      // Addresses past the raw data are zero-filled in memory and have no bytes in the file, so
      // they do not count as found.
      if (within >= s.SizeOfRawData || s.SizeOfRawData - within < size) continue;
      const uint64_t at = static_cast<uint64_t>(s.PointerToRawData) + within;
      // The section was found but its data runs past the end of the file; no later section is
      // tried.
      if (at > bytes.size() || bytes.size() - at < size) return false;
      *offset = static_cast<size_t>(at);
      return true;
    }
    return false;
  }

  // Copies instead of casting, since a table may lie at an odd offset. T has to be a plain record,
  // and `out` is left alone on failure.
  template <typename T>
  bool Read(uint32_t rva, T *out) const {
    size_t at = 0;
    if (!Offset(rva, sizeof(T), &at)) return false;
    std::memcpy(out, bytes.data() + at, sizeof(T));
    return true;
  }

  // The file offset of `rva` and how many bytes from there lie in the same section's file
  // data (or the headers); false when none do.
  bool Span(uint32_t rva, size_t *offset, size_t *available) const {
    // Asking for one byte finds where the address lies; the rest works out where that stretch
    // ends, cut to the end of the file.
    if (!Offset(rva, 1, offset)) return false;
    size_t end = std::min<size_t>(bytes.size(), sizeOfHeaders);
    // The end assumed above is that of the headers. An address outside them takes the end of the
    // section that holds it.
    if (rva >= sizeOfHeaders || *offset >= end) {
      for (const auto &s : sections) {
        if (rva < s.VirtualAddress || rva - s.VirtualAddress >= s.SizeOfRawData) continue;
        end = static_cast<size_t>(std::min<uint64_t>(bytes.size(), uint64_t{s.PointerToRawData} + s.SizeOfRawData));
        break;
      }
    }
    *available = end > *offset ? end - *offset : 0;
    return *available != 0;
  }

  // An ASCII name at `rva`, ended by NUL inside the file and at most kMaxNameLength long.
  bool Name(uint32_t rva, std::string *out) const {
    out->clear();
    size_t at = 0, available = 0;
    if (!Span(rva, &at, &available)) return false;
    const size_t n = std::min(available, kMaxNameLength);
    // The NUL must be among the first 256 bytes, so the longest name taken has 255 characters.
    // Without one the name is refused, not cut short.
    const auto *end = static_cast<const uint8_t *>(std::memchr(bytes.data() + at, 0, n));
    if (end == nullptr) return false;
    // Names come from the file and end up in printed text, so bytes that are not printable ASCII
    // become '?'.
    for (const uint8_t *c = bytes.data() + at; c != end; ++c)
      out->push_back(*c >= 0x20 && *c < 0x7F ? static_cast<char>(*c) : '?');
    return true;
  }
};

// A record at `offset` of the file, when the file holds all of it.
template <typename T>
bool ReadAt(const std::vector<uint8_t> &bytes, size_t offset, T *out) {
  // The offset is tested first, as the subtraction would wrap for one beyond the end.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Walks the import descriptors to the all-zero one that ends them; the directory's Size only tells
// whether there is a table. What was read before a problem stays in `out`.
void ReadImports(const PeFile &pe, const EFI_IMAGE_DATA_DIRECTORY &dir, ImageInspection *out) {
  if (dir.VirtualAddress == 0 || dir.Size == 0) return;
  size_t functions = 0;
  for (size_t i = 0;; ++i) {
    if (i == kMaxImportedDlls) {
      out->tableProblems.push_back("import directory not ended after " + std::to_string(kMaxImportedDlls) + " DLLs");
      return;
    }
    EFI_IMAGE_IMPORT_DESCRIPTOR d{};
    const uint32_t at = dir.VirtualAddress + static_cast<uint32_t>(i * sizeof d);
    if (!pe.Read(at, &d)) {
      out->tableProblems.push_back("import descriptor at RVA " + Hex(at) + " lies outside the file");
      return;
    }
    // The end mark is judged by the three fields that matter, not by the whole record.
    if (d.Name == 0 && d.FirstThunk == 0 && d.OriginalFirstThunk == 0) return;
    ImageImport import;
    // An unreadable name does not end the walk: the DLL is listed under a placeholder and its
    // functions are still read.
    if (!pe.Name(d.Name, &import.dll)) import.dll = "(name at RVA " + Hex(d.Name) + " unreadable)";
    // OriginalFirstThunk leads to the table that keeps the names. Some linkers leave it zero, and
    // FirstThunk then holds the same entries in the file.
    const uint32_t thunks = d.OriginalFirstThunk != 0 ? d.OriginalFirstThunk : d.FirstThunk;
    for (size_t k = 0; k < kMaxFunctionsPerDll && functions < kMaxFunctions; ++k, ++functions) {
      uint64_t thunk = 0;
      // A zero thunk ends the functions of a DLL, and so does one that cannot be read.
      if (!pe.Read(thunks + static_cast<uint32_t>(k * sizeof thunk), &thunk) || thunk == 0) break;
      // The top bit marks an import by number, held in the low 16 bits: 0x8000000000000010 is
      // listed as "#16".
      if ((thunk & EFI_IMAGE_ORDINAL_FLAG64) != 0) {
        import.functions.push_back("#" + std::to_string(thunk & 0xFFFF));
        continue;
      }
      std::string name;
      // Otherwise the thunk is the RVA of a two-byte hint with the name after it. The first test
      // keeps the +2 from wrapping and turns down values that are no 32-bit RVA.
      if (thunk > UINT32_MAX - 2 || !pe.Name(static_cast<uint32_t>(thunk) + 2, &name)) {
        name = "(name at RVA " + Hex(thunk) + " unreadable)";
      }
      import.functions.push_back(name);
    }
    out->imports.push_back(std::move(import));
  }
}

// Walks the blocks one after the other, each giving the page it is for and its own size. A bad
// block ends the walk, because its size is the only way to the next; the counts up to there stay.
void ReadRelocations(const PeFile &pe, const EFI_IMAGE_DATA_DIRECTORY &dir, ImageInspection *out) {
  if (dir.VirtualAddress == 0 || dir.Size == 0) return;
  // The blocks are stored in the file: a directory larger than it is false, and would
  // have the walk go round sections that share their file bytes.
  if (dir.Size > pe.bytes.size()) {
    out->tableProblems.push_back("relocation directory of " + std::to_string(dir.Size) +
                                 " bytes is larger than the file");
    return;
  }
  size_t told = 0;
  for (uint64_t pos = 0; pos < dir.Size;) {
    EFI_IMAGE_BASE_RELOCATION block{};
    const uint32_t at = dir.VirtualAddress + static_cast<uint32_t>(pos);
    if (dir.Size - pos < sizeof block || !pe.Read(at, &block)) {
      out->tableProblems.push_back("relocation block at RVA " + Hex(at) + " cut off");
      return;
    }
    // The lower bound of 8 bytes, the block's header, makes each round move on: a size of 0 would
    // loop for ever. Entries are two bytes each, so an odd size cannot be right.
    if (block.SizeOfBlock < sizeof block || block.SizeOfBlock > dir.Size - pos || block.SizeOfBlock % 2 != 0) {
      out->tableProblems.push_back("relocation block at RVA " + Hex(at) + " has size " +
                                   std::to_string(block.SizeOfBlock));
      return;
    }
    ++out->relocationBlocks;
    size_t offset = 0, available = 0;
    // The entries below are copied straight from the file with no check of their own, so the whole
    // block has to lie in one stretch of it.
    if (!pe.Span(at, &offset, &available) || available < block.SizeOfBlock) {
      out->tableProblems.push_back("relocation block at RVA " + Hex(at) + " runs out of its section's data");
      return;
    }
    // A block of size 12 has 8 bytes of header and two entries.
    for (uint32_t e = sizeof block; e < block.SizeOfBlock; e += 2) {
      uint16_t entry = 0;
      std::memcpy(&entry, pe.bytes.data() + offset + e, sizeof entry);
      // The top 4 bits are the type and the low 12 the place in the page. For page 0x1000, entry
      // 0xA010 is a DIR64 at RVA 0x1010 and is counted, while 0x3010 is listed as "type 3 at RVA
      // 0x1010". ABSOLUTE entries are padding and are passed over.
      const unsigned type = EFI_IMAGE_REL_TYPE(entry);
      if (type == EFI_IMAGE_REL_BASED_DIR64) {
        ++out->relocationEntries;
      } else if (type != EFI_IMAGE_REL_BASED_ABSOLUTE && told++ < kMaxOddRelocationsTold) {
        out->oddRelocations.push_back("type " + std::to_string(type) + " at RVA " +
                                      Hex(block.VirtualAddress + EFI_IMAGE_REL_OFFSET(entry)));
      }
    }
    pos += block.SizeOfBlock;
  }
}

// The data of the resource whose type is named "HII": the first data entry under its
// type directory, the tree walked at most kMaxResourceDepth levels down.
void ReadHiiResource(const PeFile &pe, const EFI_IMAGE_DATA_DIRECTORY &dir, ImageInspection *out) {
  if (dir.VirtualAddress == 0 || dir.Size == 0) return;
  constexpr int kMaxResourceDepth = 3;
  constexpr size_t kMaxEntries = 1024;
  // Reads the directory at `offset` from the start of the resource tree, named entries first as
  // they are stored. False when the directory or an entry cannot be read; `list` may then hold the
  // entries before it.
  auto entries = [&](uint32_t offset, std::vector<EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY> *list) {
    EFI_IMAGE_RESOURCE_DIRECTORY d{};
    if (offset > dir.Size || !pe.Read(dir.VirtualAddress + offset, &d)) return false;
    // The two counts are 16 bits each and are widened before adding, so the sum cannot wrap.
    // Entries beyond kMaxEntries are not looked at.
    const size_t count = std::min<size_t>(size_t{d.NumberOfNamedEntries} + d.NumberOfIdEntries, kMaxEntries);
    for (size_t i = 0; i < count; ++i) {
      EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY e{};
      if (!pe.Read(dir.VirtualAddress + offset + sizeof d + static_cast<uint32_t>(i * sizeof e), &e)) return false;
      list->push_back(e);
    }
    return true;
  };
  std::vector<EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY> top;
  if (!entries(0, &top)) {
    out->resourceProblem = "resource directory at RVA " + Hex(dir.VirtualAddress) + " lies outside the file";
    return;
  }
  for (const EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY &type : top) {
    // Types known by number are passed over, as "HII" is a name.
    if ((type.Name & EFI_IMAGE_RESOURCE_NAME_IS_STRING) == 0) continue;
    const uint32_t nameAt = type.Name & ~EFI_IMAGE_RESOURCE_NAME_IS_STRING;
    uint16_t length = 0;
    char16_t name[3] = {};
    // A resource name is a 16-bit length followed by that many UTF-16 units, with no NUL. For
    // "HII" the length is 3 and the letters lie at nameAt + 2, + 4 and + 6.
    if (!pe.Read(dir.VirtualAddress + nameAt, &length) || length != 3) continue;
    bool readable = true;
    for (uint32_t i = 0; i < 3; ++i) readable = readable && pe.Read(dir.VirtualAddress + nameAt + 2 + 2 * i, &name[i]);
    if (!readable || name[0] != u'H' || name[1] != u'I' || name[2] != u'I') continue;
    uint32_t at = type.OffsetToData;
    // The high bit says that the offset leads to another directory. Commonly two follow a type,
    // one for the name and one for the language; up to three are taken, and the limit also ends a
    // tree that points back at itself.
    for (int depth = 0; (at & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0; ++depth) {
      std::vector<EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY> below;
      if (depth == kMaxResourceDepth || !entries(at & ~EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY, &below) || below.empty()) {
        out->resourceProblem = "the HII resource's directory is empty, unreadable or too deep";
        return;
      }
      // Only the first entry of each level is followed, so of several names or languages the first
      // is the one returned.
      at = below.front().OffsetToData;
    }
    EFI_IMAGE_RESOURCE_DATA_ENTRY data{};
    size_t offset = 0;
    // Offsets within the tree count from its start, but the data entry holds an RVA, so the second
    // lookup does not add the directory's address.
    if (!pe.Read(dir.VirtualAddress + at, &data) || !pe.Offset(data.OffsetToData, data.Size, &offset)) {
      out->resourceProblem = "the HII resource's data lies outside the file";
      return;
    }
    out->hiiResourceRva = data.OffsetToData;
    out->hiiResource.assign(pe.bytes.begin() + offset, pe.bytes.begin() + offset + data.Size);
    // Only the first type named "HII" is used; any later one is not looked at.
    return;
  }
}

}  // namespace

std::string ImageSection::Permissions() const {
  return std::string(readable ? "r" : "-") + (writable ? "w" : "-") + (executable ? "x" : "-");
}

std::string SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION:
      return "EFI application";
    case EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
      return "EFI boot service driver";
    case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
      return "EFI runtime driver";
    case 13:
      return "EFI ROM image";
    default:
      return "subsystem " + std::to_string(subsystem);
  }
}

// Goes from header to header, each found from the one before, then reads the directories. A
// Failure means that the headers or the section table could not be read; problems inside the
// directories are left in tableProblems and resourceProblem of a good result.
host::Result<ImageInspection> InspectImage(const std::vector<uint8_t> &bytes) {
  ImageInspection out;
  out.fileSize = bytes.size();
  EFI_IMAGE_DOS_HEADER dos{};
  if (!ReadAt(bytes, 0, &dos) || dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) {
    return host::Fail(EFI_LOAD_ERROR, "not a PE image: no MZ header");
  }
  // The offset comes from the file and may be anything; ReadAt refuses one that lies outside.
  const size_t pe = dos.e_lfanew;
  UINT32 signature = 0;
  EFI_IMAGE_FILE_HEADER file{};
  if (!ReadAt(bytes, pe, &signature) || signature != EFI_IMAGE_NT_SIGNATURE ||
      !ReadAt(bytes, pe + sizeof signature, &file)) {
    return host::Fail(EFI_LOAD_ERROR, "not a PE image: no PE header at offset " + std::to_string(pe));
  }
  out.machine = file.Machine;
  out.fileCharacteristics = file.Characteristics;
  const size_t optional = pe + sizeof signature + sizeof file;
  UINT16 magic = 0;
  if (!ReadAt(bytes, optional, &magic)) {
    return host::Fail(EFI_LOAD_ERROR, "PE optional header cut off");
  }
  out.pe32Plus = magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  // Only the file size, the machine and the file characteristics are filled in by now, so a caller
  // must look at pe32Plus before it uses the rest.
  if (!out.pe32Plus) return out;  // a PE32 or other image: the caller reports the format
  // The fixed part and the directories the header says it has; absent ones read zero.
  EFI_IMAGE_OPTIONAL_HEADER64 o{};
  const size_t fixed = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
  // Both the size the header claims and the bytes really there must cover the fixed part; the
  // subtractions below rely on it.
  if (file.SizeOfOptionalHeader < fixed || optional > bytes.size() || bytes.size() - optional < fixed) {
    return host::Fail(EFI_LOAD_ERROR, "PE32+ optional header cut off");
  }
  std::memcpy(&o, bytes.data() + optional, fixed);
  // The smallest of what the header counts, what the structure can hold, what the optional header
  // has room for and what the file still has. The fixed part is 112 bytes and a directory 8, so a
  // header of 240 bytes has room for (240 - 112) / 8 = 16.
  const size_t directories = std::min<size_t>({o.NumberOfRvaAndSizes, EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES,
                                               (file.SizeOfOptionalHeader - fixed) / sizeof(EFI_IMAGE_DATA_DIRECTORY),
                                               (bytes.size() - optional - fixed) / sizeof(EFI_IMAGE_DATA_DIRECTORY)});
  std::memcpy(o.DataDirectory, bytes.data() + optional + fixed, directories * sizeof(EFI_IMAGE_DATA_DIRECTORY));
  out.subsystem = o.Subsystem;
  out.entryRva = o.AddressOfEntryPoint;
  out.sizeOfImage = o.SizeOfImage;
  out.imageBase = o.ImageBase;
  out.dllCharacteristics = o.DllCharacteristics;

  PeFile peFile{bytes, o.SizeOfHeaders, {}};
  // The section table follows the optional header at the size the file gives for it, which need
  // not be the size of the structure.
  const size_t table = optional + file.SizeOfOptionalHeader;
  if (file.NumberOfSections > kMaxSections) {
    out.tableProblems.push_back(std::to_string(file.NumberOfSections) + " sections, more than the " +
                                std::to_string(kMaxSections) + " a PE loader takes: the first " +
                                std::to_string(kMaxSections) + " are read");
  }
  for (size_t i = 0; i < std::min<size_t>(file.NumberOfSections, kMaxSections); ++i) {
    EFI_IMAGE_SECTION_HEADER s{};
    if (!ReadAt(bytes, table + i * sizeof s, &s)) {
      return host::Fail(EFI_LOAD_ERROR, "section table cut off at section " + std::to_string(i + 1) + " of " +
                                            std::to_string(file.NumberOfSections));
    }
    // Each section is kept twice: the raw header for finding addresses, and a readable form for
    // the result.
    peFile.sections.push_back(s);
    ImageSection section;
    const auto *name = reinterpret_cast<const char *>(s.Name);
    // A name that fills all 8 bytes has no NUL after it, so the length is bounded.
    section.name.assign(name, strnlen(name, EFI_IMAGE_SIZEOF_SHORT_NAME));
    for (char &c : section.name)
      if (c < 0x20 || c >= 0x7F) c = '?';
    section.rva = s.VirtualAddress;
    section.virtualSize = s.VirtualSize;
    section.rawSize = s.SizeOfRawData;
    section.characteristics = s.Characteristics;
    section.readable = (s.Characteristics & EFI_IMAGE_SCN_MEM_READ) != 0;
    section.writable = (s.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0;
    section.executable = (s.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0;
    out.sections.push_back(std::move(section));
  }
  // These readers need the complete section list and so come after the loop. A missing directory
  // reads as zero, and each of them returns at once for it.
  ReadImports(peFile, o.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_IMPORT], &out);
  ReadRelocations(peFile, o.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC], &out);
  out.delayImportSize = o.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT].Size;
  ReadHiiResource(peFile, o.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE], &out);
  return out;
}

// ---- Instructions ---------------------------------------------------------------------

const char *InstructionKindName(InstructionKind kind) {
  switch (kind) {
    case InstructionKind::kSse:
      return "SSE";
    case InstructionKind::kMmx:
      return "MMX";
    case InstructionKind::kX87:
      return "x87";
    case InstructionKind::kGeneral:
      break;
  }
  return "general";
}

// Expects AT&T operands, with '%' before registers. The mnemonic alone is not enough: movq is SSE
// with %xmm0, MMX with %mm0 and general with %rax. The tests run in order, so an instruction using
// both %xmm and %mm registers counts as SSE.
InstructionKind ClassifyInstruction(const std::string &mnemonic, const std::string &operands) {
  static const std::regex sseRegister(R"(%[xyz]mm\d)");
  static const std::regex mmxRegister(R"(%mm[0-7]\b)");
  if (std::regex_search(operands, sseRegister)) return InstructionKind::kSse;
  // These load or store the SSE control register and name only memory, so the register test misses
  // them. The same goes for emms and MMX below.
  if (mnemonic == "ldmxcsr" || mnemonic == "stmxcsr" || mnemonic == "vldmxcsr" || mnemonic == "vstmxcsr")
    return InstructionKind::kSse;
  if (std::regex_search(operands, mmxRegister) || mnemonic == "emms") return InstructionKind::kMmx;
  // Every x87 mnemonic starts with f, and no general-purpose one does.
  if (operands.find("%st") != std::string::npos || (!mnemonic.empty() && mnemonic[0] == 'f'))
    return InstructionKind::kX87;
  return InstructionKind::kGeneral;
}

// The program set at build time comes first, when there is one, then the directories of PATH.
// Returns "" when none is found. The error code is there so that a directory that cannot be read
// is passed over and does not throw.
std::string FindObjdump() {
  namespace fs = std::filesystem;
  std::error_code ignored;
#ifdef VESK_LLVM_OBJDUMP
  if (fs::is_regular_file(VESK_LLVM_OBJDUMP, ignored) && access(VESK_LLVM_OBJDUMP, X_OK) == 0) return VESK_LLVM_OBJDUMP;
#endif
  const char *path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    // Both names are tried in a directory before the next one, so an earlier directory wins over
    // the plainer name.
    for (const char *name : {"llvm-objdump", "llvm-objdump-14"}) {
      fs::path candidate = fs::path(dir) / name;
      if (fs::is_regular_file(candidate, ignored) && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return {};
}

namespace {

// Runs `argv` with standard output read into `out` (standard error joined to it);
// the exit status, or -1 when it could not run.
int RunProgram(const std::vector<std::string> &argv, std::string *out) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copies dup2 makes on
  // its output and error stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char *> args;
  // The pointers lead into the strings of `argv`, which live until execv has used them.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    // execv does not search PATH, so argv[0] has to be a path. It returns only on failure, and the
    // parent then sees status 127, not -1.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent's copy of the write end must go, or the read below would never see the end of the
  // output.
  close(fds[1]);
  char chunk[65536];
  // The output is read to its end before waiting: a program that fills the pipe would block, and
  // waitpid would never return.
  for (;;) {
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal gives -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

host::Result<InstructionScan> ScanInstructions(const std::string &objdump, const std::string &path) {
  std::error_code error;
  // An absolute path starts with '/', so a file whose name begins with '-' is not taken for an
  // option.
  const std::string absolute = std::filesystem::absolute(path, error).string();
  if (error) return host::Fail(EFI_NOT_FOUND, path + ": " + error.message());
  std::string listing;
  const int status = RunProgram({objdump, "-d", "--no-show-raw-insn", absolute}, &listing);
  if (status != 0) {
    // Standard error is joined to the listing, so on failure its first line usually says why.
    std::string first = listing.substr(0, listing.find('\n'));
    return host::Fail(EFI_DEVICE_ERROR,
                      objdump + " " +
                          (status < 0 ? std::string("could not run") : "failed with status " + std::to_string(status)) +
                          (first.empty() ? "" : ": " + first));
  }
  // "   140001000:      \tmovq\t%rax, %rbx  # comment"
  static const std::regex instruction(R"(^\s*[0-9a-f]+:\s+(\S+)\s*([^#]*))");
  InstructionScan scan;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Only lines with a hex address directly before a colon count, so headings such as
    // "0000000140001000 <.text>:" are passed over. The operands stop at '#', which keeps objdump's
    // remarks out of the register tests.
    if (!std::regex_search(line, m, instruction)) continue;
    // Counts every instruction line, while `found` keeps only those that are not general.
    ++scan.instructions;
    InstructionKind kind = ClassifyInstruction(m[1], m[2]);
    if (kind == InstructionKind::kGeneral) continue;
    // The kept text is the whole line with its address, so that the place can be found again.
    size_t start = line.find_first_not_of(" \t");
    std::string trimmed = line.substr(start);
    for (char &c : trimmed)
      if (c == '\t') c = ' ';
    scan.found.push_back({kind, trimmed});
  }
  return scan;
}

}  // namespace vesk::tool
