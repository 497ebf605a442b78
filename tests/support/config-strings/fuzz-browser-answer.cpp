// Outside text through the configuration-string operations: the input is both the form
// browser's answer for a storage (raw bytes, any length, terminated or not) and an
// incoming request (UCS-2, little-endian, up to its first 0 unit).
//
// Checks: the answer comes back as a string that ends within its block, reading it into
// a block changes no byte past the block, and the storage match agrees with a plain
// reimplementation over std::u16string.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config-fixture.h"
#include "support/config-strings.h"
#include "support/memory.h"

namespace {

using vesk::test::kVlanFormSetGuid;
using vesk::test::kVlanStorageName;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct AnswerBrowser {
  EFI_FORM_BROWSER2_PROTOCOL protocol{nullptr, Callback};
  const uint8_t *answer = nullptr;
  size_t answerSize = 0;

  static EFI_STATUS EFIAPI Callback(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *Size, EFI_STRING Data,
                                    BOOLEAN Retrieve, const EFI_GUID *, const CHAR16 *) {
    auto *self = reinterpret_cast<AnswerBrowser *>(const_cast<EFI_FORM_BROWSER2_PROTOCOL *>(This));
    if (!Retrieve) return EFI_SUCCESS;
    if (*Size < self->answerSize) {
      *Size = self->answerSize;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Data, self->answer, self->answerSize);
    *Size = self->answerSize;
    return EFI_SUCCESS;
  }
};

struct Harness {
  vesk::test::ConfigPlatform env;
  AnswerBrowser browser;
  Harness() {
    EFI_HANDLE handle = nullptr;
    env.platform.InstallProtocol(&handle, EFI_FORM_BROWSER2_PROTOCOL_GUID, &browser.protocol);
  }
};

bool SectionEquals(const std::u16string &a, const std::u16string &b, const std::u16string &k1,
                   const std::u16string &k2) {
  size_t a1 = a.find(k1), b1 = b.find(k1);
  if (a1 == std::u16string::npos || b1 == std::u16string::npos) return false;
  size_t a2 = a.find(k2, a1), b2 = b.find(k2, b1);
  if (a2 == std::u16string::npos || b2 == std::u16string::npos) return false;
  return a.substr(a1, a2 - a1) == b.substr(b1, b2 - b1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness harness;
  harness.browser.answer = data;
  harness.browser.answerSize = size;

  CHAR16 *answer = BrowserStorageExchange(&kVlanFormSetGuid, kVlanStorageName, nullptr);
  Check(answer != nullptr);
  size_t length = WideStringLength(answer);
  Check(length * 2 <= size + 1);
  PoolFree(answer);

  std::vector<uint8_t> block(48, 0x5A);
  ReadBrowserStorage(&kVlanFormSetGuid, kVlanStorageName, 16, block.data());
  for (size_t i = 16; i < block.size(); ++i) Check(block[i] == 0x5A);

  std::u16string request;
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    request += c;
  }
  CHAR16 *reference = BuildConfigHdr(&kVlanFormSetGuid, kVlanStorageName, nullptr);
  Check(reference != nullptr);
  std::u16string header = reference;
  PoolFree(reference);
  bool expected =
      SectionEquals(request, header, u"GUID=", u"&NAME=") && SectionEquals(request, header, u"&NAME=", u"&PATH=");
  Check((IsRequestForStorage(request.c_str(), &kVlanFormSetGuid, kVlanStorageName) != FALSE) == expected);
  Check(harness.env.platform.InvalidFrees() == 0);
  return 0;
}
