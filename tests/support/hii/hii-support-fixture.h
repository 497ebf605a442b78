// Shared pieces of the HII support tests and fuzz targets: a platform with the HII
// services installed and the support library bound to it, recording doubles that sit in
// front of the platform's string and database protocols, and small byte helpers.
//
// No GoogleTest here: the fuzz targets link this file too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/hii/hii-services.h"
#include "support/memory.h"
#include "uefi/uefi.h"

namespace vesk::test {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  return Bytes(p, p + size);
}
template <class Block>
Bytes ToBytes(const Block &block) {
  return ToBytes(block.Data, block.Size);
}

// One IFR opcode as found in a stream.
struct Op {
  size_t offset;
  uint8_t code;
  uint8_t length;
  bool scope;
  bool operator==(const Op &) const = default;
};
// The opcodes of an IFR stream; stops at the first opcode that does not fit.
std::vector<Op> Opcodes(const uint8_t *data, size_t size);
// The opcodes of the first forms package of an exported list.
std::vector<Op> FormsOpcodes(const Bytes &list);
// The packages of a list (header, packages, end package): each one's bytes, the end
// package not included.
std::vector<Bytes> ListPackages(const Bytes &list);

// Sits in front of the platform's string protocol: logs "NewString en-US" and
// "SetString fr-FR 7", forwards, and fails the calls a test names.
struct StringSpy {
  EFI_HII_STRING_PROTOCOL protocol;  // first: the protocol pointer is the spy
  const EFI_HII_STRING_PROTOCOL *real = nullptr;
  std::vector<std::string> log;
  // "NewString fr-FR" (service and language) or "GetLanguages" -> status to return.
  std::map<std::string, EFI_STATUS> failures;
  // GetLanguages answers this list instead of asking the platform, when set.
  std::optional<std::string> languages;

  explicit StringSpy(const EFI_HII_STRING_PROTOCOL *forwardTo);
};
static_assert(offsetof(StringSpy, protocol) == 0);

// Sits in front of a database protocol. Forwards by default; with `exported` set,
// ExportPackageLists answers those bytes and UpdatePackageList only records the list.
struct DatabaseSpy {
  EFI_HII_DATABASE_PROTOCOL protocol;  // first: the protocol pointer is the spy
  const EFI_HII_DATABASE_PROTOCOL *real = nullptr;
  std::optional<Bytes> exported;
  EFI_STATUS probeStatus = EFI_SUCCESS;   // not success: the size probe answers it
  EFI_STATUS exportStatus = EFI_SUCCESS;  // not success: the second export answers it
  EFI_STATUS updateStatus = EFI_SUCCESS;  // not success: UpdatePackageList answers it
  EFI_STATUS newStatus = EFI_SUCCESS;     // not success: NewPackageList answers it
  int exports = 0;
  int updates = 0;
  Bytes lastUpdate;  // the list last passed to UpdatePackageList (PackageLength bytes)
  Bytes lastNew;     // the list last passed to NewPackageList

  explicit DatabaseSpy(const EFI_HII_DATABASE_PROTOCOL *forwardTo);
};
static_assert(offsetof(DatabaseSpy, protocol) == 0);

// A platform with the HII services, and the support library's binding pointed at it
// through a database spy and a string spy (both forwarding until told otherwise).
class HiiSupportPlatform {
 public:
  HiiSupportPlatform();
  ~HiiSupportPlatform();

  vesk::host::Platform platform;
  std::unique_ptr<vesk::host::HiiServices> hii;
  std::unique_ptr<DatabaseSpy> database;
  std::unique_ptr<StringSpy> strings;

  // Registers a whole list through the platform (not through the code under test).
  EFI_HII_HANDLE Register(const Bytes &list, EFI_HANDLE driver = nullptr);
  Bytes Export(EFI_HII_HANDLE handle) const;
  // Text of `id` in `language` as the platform holds it; nullopt when there is none.
  std::optional<std::u16string> Text(EFI_HII_HANDLE handle, const std::string &language, EFI_STRING_ID id) const;
  size_t HostBlocks() const { return platform.OutstandingBlocks(nullptr); }
};

// A package list: header with `guid`, the packages, the end package.
Bytes PackageList(const EFI_GUID &guid, const std::vector<Bytes> &packages);
// The packages of a package block (its length prefix dropped).
Bytes BlockContent(const uint8_t *block);

}  // namespace vesk::test
