// HII protocol access of the form browser.
#include "host/browser-hii/form-browser-hii.h"

#include <cctype>
#include <cstring>

#include "host/core/platform.h"
#include "host/device-path/device-path-utils.h"
#include "uefi/device-path-protocols.h"
#include "uefi/hii-config-routing.h"
#include "uefi/hii-database.h"
#include "uefi/hii-string.h"
#include "uefi/runtime-services.h"

namespace vesk::host::browser_hii {

namespace {

// Wraps the platform's HII protocols in functions that take and return standard C++ containers.
// Each call finds its protocol anew through the current platform's boot services, so nothing is
// cached between calls. Without a platform or protocol, lookups return an empty or null result and
// the config routing calls report EFI_NOT_FOUND. Most variable-sized results come from asking for
// the size first and fetching second, while strings the routing protocol allocates pass through
// TakePoolString(). ConfigHdr() builds the header that names a storage in config text.
EFI_BOOT_SERVICES *Bs() {
  Platform *p = Platform::Current();
  return p != nullptr ? p->BootServices() : nullptr;
}

template <typename T>
T *Locate(const EFI_GUID &guid) {
  EFI_BOOT_SERVICES *bs = Bs();
  if (bs == nullptr) return nullptr;
  void *interface = nullptr;
  if (bs->LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<T *>(interface);
}

EFI_HII_DATABASE_PROTOCOL *Database() { return Locate<EFI_HII_DATABASE_PROTOCOL>(EFI_HII_DATABASE_PROTOCOL_GUID); }
EFI_HII_STRING_PROTOCOL *Strings() { return Locate<EFI_HII_STRING_PROTOCOL>(EFI_HII_STRING_PROTOCOL_GUID); }
EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  return Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID);
}

std::string LowerAscii(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char16_t kHex[] = u"0123456789abcdef";

}  // namespace

// Takes ownership: the text is copied and then returned to the pool, so the caller must not use
// the pointer again. Null gives an empty string, which lets callers pass an output that was never
// set.
std::u16string TakePoolString(CHAR16 *text) {
  if (text == nullptr) return {};
  std::u16string out;
  for (const CHAR16 *p = text; *p != 0; ++p) out += static_cast<char16_t>(*p);
  if (EFI_BOOT_SERVICES *bs = Bs()) bs->FreePool(text);
  return out;
}

std::u16string HexText(uint64_t value) {
  std::u16string out;
  // The body runs before the test so that 0 gives "0" and not an empty string. Digits come out
  // lowest first and go in at the front: 0x1A3 adds 3, then a, then 1, giving "1a3".
  do {
    out.insert(out.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

std::vector<EFI_HII_HANDLE> PackageLists() {
  EFI_HII_DATABASE_PROTOCOL *db = Database();
  if (db == nullptr) return {};
  UINTN length = 0;
  EFI_STATUS status = db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, nullptr);
  // Asking with no room must answer that the buffer is too small; any other status means there is
  // no size to work with, and the result is empty.
  if (status != EFI_BUFFER_TOO_SMALL || length == 0) return {};
  // One slot more than reported. With 8-byte handles, a length of 24 gives 4 slots and offers 32
  // bytes; the second call sets the length it really used, and the resize below trims to that.
  std::vector<EFI_HII_HANDLE> handles(length / sizeof(EFI_HII_HANDLE) + 1);
  length = handles.size() * sizeof(EFI_HII_HANDLE);
  if (db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, handles.data()) != EFI_SUCCESS) return {};
  handles.resize(length / sizeof(EFI_HII_HANDLE));
  return handles;
}

std::vector<uint8_t> ExportList(EFI_HII_HANDLE hii) {
  EFI_HII_DATABASE_PROTOCOL *db = Database();
  // To the database a null handle means all package lists, so it is stopped here rather than
  // exporting everything.
  if (db == nullptr || hii == nullptr) return {};
  UINTN size = 0;
  if (db->ExportPackageLists(db, hii, &size, nullptr) != EFI_BUFFER_TOO_SMALL || size == 0) return {};
  std::vector<uint8_t> bytes(size);
  if (db->ExportPackageLists(db, hii, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(bytes.data())) !=
      EFI_SUCCESS) {
    return {};
  }
  // The second call may report fewer bytes than the first, and the tail would otherwise be zeros
  // that are not part of the list.
  bytes.resize(size);
  return bytes;
}

// Walks the packages of an exported list and copies out each forms package whole, its header
// included. Damaged input ends the walk, and the packages found before that point are still
// returned.
std::vector<std::vector<uint8_t>> FormsPackages(const std::vector<uint8_t> &list) {
  std::vector<std::vector<uint8_t>> out;
  if (list.size() < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return out;
  EFI_HII_PACKAGE_LIST_HEADER header;
  // Copied out rather than cast, because a package can start at any byte offset and need not be
  // aligned for its header type.
  std::memcpy(&header, list.data(), sizeof header);
  // The list's own length field is trusted only up to the bytes at hand, so a larger value cannot
  // carry the walk past the vector.
  size_t end = header.PackageLength < list.size() ? header.PackageLength : list.size();
  size_t at = sizeof header;
  while (at + sizeof(EFI_HII_PACKAGE_HEADER) <= end) {
    EFI_HII_PACKAGE_HEADER package;
    std::memcpy(&package, list.data() + at, sizeof package);
    size_t length = HiiPackageLength(package);
    // A length shorter than the header, zero above all, would keep `at` from moving on properly,
    // and one beyond the end would read outside the list. The subtraction cannot wrap, as the loop
    // condition keeps `at` below `end`.
    if (length < sizeof package || length > end - at || package.Type == EFI_HII_PACKAGE_END) break;
    if (package.Type == EFI_HII_PACKAGE_FORMS) out.emplace_back(list.begin() + at, list.begin() + at + length);
    at += length;
  }
  return out;
}

EFI_HANDLE DriverHandle(EFI_HII_HANDLE hii) {
  EFI_HII_DATABASE_PROTOCOL *db = Database();
  EFI_HANDLE handle = nullptr;
  if (db == nullptr || db->GetPackageListHandle(db, hii, &handle) != EFI_SUCCESS) return nullptr;
  return handle;
}

// Goes from the HII handle to the driver handle it was registered with, and looks for the protocol
// there. A null result covers a list without a driver handle as well as a driver without config
// access.
EFI_HII_CONFIG_ACCESS_PROTOCOL *ConfigAccess(EFI_HII_HANDLE hii) {
  EFI_HANDLE handle = DriverHandle(hii);
  EFI_BOOT_SERVICES *bs = Bs();
  if (handle == nullptr || bs == nullptr) return nullptr;
  void *interface = nullptr;
  if (bs->HandleProtocol(handle, const_cast<EFI_GUID *>(&EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID), &interface) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(interface);
}

std::vector<std::string> Languages(EFI_HII_HANDLE hii) {
  std::vector<std::string> out;
  EFI_HII_STRING_PROTOCOL *strings = Strings();
  if (strings == nullptr) return out;
  UINTN size = 0;
  char probe = 0;
  // The probe gives the call a real address to point at while size 0 says that nothing may be
  // written there.
  EFI_STATUS status = strings->GetLanguages(strings, hii, &probe, &size);
  if (status != EFI_BUFFER_TOO_SMALL || size == 0) return out;
  std::string text(size, '\0');
  if (strings->GetLanguages(strings, hii, text.data(), &size) != EFI_SUCCESS) return out;
  // Cuts the terminator and anything after it, which would otherwise end up inside the last tag.
  text.resize(std::strlen(text.c_str()));
  size_t start = 0;
  while (start <= text.size()) {
    size_t semi = text.find(';', start);
    std::string tag = text.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    // Empty entries are skipped: "en-US;;fr-FR" gives two tags.
    if (!tag.empty()) out.push_back(tag);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// Returns the tag as spelled in `available`, since that is what String() passes back to the
// protocol; only the comparison ignores case. An empty list gives an empty string, for which
// String() returns no text.
std::string BestLanguage(const std::vector<std::string> &available, const std::string &wanted) {
  std::string want = LowerAscii(wanted);
  // RFC 4647 lookup: drop subtags from the end until something matches.
  while (!want.empty()) {
    for (const std::string &a : available) {
      std::string lower = LowerAscii(a);
      // The added dash keeps matches on subtag borders, so "en" accepts "en-GB" but not "eng".
      // With "en-US" wanted and only "fr-FR" and "en-GB" available, the first round fails, the tag
      // is cut to "en", and "en-GB" is returned.
      if (lower == want || lower.rfind(want + "-", 0) == 0) return a;
    }
    size_t dash = want.rfind('-');
    if (dash == std::string::npos) break;
    want.erase(dash);
  }
  // With no match, the first tag that is not private use ("x-...") is preferred, as those need not
  // name a language a user can read. If all are private, the first one is taken.
  for (const std::string &a : available) {
    if (LowerAscii(a).rfind("x-", 0) != 0 && LowerAscii(a).rfind("x-i-", 0) != 0) return a;
  }
  return available.empty() ? std::string() : available.front();
}

std::u16string String(EFI_HII_HANDLE hii, EFI_STRING_ID id, const std::string &language) {
  // Id 0 stands for no string in HII, so the database is not asked.
  if (id == 0) return {};
  EFI_HII_STRING_PROTOCOL *strings = Strings();
  if (strings == nullptr) return {};
  auto get = [&](const std::string &lang, std::u16string *out) {
    UINTN size = 0;
    CHAR16 probe = 0;
    EFI_STATUS status = strings->GetString(strings, lang.c_str(), hii, id, &probe, &size, nullptr);
    // Success with a size of 0 means there was nothing to copy, so the string exists and is empty.
    if (status == EFI_SUCCESS) {
      out->clear();
      return true;
    }
    if (status != EFI_BUFFER_TOO_SMALL || size < sizeof(CHAR16)) return false;
    // Sizes are in bytes and the buffer in characters: 10 bytes give 5 characters plus one spare,
    // already zero. The copy below stops at the first zero or at the buffer's end.
    std::vector<CHAR16> buffer(size / sizeof(CHAR16) + 1, 0);
    size = buffer.size() * sizeof(CHAR16);
    if (strings->GetString(strings, lang.c_str(), hii, id, buffer.data(), &size, nullptr) != EFI_SUCCESS) {
      return false;
    }
    out->clear();
    for (size_t i = 0; i < buffer.size() && buffer[i] != 0; ++i) out->push_back(static_cast<char16_t>(buffer[i]));
    return true;
  };
  // One language per package list, as firmware browsers show it: a string missing there
  // is shown empty, never borrowed from another language.
  std::u16string text;
  if (!language.empty() && get(language, &text)) return text;
  return {};
}

std::string PlatformLanguage() {
  Platform *p = Platform::Current();
  if (p == nullptr) return "en-US";
  std::vector<uint8_t> data;
  // "en-US" stands in wherever no usable tag is found: no platform, no variable, no data, or data
  // that begins with a zero byte.
  if (!p->FetchVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID, &data) || data.empty()) return "en-US";
  std::string tag;
  // The variable may or may not carry a terminator; the loop ends at a zero byte or at the end of
  // the data.
  for (uint8_t b : data) {
    if (b == 0) break;
    tag.push_back(static_cast<char>(b));
  }
  return tag.empty() ? std::string("en-US") : tag;
}

std::vector<uint8_t> DevicePath(EFI_HANDLE handle) {
  Platform *p = Platform::Current();
  if (p == nullptr || handle == nullptr) return {};
  auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p->GetInterface(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  return DevicePathBytes(path);
}

std::optional<std::vector<uint8_t>> DevicePathFromText(const std::u16string &text) {
  auto *fromText = Locate<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID);
  Platform *p = Platform::Current();
  if (fromText == nullptr || p == nullptr) return std::nullopt;
  EFI_DEVICE_PATH_PROTOCOL *path = fromText->ConvertTextToDevicePath(reinterpret_cast<const CHAR16 *>(text.c_str()));
  if (path == nullptr) return std::nullopt;
  // The bytes are copied before the path goes back to the pool, and FreePool comes ahead of the
  // empty check so that both outcomes release it.
  std::vector<uint8_t> bytes = DevicePathBytes(path);
  p->BootServices()->FreePool(path);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::u16string ConfigHdr(const EFI_GUID &guid, const std::string &name, const std::vector<uint8_t> &devicePath) {
  std::u16string out = u"GUID=";
  const uint8_t *g = reinterpret_cast<const uint8_t *>(&guid);
  for (size_t i = 0; i < sizeof guid; ++i) {
    // Bytes are written in memory order, not in the order a GUID is usually printed: a first field
    // of 0x12345678 on a little-endian machine begins "78563412".
    out += kHex[g[i] >> 4];
    out += kHex[g[i] & 0xF];
  }
  out += u"&NAME=";
  // Each byte becomes one 16-bit character of four hex digits, so "Ab" gives "00410062". The
  // unsigned type matters: a byte of E9 gives "00e9", where a signed one could be extended to
  // "ffe9".
  for (unsigned char c : name) {
    uint16_t unit = c;
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  }
  out += u"&PATH=";
  // Two digits per byte, with leading zeros kept so the reader can split them again. An empty path
  // leaves "&PATH=" with nothing after it.
  for (uint8_t b : devicePath) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::optional<std::u16string> BlockToConfig(const std::u16string &request, const std::vector<uint8_t> &block,
                                            EFI_STATUS *status) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Routing();
  if (routing == nullptr) {
    *status = EFI_NOT_FOUND;
    return std::nullopt;
  }
  EFI_STRING config = nullptr;
  EFI_STRING progress = nullptr;
  *status = routing->BlockToConfig(routing, reinterpret_cast<const CHAR16 *>(request.c_str()), block.data(),
                                   block.size(), &config, &progress);
  if (*status != EFI_SUCCESS) return std::nullopt;
  // `config` is a pool string and is taken over here; `progress` only points into the request, so
  // it must not be freed.
  return TakePoolString(config);
}

EFI_STATUS ConfigToBlock(const std::u16string &response, std::vector<uint8_t> *block) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Routing();
  if (routing == nullptr) return EFI_NOT_FOUND;
  // The true size is passed, 0 for an empty storage, even though `scratch` then holds one byte.
  // The call may change `size`, which is why the result is cut back to the block's own length.
  UINTN size = block->size();
  EFI_STRING progress = nullptr;
  std::vector<uint8_t> scratch(*block);
  if (scratch.empty()) scratch.push_back(0);  // a block pointer even for an empty storage
  EFI_STATUS status = routing->ConfigToBlock(routing, reinterpret_cast<const CHAR16 *>(response.c_str()),
                                             scratch.data(), &size, &progress);
  // The routing protocol leaves fields it wrote before a bad pair in place; so do we.
  scratch.resize(block->size());
  *block = std::move(scratch);
  return status;
}

std::optional<std::u16string> ExtractConfig(const std::u16string &request, EFI_STATUS *status) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Routing();
  if (routing == nullptr) {
    *status = EFI_NOT_FOUND;
    return std::nullopt;
  }
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  *status = routing->ExtractConfig(routing, reinterpret_cast<const CHAR16 *>(request.c_str()), &progress, &results);
  // Taken before the status is checked so that results handed back with an error are freed too.
  std::u16string text = TakePoolString(results);
  if (*status != EFI_SUCCESS) return std::nullopt;
  return text;
}

EFI_STATUS RouteConfig(const std::u16string &configuration) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Routing();
  if (routing == nullptr) return EFI_NOT_FOUND;
  EFI_STRING progress = nullptr;
  // Only the status is returned; how far the routing got, held in `progress`, is dropped, so a
  // caller cannot tell which element was refused.
  return routing->RouteConfig(routing, reinterpret_cast<const CHAR16 *>(configuration.c_str()), &progress);
}

}  // namespace vesk::host::browser_hii
