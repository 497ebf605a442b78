// Prints the size of every firmware image in build/efi/ (or the folder given) and of each
// of its sections, the four drivers' total, and how far each stays below its budget
// (16 KiB a driver, 56 KiB for the four, as tests/images/image-budgets.h sets them; the
// images tests fail when one is broken). A report, run by hand: it asserts nothing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/images/image-budgets.h"
#include "uefi/pe-image.h"

namespace fs = std::filesystem;

namespace {

constexpr long kDriverBudget = image_budgets::kDriverBudget;
constexpr long kTotalBudget = image_budgets::kTotalBudget;
using image_budgets::kDrivers;

template <typename T>
bool ReadAt(const std::vector<uint8_t> &bytes, size_t offset, T *value) {
  // The offset is compared first because the subtraction is unsigned: with 100 bytes and offset
  // 120 it would wrap to a huge number and let the read through.
  if (offset > bytes.size() || bytes.size() - offset < sizeof *value) return false;
  // Copied rather than cast, since a header may sit at any alignment in the file.
  std::memcpy(value, bytes.data() + offset, sizeof *value);
  return true;
}

// One line per section: name, bytes in the file, bytes in memory, and r/w/x.
void PrintSections(const std::vector<uint8_t> &bytes) {
  EFI_IMAGE_DOS_HEADER dos;
  EFI_IMAGE_NT_HEADERS64 nt;
  // The order matters: e_lfanew has a value only once the DOS header was read, and nt only once
  // the second read succeeded.
  if (!ReadAt(bytes, 0, &dos) || dos.e_magic != EFI_IMAGE_DOS_SIGNATURE || !ReadAt(bytes, dos.e_lfanew, &nt) ||
      nt.Signature != EFI_IMAGE_NT_SIGNATURE) {
    std::printf("    (not a PE image)\n");
    return;
  }
  // The optional header's size comes from the file header, not from the struct. With e_lfanew 128
  // and an optional header of 240 bytes, the table starts at 128 + 4 + 20 + 240 = 392.
  size_t table = dos.e_lfanew + sizeof(UINT32) + sizeof(EFI_IMAGE_FILE_HEADER) + nt.FileHeader.SizeOfOptionalHeader;
  std::printf("    %-8s %7u bytes in the file (file alignment %u, section alignment %u)\n", "headers",
              nt.OptionalHeader.SizeOfHeaders, nt.OptionalHeader.FileAlignment, nt.OptionalHeader.SectionAlignment);
  for (size_t i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    EFI_IMAGE_SECTION_HEADER s;
    // A table cut off by the end of the file ends the list at the last whole entry.
    if (!ReadAt(bytes, table + i * sizeof s, &s)) break;
    // An 8-character section name fills its field without a NUL; the ninth byte supplies it.
    char name[9] = {};
    std::memcpy(name, s.Name, 8);
    std::printf("    %-8s %7u bytes in the file, %7u in memory  %c%c%c\n", name, s.SizeOfRawData, s.VirtualSize,
                (s.Characteristics & EFI_IMAGE_SCN_MEM_READ) ? 'r' : '-',
                (s.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) ? 'w' : '-',
                (s.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) ? 'x' : '-');
  }
}

std::string AgainstBudget(long size, long budget) {
  // A size equal to the budget counts as within it and reads "0 to spare".
  return "budget " + std::to_string(budget) + ", " +
         (size <= budget ? std::to_string(budget - size) + " to spare" : std::to_string(size - budget) + " over");
}

}  // namespace

int main(int argc, char **argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(VESK_BUILD_DIR) / "efi";
  std::vector<fs::path> images;
  std::error_code error;
  // With the error code passed in, a missing folder gives an empty loop and a set error instead of
  // an exception.
  for (const auto &entry : fs::directory_iterator(dir, error)) {
    if (entry.path().extension() == ".efi") images.push_back(entry.path());
  }
  if (error || images.empty()) {
    std::fprintf(stderr, "image-size-report: no .efi images in %s\n", dir.c_str());
    return 1;
  }
  // Directory order is unspecified; sorting keeps two reports comparable line by line.
  std::sort(images.begin(), images.end());
  long drivers = 0;
  for (const auto &image : images) {
    std::ifstream in(image, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string name = image.stem().string();
    bool isDriver = std::find(std::begin(kDrivers), std::end(kDrivers), name) != std::end(kDrivers);
    long size = static_cast<long>(bytes.size());
    if (isDriver) {
      drivers += size;
      std::printf("%-26s %7ld bytes  (%s)\n", image.filename().c_str(), size,
                  AgainstBudget(size, kDriverBudget).c_str());
    } else {
      std::printf("%-26s %7ld bytes\n", image.filename().c_str(), size);
    }
    PrintSections(bytes);
  }
  std::printf("%-26s %7ld bytes  (%s)\n", "the four drivers", drivers, AgainstBudget(drivers, kTotalBudget).c_str());
  return 0;
}
