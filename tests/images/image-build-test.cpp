// The linked images in build/efi/: general-purpose registers only, page-aligned sections
// that are never writable and executable at once, and the same bytes on every link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/vesk/image-inspection.h"
#include "uefi/pe-image.h"

namespace {

namespace fs = std::filesystem;

const char *const kDrivers[] = {"pcd-database-driver", "platform-setup-driver", "vlan-config-driver",
                                "health-manager-driver"};

std::string RunCommand(const std::string &command, int *exitCode = nullptr) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = pclose(pipe);
  if (exitCode != nullptr) *exitCode = status;
  return out;
}

std::vector<uint8_t> ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every .efi file the build wrote; the four drivers have to be among them.
std::vector<fs::path> Images() {
  std::vector<fs::path> images;
  for (const auto &entry : fs::directory_iterator(fs::path(VESK_BUILD_DIR) / "efi")) {
    if (entry.path().extension() == ".efi") images.push_back(entry.path());
  }
  std::sort(images.begin(), images.end());
  return images;
}

TEST(FirmwareImages, TheFourDriversAreBuilt) {
  std::set<std::string> names;
  for (const auto &image : Images()) names.insert(image.stem().string());
  for (const char *driver : kDrivers) EXPECT_TRUE(names.count(driver)) << driver;
}

// ---- Registers ---------------------------------------------------------------------------

// The instructions that need SSE, MMX or x87 state, as vesk check finds them
// (tools/vesk/image-inspection.h): one classification for both.
using Kind = vesk::tool::InstructionKind;
using Finding = vesk::tool::InstructionFinding;

// The disassembly's instructions of the given kinds (all but general-purpose ones).
std::vector<Finding> RegisterInstructions(const std::string &file) {
  auto scan = vesk::tool::ScanInstructions(VESK_LLVM_OBJDUMP, file);
  EXPECT_TRUE(scan) << (scan ? "" : scan.Error().message);
  if (!scan) return {};
  EXPECT_GT(scan->instructions, 0u) << "no instructions listed for " << file;
  return scan->found;
}

bool Has(const std::vector<Finding> &found, Kind kind) {
  for (const auto &f : found) {
    if (f.kind == kind) return true;
  }
  return false;
}

