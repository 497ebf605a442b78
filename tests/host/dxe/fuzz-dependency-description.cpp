// Arbitrary text as a dependency description: the compiler must not recurse without
// bound, and whatever it writes must pass the checks the dispatcher makes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/dxe/dependency.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  auto files = [](const std::string &name, EFI_GUID *guid) {
    if (name != "other-driver") return false;
    *guid = EFI_GUID{0x12345678, 0x9ABC, 0x4DEF, {0x80, 1, 2, 3, 4, 5, 6, 7}};
    return true;
  };
  std::vector<uint8_t> bytes;
  std::string error;
  if (!vesk::host::CompileDependencyDescription(text, files, &bytes, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  vesk::host::DependencyExpression e;
  std::string reason;
  if (!vesk::host::ParseDependencyExpression(bytes.data(), bytes.size(), &e, &reason)) std::abort();
  if (e.trailing != 0) std::abort();
  return 0;
}
