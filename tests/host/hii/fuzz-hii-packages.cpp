// Arbitrary package bytes through the HII database and the string protocol.
//
// Input: the packages of one list (the list header and end package are put around them). Whatever they
// hold, registering, reading every string, adding and changing strings, exporting and
// removing must stay inside the buffers and keep the list consistent: what is exported
// registers again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/hii/hii-services.h"
#include "host/hii/hii-string-package.h"

namespace {

// The one instance is static in the entry point and lives through all inputs, so a run has to
// remove the lists it registered. The platform comes first because the services are built on it.
struct Harness {
  vesk::host::Platform platform;
  vesk::host::HiiServices services{platform};
  Harness() { services.Install(); }
};

// A trap stops the process on the spot, in builds with or without assertions, and the fuzzer keeps
// the input.
void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Asks twice: size 0 with no buffer must fail and report the length needed, and the second call
// fills a buffer of exactly that length.
std::vector<uint8_t> Export(const EFI_HII_DATABASE_PROTOCOL *db, EFI_HII_HANDLE handle) {
  UINTN size = 0;
  Check(db->ExportPackageLists(db, handle, &size, nullptr) == EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> out(size);
  Check(db->ExportPackageLists(db, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(out.data())) ==
        EFI_SUCCESS);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness harness;
  const EFI_HII_DATABASE_PROTOCOL *db = harness.services.Database().Protocol();
  const EFI_HII_STRING_PROTOCOL *s = harness.services.Strings().Protocol();

  // The string package codec alone: decoding what it encoded gives the same identifiers.
  vesk::host::StringPackage decoded;
  if (vesk::host::DecodeStringPackage(data, size, &decoded)) {
    std::vector<uint8_t> encoded = vesk::host::EncodeStringPackage(decoded);
    vesk::host::StringPackage twice;
    if (!encoded.empty()) {
      Check(vesk::host::DecodeStringPackage(encoded.data(), encoded.size(), &twice));
      Check(vesk::host::NextStringId(twice) == vesk::host::NextStringId(decoded));
      Check(twice.language == decoded.language);
    }
  }

  // The list: header, the input's packages, end package.
  std::vector<uint8_t> list(sizeof(EFI_HII_PACKAGE_LIST_HEADER) + size);
  if (size != 0) std::memcpy(list.data() + sizeof(EFI_HII_PACKAGE_LIST_HEADER), data, size);
  list.insert(list.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  auto *header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data());
  header->PackageLength = static_cast<UINT32>(list.size());
  EFI_HII_HANDLE handle = nullptr;
  if (db->NewPackageList(db, header, nullptr, &handle) != EFI_SUCCESS) return 0;

  UINTN languagesSize = 0;
  CHAR8 probe[1];
  std::string languages;
  if (s->GetLanguages(s, handle, probe, &languagesSize) == EFI_BUFFER_TOO_SMALL) {
    languages.resize(languagesSize);
    Check(s->GetLanguages(s, handle, languages.data(), &languagesSize) == EFI_SUCCESS);
    languages.resize(languagesSize - 1);
  }
  std::string first = languages.substr(0, languages.find(';'));
  for (EFI_STRING_ID id = 0; id < 8; ++id) {
    CHAR16 text[64];
    UINTN textSize = sizeof text;
    EFI_STATUS status = s->GetString(s, first.c_str(), handle, id, text, &textSize, nullptr);
    if (status == EFI_SUCCESS) Check(textSize >= 2 && text[textSize / 2 - 1] == 0);
  }
  EFI_STRING_ID added = 0;
  if (s->NewString(s, handle, &added, first.empty() ? "en-US" : first.c_str(), nullptr, u"fuzz", nullptr) ==
      EFI_SUCCESS) {
    CHAR16 text[8];
    UINTN textSize = sizeof text;
    Check(s->GetString(s, first.empty() ? "en-US" : first.c_str(), handle, added, text, &textSize, nullptr) ==
          EFI_SUCCESS);
    Check(std::u16string(text) == u"fuzz");
    s->SetString(s, handle, 1, first.empty() ? "en-US" : first.c_str(), u"one", nullptr);
  }

  std::vector<uint8_t> exported = Export(db, handle);
  EFI_HII_HANDLE again = nullptr;
  Check(db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(exported.data()), nullptr,
                           &again) == EFI_SUCCESS);
  Check(Export(db, again) == exported);
  Check(db->RemovePackageList(db, again) == EFI_SUCCESS);
  Check(db->RemovePackageList(db, handle) == EFI_SUCCESS);
  return 0;
}
