// Arbitrary bytes as a package-list file through vesk hii's reader and both of its
// printers: nothing may read outside the input or loop, a file is taken only whole, and
// what is taken prints.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/vesk/hii-dump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  auto lists = vesk::tool::ReadPackageListFile(bytes);
  if (!lists) return 0;
  size_t total = 0;
  for (const auto &list : *lists) total += list.bytes.size();
  if (total != size) std::abort();
  if (vesk::tool::HiiText(*lists).empty()) std::abort();
  if (vesk::tool::HiiJson(*lists)["packageLists"].size() != lists->size()) std::abort();
  return 0;
}
