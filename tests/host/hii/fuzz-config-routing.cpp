// Arbitrary configuration strings through BlockToConfig and ConfigToBlock.
//
// Input: a request and a response separated by the first NUL byte, one character per
// byte. Checks what must hold whatever the text: progress stays inside the string, a
// failed conversion hands out nothing, and a response BlockToConfig produced reads back
// into the very bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/core/platform.h"
#include "host/hii/hii-services.h"

namespace {

struct Harness {
  vesk::host::Platform platform;
  vesk::host::HiiServices services{platform};
  Harness() { services.Install(); }
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness harness;
  const EFI_HII_CONFIG_ROUTING_PROTOCOL *r = harness.services.Routing().Protocol();
  const uint8_t *split = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  size_t requestSize = split != nullptr ? static_cast<size_t>(split - data) : size;
  std::u16string request(data, data + requestSize);
  std::u16string response = split != nullptr ? std::u16string(split + 1, data + size) : std::u16string();

  uint8_t block[64];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);

  EFI_STRING config = nullptr;
  EFI_STRING progress = nullptr;
  EFI_STATUS status = r->BlockToConfig(r, request.c_str(), block, sizeof block, &config, &progress);
  Check(progress >= request.c_str() && progress <= request.c_str() + request.size());
  if (status == EFI_SUCCESS) {
    // Writing the response into a different block and reading the same request back
    // must give the same response: every field travels unchanged.
    uint8_t other[64];
    for (size_t i = 0; i < sizeof other; ++i) other[i] = static_cast<uint8_t>(~block[i]);
    UINTN otherSize = sizeof other;
    EFI_STRING p2 = nullptr;
    Check(r->ConfigToBlock(r, config, other, &otherSize, &p2) == EFI_SUCCESS);
    EFI_STRING again = nullptr;
    Check(r->BlockToConfig(r, request.c_str(), other, sizeof other, &again, &p2) == EFI_SUCCESS);
    Check(std::u16string(again) == std::u16string(config));
    harness.platform.BootServices()->FreePool(again);
    harness.platform.BootServices()->FreePool(config);
  } else {
    Check(config == nullptr);
  }

  uint8_t target[64] = {};
  UINTN targetSize = sizeof target;
  progress = nullptr;
  status = r->ConfigToBlock(r, response.c_str(), target, &targetSize, &progress);
  Check(progress >= response.c_str() && progress <= response.c_str() + response.size());
  if (status == EFI_BUFFER_TOO_SMALL) Check(targetSize > sizeof target);

  // The routing entry points must refuse what they cannot route without touching drivers.
  EFI_STRING results = nullptr;
  status = r->ExtractConfig(r, request.c_str(), &progress, &results);
  Check(EFI_ERROR(status) || results != nullptr);
  if (results != nullptr) harness.platform.BootServices()->FreePool(results);
  r->RouteConfig(r, response.c_str(), &progress);
  Check(progress >= response.c_str() && progress <= response.c_str() + response.size());
  Check(harness.platform.TotalOutstandingBlocks() < 1000);
  return 0;
}
