// The firmware form of the print engine inside the benchmark process: the image
// build/efi/print-bench-image.efi (the support library's firmware objects, linked as the
// drivers' images are) mapped by the simulator's PE loader, and FormatAscii, FormatWide
// and FormatWideFromAscii as print.h spells them, calling the engine inside that image.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "host/pi/pe-image.h"
#include "support/print.h"
#include "tests/bench/print-image/print-bench-exports.h"

namespace firmware_form {

// The engine's entry inside the mapped image; the image stays mapped until the process
// ends. PRINT_BENCH_IMAGE names another image (one built from other sources, for a
// before-and-after comparison). Exits with a message when the image is missing or
// refuses to map.
inline PRINT_BENCH_FORMAT Engine() {
  static const PRINT_BENCH_FORMAT format = [] {
    const char *other = std::getenv("PRINT_BENCH_IMAGE");
    const auto path = other != nullptr && *other != 0
                          ? std::filesystem::path(other)
                          : std::filesystem::path(VESK_BUILD_DIR) / "efi" / "print-bench-image.efi";
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    static std::unique_ptr<vesk::host::MappedImage> image;
    if (bytes.empty() || vesk::host::MapPeImage(bytes.data(), bytes.size(), &image) != EFI_SUCCESS) {
      std::fprintf(stderr, "cannot map %s (build the print-bench-image target)\n", path.c_str());
      std::exit(2);
    }
    const auto entry = reinterpret_cast<PRINT_BENCH_ENTRY>(static_cast<uint8_t *>(image->base) + image->entryRva);
    PRINT_BENCH_EXPORTS exports = {};
    if (entry(&exports, nullptr) != EFI_SUCCESS || exports.Format == nullptr) {
      std::fprintf(stderr, "%s exports no engine\n", path.c_str());
      std::exit(2);
    }
    return exports.Format;
  }();
  return format;
}

template <typename... Values>
UINTN FormatWide(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, Values... Arguments) {
  const UINT64 Slots[sizeof...(Values) + 1] = {PrintSlot(Arguments)..., 0};
  return Engine()(Buffer, BufferSize / 2, PRINT_WIDE_FORMAT | PRINT_WIDE_OUTPUT, Format, Slots, sizeof...(Values));
}

template <typename... Values>
UINTN FormatWideFromAscii(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, Values... Arguments) {
  const UINT64 Slots[sizeof...(Values) + 1] = {PrintSlot(Arguments)..., 0};
  return Engine()(Buffer, BufferSize / 2, PRINT_WIDE_OUTPUT, Format, Slots, sizeof...(Values));
}

template <typename... Values>
UINTN FormatAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, Values... Arguments) {
  const UINT64 Slots[sizeof...(Values) + 1] = {PrintSlot(Arguments)..., 0};
  return Engine()(Buffer, BufferSize, 0, Format, Slots, sizeof...(Values));
}

}  // namespace firmware_form

// The host form: the support library the tools and tests link.
namespace host_form {
using ::FormatAscii;
using ::FormatWide;
using ::FormatWideFromAscii;
}  // namespace host_form
