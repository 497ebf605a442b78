// What an EFI image file shows without running it: its headers, sections and their
// permissions, imports, base relocations, and the instructions in its code that need
// SSE, MMX or x87 state. vesk check reads it for every image; tests/images uses the
// same instruction classes on the linked drivers.
//
// The file is outside input: every read is bounded by the file, every walk by its own
// count and by the bytes it was given, and a malformed part is named, not trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/helpers/result.h"

namespace vesk::tool {

struct ImageSection {
  std::string name;
  uint32_t rva = 0;
  uint32_t virtualSize = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
  std::string Permissions() const;  // "r-x", "rw-", "rwx"
};

struct ImageImport {
  std::string dll;
  std::vector<std::string> functions;  // by name, or "#N" for an ordinal
};

struct ImageInspection {
  uint64_t fileSize = 0;
  uint16_t machine = 0;
  bool pe32Plus = false;
  uint16_t subsystem = 0;
  uint32_t entryRva = 0;
  uint32_t sizeOfImage = 0;
  uint64_t imageBase = 0;
  uint16_t fileCharacteristics = 0;
  uint16_t dllCharacteristics = 0;
  std::vector<ImageSection> sections;
  std::vector<ImageImport> imports;
  uint32_t delayImportSize = 0;  // size of the delay-import directory (0: none)
  size_t relocationBlocks = 0;
  size_t relocationEntries = 0;  // DIR64 entries (ABSOLUTE padding not counted)
  // Relocation entries of types a 64-bit EFI loader does not apply ("type 3 at RVA
  // 0x1004"), and what was wrong with the relocation or import tables, if anything.
  std::vector<std::string> oddRelocations;
  std::vector<std::string> tableProblems;
  // The HII package list the image carries as its "HII" resource (empty: none), and
  // what was wrong with the resource tree on the way to it.
  std::vector<uint8_t> hiiResource;
  uint32_t hiiResourceRva = 0;
  std::string resourceProblem;
};

// "EFI boot service driver", "EFI application", ..., or "subsystem N".
std::string SubsystemName(uint16_t subsystem);

// Reads the headers and tables of a PE image. A Failure (EFI_LOAD_ERROR) when the bytes
// are not a PE image at all: no DOS or PE signature, headers cut off.
host::Result<ImageInspection> InspectImage(const std::vector<uint8_t> &bytes);

// ---- Instructions -------------------------------------------------------------------

// Instructions that need the firmware to have enabled SSE (CR4.OSFXSR), or that touch MMX
// or x87 state. PAUSE, the fences, MOVNTI, POPCNT and CRC32 run with SSE off.
enum class InstructionKind { kGeneral, kSse, kMmx, kX87 };
const char *InstructionKindName(InstructionKind kind);  // "SSE", "MMX", "x87"

// The kind of one instruction as llvm-objdump writes it (AT&T syntax): its mnemonic and
// its operands.
InstructionKind ClassifyInstruction(const std::string &mnemonic, const std::string &operands);

struct InstructionFinding {
  InstructionKind kind = InstructionKind::kGeneral;
  std::string line;  // the disassembly line, trimmed
};

struct InstructionScan {
  size_t instructions = 0;                // every instruction listed
  std::vector<InstructionFinding> found;  // those of kinds other than kGeneral
};

// The llvm-objdump found at build time, else one on PATH; "" when there is none.
std::string FindObjdump();

// Disassembles the executable sections of the file at `path` with `objdump` and
// classifies every instruction. llvm-objdump runs with its arguments as given (no
// shell), the path made absolute so that no file name reads as an option. A Failure
// when it cannot run or fails.
host::Result<InstructionScan> ScanInstructions(const std::string &objdump, const std::string &path);

}  // namespace vesk::tool
