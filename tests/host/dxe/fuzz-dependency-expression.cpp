// Arbitrary bytes as a DXE_DEPEX section body: the checks must stop inside the input,
// whatever passes them must evaluate without leaving its program, and the listing must
// agree with the verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/dxe/dependency.h"

using vesk::host::DependencyExpression;
using vesk::host::DependencyKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A private copy, exactly as long as the input, so a read past it is caught.
  std::vector<uint8_t> bytes(data, data + size);
  DependencyExpression e;
  std::string reason;
  const bool ok = vesk::host::ParseDependencyExpression(bytes.data(), bytes.size(), &e, &reason);
  std::vector<std::string> lines = vesk::host::DecodeDependencyExpression(bytes.data(), bytes.size());
  const bool listedMalformed = !lines.empty() && lines.back().rfind("malformed: ", 0) == 0;
  if (ok == listedMalformed || (!ok && reason.empty())) std::abort();
  if (!ok) return 0;

  size_t used = e.kind == DependencyKind::kExpression ? e.program.size() + (e.scheduleOnRequest ? 1 : 0) : 18;
  if (used + e.trailing != size) std::abort();
  if (e.kind != DependencyKind::kExpression) return 0;

  // Protocols count as installed by a bit of their GUID, so both branches are taken.
  std::vector<EFI_GUID> absent;
  auto installed = [](const EFI_GUID &g) { return (g.Data1 & 1) != 0; };
  const bool value = vesk::host::EvaluateDependencyExpression(e, installed, &absent);
  if (vesk::host::EvaluateDependencyExpression(e, installed) != value) std::abort();
  for (const EFI_GUID &g : absent)
    if (installed(g)) std::abort();
  // Each absent protocol was pushed: at most one per 17 bytes of program.
  if (absent.size() > e.program.size() / 17) std::abort();
  return 0;
}
