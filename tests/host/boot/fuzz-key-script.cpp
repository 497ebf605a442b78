// Arbitrary text as a key script (`vesk boot --script`): a script is read whole or refused
// with the line at fault, and what it reads stays within the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/boot/screen-console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<vesk::host::ScriptStep> steps;
  std::string error;
  if (!vesk::host::ParseKeyScript(text, &steps, &error)) {
    if (error.rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  int last = 0;
  for (const auto &step : steps) {
    if (step.line <= last || step.keys.empty()) std::abort();
    if (step.text.size() > text.size()) std::abort();
    last = step.line;
  }
  return 0;
}