template <typename T>
T ReadAt(const std::vector<uint8_t> &bytes, size_t offset) {
  T value{};
  if (offset <= bytes.size() && bytes.size() - offset >= sizeof value)
    std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

struct Headers {
  EFI_IMAGE_NT_HEADERS64 nt{};
  std::vector<EFI_IMAGE_SECTION_HEADER> sections;
};

Headers ReadHeaders(const std::vector<uint8_t> &bytes) {
  Headers h;
  auto dos = ReadAt<EFI_IMAGE_DOS_HEADER>(bytes, 0);
  EXPECT_EQ(dos.e_magic, EFI_IMAGE_DOS_SIGNATURE);
  h.nt = ReadAt<EFI_IMAGE_NT_HEADERS64>(bytes, dos.e_lfanew);
  EXPECT_EQ(h.nt.Signature, EFI_IMAGE_NT_SIGNATURE);
  size_t table = dos.e_lfanew + sizeof(UINT32) + sizeof(EFI_IMAGE_FILE_HEADER) + h.nt.FileHeader.SizeOfOptionalHeader;
  for (size_t i = 0; i < h.nt.FileHeader.NumberOfSections; ++i) {
    h.sections.push_back(ReadAt<EFI_IMAGE_SECTION_HEADER>(bytes, table + i * sizeof(EFI_IMAGE_SECTION_HEADER)));
  }
  return h;
}

// llvm-objdump -d lists the executable sections only: the constants are in .rdata.
TEST(FirmwareImages, UseGeneralPurposeRegistersOnly) {
  ASSERT_STRNE(VESK_LLVM_OBJDUMP, "") << "llvm-objdump not found at configure time";
  for (const auto &image : Images()) {
    SCOPED_TRACE(image.filename().string());
    auto found = RegisterInstructions(image.string());
    std::string sample;
    for (size_t i = 0; i < found.size() && i < 8; ++i) sample += "\n  " + found[i].line;
    EXPECT_TRUE(found.empty()) << found.size() << " SSE/MMX/x87 instructions, the first:" << sample;
  }
}

// The check itself, on an object compiled with those registers allowed.
TEST(FirmwareImages, RegisterCheckFindsSseMmxAndX87) {
  auto found = RegisterInstructions(VESK_REGISTER_PROBE_OBJECT);
  EXPECT_TRUE(Has(found, Kind::kSse));
  EXPECT_TRUE(Has(found, Kind::kMmx));
  EXPECT_TRUE(Has(found, Kind::kX87));
  for (const auto &f : found) {
    for (const char *allowed : {"pause", "sfence", "popcnt"}) {
      EXPECT_EQ(f.line.find(allowed), std::string::npos) << f.line;
    }
  }
  size_t mxcsr = 0;
  for (const auto &f : found) mxcsr += f.kind == Kind::kSse && f.line.find("stmxcsr") != std::string::npos;
  EXPECT_EQ(mxcsr, 1u);
}

// ---- Layout ------------------------------------------------------------------------------

// Page-aligned sections let a platform protect the image page by page: code read-only and
// executable, constants and data not executable. In the file, sections are 32-byte aligned.
TEST(FirmwareImages, SectionsArePageAlignedAndNeverWritableAndExecutable) {
  for (const auto &image : Images()) {
    SCOPED_TRACE(image.filename().string());
    Headers h = ReadHeaders(ReadFile(image));
    EXPECT_EQ(h.nt.OptionalHeader.SectionAlignment, 4096u);
    EXPECT_EQ(h.nt.OptionalHeader.FileAlignment, 32u);
    ASSERT_FALSE(h.sections.empty());
    for (const auto &s : h.sections) {
      std::string name(reinterpret_cast<const char *>(s.Name), strnlen(reinterpret_cast<const char *>(s.Name), 8));
      EXPECT_EQ(s.VirtualAddress % 4096, 0u) << name;
      EXPECT_EQ(s.PointerToRawData % 32, 0u) << name;
      bool writable = (s.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0;
      bool executable = (s.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0;
      EXPECT_FALSE(writable && executable) << name;
      // Only code is executable.
      EXPECT_EQ(executable, (s.Characteristics & EFI_IMAGE_SCN_CNT_CODE) != 0) << name;
    }
  }
}

// ---- Reproducible links --------------------------------------------------------------------

// Links each image again from the arguments the build used, twice with the clock moved
// on in between: both links give the bytes in build/efi/ (no link time in the headers).
TEST(FirmwareImages, LinkingAgainGivesTheSameBytes) {
  char pattern[] = "/tmp/vesk-relink-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path scratch = pattern;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      std::time_t first = std::time(nullptr);
      while (std::time(nullptr) == first) usleep(20000);
    }
    for (const char *driver : kDrivers) {
      SCOPED_TRACE(driver);
      const fs::path response = fs::path(VESK_BUILD_DIR) / "efi-link" / (std::string(driver) + ".rsp");
      ASSERT_TRUE(fs::exists(response)) << response;
      const fs::path out = scratch / (std::string(driver) + "-" + std::to_string(round) + ".efi");
      int exitCode = -1;
      std::string output =
          RunCommand("'" VESK_LLD_LINK "' @'" + response.string() + "' '/out:" + out.string() + "' 2>&1", &exitCode);
      ASSERT_EQ(exitCode, 0) << output;
      auto built = ReadFile(fs::path(VESK_BUILD_DIR) / "efi" / (std::string(driver) + ".efi"));
      ASSERT_FALSE(built.empty());
      EXPECT_TRUE(ReadFile(out) == built) << "link " << round + 1 << " differs from the build's image";
    }
  }
  fs::remove_all(scratch);
}

}  // namespace
