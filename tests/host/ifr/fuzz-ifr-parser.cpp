// Fuzz target: any bytes as a forms package. The parser must stop on its own, read
// nothing past the input, and what it returns must be safe to walk.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/ifr/ifr-parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);  // exact size: overreads are caught
  vesk::host::IfrParseResult result = vesk::host::ParseFormPackage(exact.data(), exact.size());
  size_t seen = 0;
  for (const auto &fs : result.formSets) {
    for (const auto &form : fs.forms) {
      for (const auto &q : form.statements) {
        seen += vesk::host::QuestionStorageWidth(q) + q.options.size();
        for (const auto &c : q.conditions) seen += vesk::host::EvaluateCondition(c, nullptr) ? 1 : 0;
      }
    }
  }
  return seen == static_cast<size_t>(-1) ? 1 : 0;
}
