// Variable services over an in-memory store, with optional persistence of the
// non-volatile variables.
//
// Store file format (all integers little-endian):
//   header  : "VESKVAR1" (8 bytes), UINT32 record count
//   record  : EFI_GUID vendor (16 bytes), UINT32 attributes, UINT32 name bytes (UCS-2,
//             terminator included, even, >= 4), UINT32 data bytes (>= 1), name, data
//   trailer : UINT32 CRC-32 of every byte before it
// A file is accepted only as a whole: exact length, valid CRC, every record
// well-formed and non-volatile, no name twice, and nothing SetVariable would refuse to
// store (a hardware error record under another name, more than the class's quota).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "host/core/core.h"
#include "host/files/file-reader.h"
#include "host/files/output-files.h"
#include "support/memory.h"
#include "uefi/hand-off.h"

namespace vesk::host {
namespace internal {

namespace {

// Serves the UEFI variable calls from an ordered map in the core, keyed by vendor GUID and name,
// and mirrors its non-volatile part to a file once one is bound. Driver calls arrive with raw
// pointers, so they pass argument and attribute checks before they touch the map; the Platform
// methods at the end work on the same map for the host. A non-volatile change is made in memory
// first and then saved, because saving serializes the map as it stands. Loading parses a file into
// a separate map, which replaces the non-volatile variables once the whole file has passed.
constexpr UINT32 kAccessBits = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kKnownBits = 0xFF;
// Limits reported by QueryVariableInfo and enforced by SetVariable.
constexpr UINT64 kMaxVariableSize = 64 * 1024;  // name + data of one variable
// The two classes are counted apart by UsedStorage, so filling the volatile megabyte leaves the
// non-volatile one untouched.
constexpr UINT64 kStorageSize = 1024 * 1024;    // per class: non-volatile, volatile
constexpr UINT64 kMaxStoreFile = 64ULL << 20;

constexpr char kMagic[8] = {'V', 'E', 'S', 'K', 'V', 'A', 'R', '1'};

inline constexpr EFI_GUID kHardwareErrorVariableGuid = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

// Length of a driver-supplied name in characters, or SIZE_MAX when it has no terminator
// within the limit a variable may have.
size_t NameLength(const CHAR16 *name) {
  // The limit is 65536 / 2 = 32768 characters with the terminator, so the longest length returned
  // is 32767. The scan stops there, which bounds how far an unterminated pointer is read.
  const size_t limit = kMaxVariableSize / sizeof(CHAR16);
  for (size_t i = 0; i < limit; ++i) {
    if (name[i] == 0) return i;
  }
  return SIZE_MAX;
}

// Computed afresh from the map on each call, so there is no running total to keep in step with the
// map. A variable named "Boot0000" with 4 data bytes counts (8 + 1) * 2 + 4 = 22 bytes; the record
// header in the store file is not counted. Parse adds up the same quantity and must change
// together with this.
UINT64 UsedStorage(const Core &c, bool nonVolatile) {
  UINT64 used = 0;
  for (const auto &[key, v] : c.variables) {
    if (((v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == nonVolatile) {
      used += (key.name.size() + 1) * sizeof(CHAR16) + v.data.size();
    }
  }
  return used;
}

bool IsHardwareErrorName(const std::u16string &name) {
  // Eight fixed characters and four hex digits in either case, so "HwErrRec00aF" passes and
  // "HwErrRec1" fails on its length before an index is read.
  if (name.size() != 12 || name.compare(0, 8, u"HwErrRec") != 0) return false;
  for (size_t i = 8; i < 12; ++i) {
    char16_t ch = name[i];
    bool hex = (ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'F') || (ch >= u'a' && ch <= u'f');
    if (!hex) return false;
  }
  return true;
}

// The hardware-error-record attribute belongs to HwErrRec#### names of its own vendor
// GUID alone; SetVariable refuses it elsewhere, and so does the store loader.
bool MisplacedHardwareErrorRecord(UINT32 attributes, const VariableKey &key) {
  return (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 &&
         (!GuidEquals(key.guid, kHardwareErrorVariableGuid) || !IsHardwareErrorName(key.name));
}

// Attribute checks shared by SetVariable and QueryVariableInfo.
EFI_STATUS CheckAttributes(UINT32 attributes) {
  // Zero passes this and the checks below, because SetVariable takes attributes without access
  // bits as a deletion. Callers that need a storable variable test kAccessBits themselves.
  if ((attributes & ~kKnownBits) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  // This contradictory pair has to be tested before the check below, which would otherwise answer
  // EFI_UNSUPPORTED for it instead of EFI_INVALID_PARAMETER.
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0 &&
      (attributes & EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // No authenticated variables on this platform: there is no key store to check against.
  if ((attributes &
       (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS)) != 0) {
    return EFI_UNSUPPORTED;
  }
  // Runtime access is an addition to boot service access and cannot stand alone.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
    constexpr UINT32 needed = EFI_VARIABLE_NON_VOLATILE | kAccessBits;
    if ((attributes & needed) != needed) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariableService(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                                     VOID *data) {
  C().CheckVariableLevel("GetVariable", __builtin_return_address(0));
  Core &c = C();
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  size_t length = NameLength(name);
  if (length == SIZE_MAX || length == 0) return EFI_NOT_FOUND;
  auto it = c.variables.find(VariableKey{*guid, std::u16string(name, length)});
  if (it == c.variables.end()) return EFI_NOT_FOUND;
  const Variable &v = it->second;
  if (*dataSize < v.data.size()) {
    *dataSize = v.data.size();
    if (attributes != nullptr) *attributes = v.attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v.data.data(), v.data.size());
  *dataSize = v.data.size();
  if (attributes != nullptr) *attributes = v.attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextVariableNameService(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  C().CheckVariableLevel("GetNextVariableName", __builtin_return_address(0));
  Core &c = C();
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The input name must be terminated within the buffer the caller declared.
  size_t chars = *nameSize / sizeof(CHAR16);
  size_t length = SIZE_MAX;
  for (size_t i = 0; i < chars; ++i) {
    if (name[i] == 0) {
      length = i;
      break;
    }
  }
  if (length == SIZE_MAX) return EFI_INVALID_PARAMETER;
  auto it = c.variables.begin();
  if (length != 0) {
    it = c.variables.find(VariableKey{*guid, std::u16string(name, length)});
    if (it == c.variables.end()) return EFI_INVALID_PARAMETER;
    ++it;
  }
  if (it == c.variables.end()) return EFI_NOT_FOUND;
  UINTN needed = (it->first.name.size() + 1) * sizeof(CHAR16);
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, it->first.name.c_str(), needed);
  *guid = it->first.guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariableService(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                     const VOID *data) {
  C().CheckVariableLevel("SetVariable", __builtin_return_address(0));
  Core &c = C();
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  size_t length = NameLength(name);
  if (length == 0 || length == SIZE_MAX) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckAttributes(attributes);
  if (EFI_ERROR(status)) return status;
  VariableKey key{*guid, std::u16string(name, length)};
  if (MisplacedHardwareErrorRecord(attributes, key)) return EFI_INVALID_PARAMETER;
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  const bool remove = (attributes & kAccessBits) == 0 || (dataSize == 0 && !append);

  auto it = c.variables.find(key);
  if (c.readOnlyVariables.count(key) != 0 || c.IsLanguageCodes(key)) return EFI_WRITE_PROTECTED;
  if (it != c.variables.end() && (attributes & kAccessBits) != 0 && it->second.attributes != stored) {
    return EFI_INVALID_PARAMETER;
  }
  if (remove && it == c.variables.end()) return EFI_NOT_FOUND;
  if (!remove && append && dataSize == 0) return EFI_SUCCESS;

  std::vector<VariableChange> changes(1);
  changes[0].key = key;
  if (!remove) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::vector<uint8_t> value;
    if (append && it != c.variables.end()) value = it->second.data;
    value.insert(value.end(), bytes, bytes + dataSize);
    UINT64 nameBytes = (length + 1) * sizeof(CHAR16);
    if (nameBytes + value.size() > kMaxVariableSize) return EFI_INVALID_PARAMETER;
    const bool nonVolatile = (stored & EFI_VARIABLE_NON_VOLATILE) != 0;
    UINT64 used = UsedStorage(c, nonVolatile);
    if (it != c.variables.end()) used -= nameBytes + it->second.data.size();
    if (used + nameBytes + value.size() > kStorageSize) return EFI_OUT_OF_RESOURCES;
    changes[0].value = Variable{stored, std::move(value)};
  }
  // Lang and PlatformLang take only a language the platform offers, and move together.
  status = c.CheckLanguageChange(&changes);
  if (EFI_ERROR(status)) return status;
  return c.ApplyVariableChanges(changes);
}

EFI_STATUS EFIAPI QueryVariableInfoService(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining,
                                           UINT64 *maxVariableSize) {
  C().CheckVariableLevel("QueryVariableInfo", __builtin_return_address(0));
  Core &c = C();
  if (maxStorage == nullptr || remaining == nullptr || maxVariableSize == nullptr) return EFI_INVALID_PARAMETER;
  attributes &= ~EFI_VARIABLE_APPEND_WRITE;
  if ((attributes & kAccessBits) == 0) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckAttributes(attributes);
  if (EFI_ERROR(status)) return status;
  const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  *maxStorage = kStorageSize;
  // A full store loaded without a language choice gets the default one on top: it is
  // then a little past its quota, and nothing remains.
  const UINT64 used = UsedStorage(c, nonVolatile);
  *remaining = used < kStorageSize ? kStorageSize - used : 0;
  *maxVariableSize = kMaxVariableSize;
  return EFI_SUCCESS;
}

void PutU32(std::string &out, uint32_t v) {
  // Lowest byte first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Follows map order, so the same set of variables gives the same bytes. Volatile entries are left
// out both of the count and of the records, and the two tests must stay alike or Parse will reject
// the file. Without non-volatile variables the result is 8 + 4 + 4 = 16 bytes, the shortest file
// Parse takes.
std::string Serialize(const std::map<VariableKey, Variable> &variables) {
  std::string out(kMagic, sizeof kMagic);
  uint32_t count = 0;
  for (const auto &[key, v] : variables) count += (v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  PutU32(out, count);
  for (const auto &[key, v] : variables) {
    if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    out.append(reinterpret_cast<const char *>(&key.guid), sizeof key.guid);
    PutU32(out, v.attributes);
    PutU32(out, static_cast<uint32_t>((key.name.size() + 1) * sizeof(CHAR16)));
    PutU32(out, static_cast<uint32_t>(v.data.size()));
    for (char16_t ch : key.name) {
      out.push_back(static_cast<char>(ch & 0xFF));
      out.push_back(static_cast<char>(ch >> 8));
    }
    // The name's terminator, which the size field above has already counted.
    out.append(2, '\0');
    out.append(reinterpret_cast<const char *>(v.data.data()), v.data.size());
  }
  PutU32(out, Crc32(out.data(), out.size()));
  return out;
}

// Parses a whole store file; on failure returns false with a reason and leaves `out` as is.
bool Parse(const std::vector<uint8_t> &file, std::map<VariableKey, Variable> *out, std::string *why) {
  auto fail = [why](const std::string &reason) {
    *why = reason;
    return false;
  };
  if (file.size() < sizeof kMagic + 8) return fail("file too short");
  if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return fail("not a variable store (bad magic)");
  // The checksum fills the last 4 bytes, so records may reach up to body and no further. The
  // length test above makes body at least 12, where the first record starts.
  size_t body = file.size() - 4;
  if (Crc32(file.data(), body) != LoadLe32(file.data() + body)) return fail("checksum mismatch");
  uint32_t count = LoadLe32(file.data() + sizeof kMagic);
  size_t at = sizeof kMagic + 4;
  std::map<VariableKey, Variable> parsed;
  UINT64 used = 0;  // as UsedStorage counts it: name with terminator, and data
  // The count is not used to reserve memory. One that is too large runs into the truncation test,
  // and one that is too small leaves bytes that the test after the loop finds.
  for (uint32_t i = 0; i < count; ++i) {
    // The fixed part is 16 + 4 + 4 + 4 = 28 bytes. Because at never passes body, the subtraction
    // cannot wrap; comparing at + size with body would lose that guarantee for large sizes.
    if (body - at < 28) return fail("record " + std::to_string(i) + " truncated");
    VariableKey key{};
    std::memcpy(&key.guid, file.data() + at, sizeof key.guid);
    uint32_t attributes = LoadLe32(file.data() + at + 16);
    uint32_t nameBytes = LoadLe32(file.data() + at + 20);
    uint32_t dataBytes = LoadLe32(file.data() + at + 24);
    at += 28;
    // A name takes at least 4 bytes, one character and the terminator. The sum is widened to 64
    // bits, since two large 32-bit sizes could wrap to a small one.
    if (nameBytes < 4 || nameBytes % 2 != 0 || dataBytes == 0 ||
        static_cast<uint64_t>(nameBytes) + dataBytes > kMaxVariableSize) {
      return fail("record " + std::to_string(i) + " has bad sizes");
    }
    if (body - at < static_cast<uint64_t>(nameBytes) + dataBytes) {
      return fail("record " + std::to_string(i) + " runs past the end");
    }
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0 || CheckAttributes(attributes) != EFI_SUCCESS ||
        (attributes & kAccessBits) == 0 || (attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
      return fail("record " + std::to_string(i) + " has bad attributes");
    }
    size_t chars = nameBytes / 2;
    for (size_t k = 0; k < chars; ++k) {
      char16_t ch = static_cast<char16_t>(file[at + 2 * k] | (file[at + 2 * k + 1] << 8));
      bool last = k + 1 == chars;
      // Zero must appear at the last character and nowhere before it. With 6 name bytes,
      // characters 0 and 1 must be nonzero and character 2 zero; a missing terminator and an
      // embedded one both fail here.
      if ((ch == 0) != last) return fail("record " + std::to_string(i) + " has a malformed name");
      if (!last) key.name.push_back(ch);
    }
    if (MisplacedHardwareErrorRecord(attributes, key)) {
      return fail("record " + std::to_string(i) + " is a hardware error record under another name");
    }
    // Every record fits kMaxVariableSize, so this sum cannot overflow before it is checked.
    used += nameBytes + dataBytes;
    if (used > kStorageSize) {
      return fail("record " + std::to_string(i) + " takes the store past its " + std::to_string(kStorageSize) +
                  " bytes");
    }
    at += nameBytes;
    Variable v{attributes, std::vector<uint8_t>(file.begin() + at, file.begin() + at + dataBytes)};
    at += dataBytes;
    if (!parsed.emplace(std::move(key), std::move(v)).second) {
      return fail("record " + std::to_string(i) + " repeats a variable");
    }
  }
  if (at != body) return fail("trailing bytes after the last record");
  *out = std::move(parsed);
  return true;
}

// Whether the image is the PCD database driver: its file name, fixed for it, ends the
// path it was loaded from.
bool IsPcdDatabaseImage(const ImageRecord *image) {
  if (image == nullptr) return false;
  const std::vector<uint8_t> &path = image->filePath;
  for (size_t at = 0; at + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= path.size();) {
    const size_t length = LoadLe16(path.data() + at + 2);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > path.size() - at) return false;
    if (path[at] == MEDIA_DEVICE_PATH && path[at + 1] == MEDIA_PIWG_FW_FILE_DP &&
        length == sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) &&
        std::memcmp(path.data() + at + offsetof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName), &PCD_DRIVER_FILE_GUID,
                    sizeof(EFI_GUID)) == 0) {
      return true;
    }
    at += length;
  }
  return false;
}

}  // namespace

// Variable services are allowed up to TPL_CALLBACK, with one exception, for one caller:
// the PCD database driver may call them at TPL_NOTIFY. Its design holds its database lock
// (a raise to TPL_NOTIFY) while it reads and writes variable-backed tokens, so that no
// notification changes a token halfway; firmware's variable services take their own
// lock at TPL_NOTIFY, so the calls work there. The driver is told by the image the
// call's return address lies in (or, for host-linked code, the image the host stands
// for), and by its file name. Any other caller, or any level above TPL_NOTIFY, faults.
void Core::CheckVariableLevel(const char *service, const void *returnAddress) {
  if (currentTpl == TPL_NOTIFY) {
    EFI_HANDLE caller = OwnerOf(returnAddress);
    if (IsPcdDatabaseImage(LookupImage(caller != nullptr ? caller : hostLinkedImage))) return;
  }
  CheckLevel(service, kAtMostCallback);
}

EFI_STATUS Core::ApplyVariableChanges(const std::vector<VariableChange> &changes) {
  std::vector<VariableChange> previous;
  bool nonVolatile = false;
  for (const VariableChange &change : changes) {
    auto it = variables.find(change.key);
    VariableChange before{change.key, std::nullopt};
    if (it != variables.end()) before.value = it->second;
    auto persistent = [](const std::optional<Variable> &v) {
      return v.has_value() && (v->attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    };
    nonVolatile = nonVolatile || persistent(before.value) || persistent(change.value);
    previous.push_back(std::move(before));
    if (change.value) {
      variables[change.key] = *change.value;
    } else if (it != variables.end()) {
      variables.erase(it);
    }
  }
  if (!nonVolatile || !EFI_ERROR(PersistIfBound(nullptr))) return EFI_SUCCESS;
  // The store file keeps the old values: so does the store.
  for (auto p = previous.rbegin(); p != previous.rend(); ++p) {
    if (p->value) {
      variables[p->key] = *p->value;
    } else {
      variables.erase(p->key);
    }
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS Core::PersistIfBound(std::string *error) {
  if (boundVariableFile.empty()) return EFI_SUCCESS;
  std::string why;
  EFI_STATUS status = owner->SaveVariables(boundVariableFile, &why);
  if (EFI_ERROR(status)) {
    // The caller sees EFI_DEVICE_ERROR; whoever runs the platform learns the cause.
    if (why.empty()) why = boundVariableFile + ": the save failed";
    storeFailures.push_back(why);
    if (error != nullptr) *error = why;
  }
  return status;
}

// The services are plain function pointers without a context argument, which is why they fetch the
// core through C().
void FillVariableServices(EFI_RUNTIME_SERVICES &rt) {
  rt.GetVariable = GetVariableService;
  rt.GetNextVariableName = GetNextVariableNameService;
  rt.SetVariable = SetVariableService;
  rt.QueryVariableInfo = QueryVariableInfoService;
}

}  // namespace internal

// Writes straight to the map for the host. The read-only marks are not consulted, so the host can
// still set a variable that drivers may not change. Empty data means removal, as it does for
// SetVariableService.
void Platform::PutVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                           const std::vector<uint8_t> &data) {
  internal::VariableKey key{guid, name};
  if (data.empty()) {
    RemoveVariable(name, guid);
    return;
  }
  core_->variables[key] = internal::Variable{attributes & ~EFI_VARIABLE_APPEND_WRITE, data};
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) core_->PersistIfBound(nullptr);
}

// Hands out copies, so the results stay valid after later changes to the map. Either output may be
// null if it is not wanted.
bool Platform::FetchVariable(const std::u16string &name, const EFI_GUID &guid, std::vector<uint8_t> *data,
                             UINT32 *attributes) const {
  auto it = core_->variables.find(internal::VariableKey{guid, name});
  if (it == core_->variables.end()) return false;
  if (data != nullptr) *data = it->second.data;
  if (attributes != nullptr) *attributes = it->second.attributes;
  return true;
}

bool Platform::RemoveVariable(const std::u16string &name, const EFI_GUID &guid) {
  auto it = core_->variables.find(internal::VariableKey{guid, name});
  if (it == core_->variables.end()) return false;
  // Read before the erase, which invalidates the iterator.
  bool nonVolatile = (it->second.attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  core_->variables.erase(it);
  if (nonVolatile) core_->PersistIfBound(nullptr);
  return true;
}

size_t Platform::VariableCount() const { return core_->variables.size(); }

std::vector<std::string> Platform::TakeStoreFailures() {
  std::vector<std::string> failures = std::move(core_->storeFailures);
  core_->storeFailures.clear();
  return failures;
}

void Platform::MarkVariableReadOnly(const std::u16string &name, const EFI_GUID &guid) {
  core_->readOnlyVariables.insert(internal::VariableKey{guid, name});
}

bool Platform::IsVariableReadOnly(const std::u16string &name, const EFI_GUID &guid) const {
  return core_->readOnlyVariables.count(internal::VariableKey{guid, name}) != 0;
}

EFI_STATUS Platform::SaveVariables(const std::string &path, std::string *error) const {
  std::string bytes = internal::Serialize(core_->variables);
  // An empty string from WriteOutputSet means success; otherwise it holds the reason.
  std::string why = WriteOutputSet({{path, std::vector<uint8_t>(bytes.begin(), bytes.end())}});
  if (!why.empty()) {
    if (error != nullptr) *error = why;
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::LoadVariables(const std::string &path, std::string *error) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    if (error != nullptr) *error = "no variable store at " + path;
    return EFI_NOT_FOUND;
  }
  std::vector<uint8_t> file;
  std::string cause;
  if (!ReadFileBytes(path, &file, &cause, internal::kMaxStoreFile)) {
    if (error != nullptr) *error = path + ": " + cause;
    // A store that is no regular file, or too large to be one, is malformed; a store
    // that cannot be read is an I/O failure.
    bool malformed = !std::filesystem::is_regular_file(status) ||
                     static_cast<uint64_t>(std::filesystem::file_size(path, ec)) > internal::kMaxStoreFile;
    return malformed ? EFI_VOLUME_CORRUPTED : EFI_DEVICE_ERROR;
  }
  // Parsing into a local map keeps the live variables as they were when the file is rejected.
  std::map<internal::VariableKey, internal::Variable> parsed;
  std::string why;
  if (!internal::Parse(file, &parsed, &why)) {
    if (error != nullptr) *error = path + ": " + why;
    return EFI_VOLUME_CORRUPTED;
  }
  auto &vars = core_->variables;
  // Non-volatile variables that are absent from the file must disappear, so the old ones are
  // dropped first. Volatile ones survive, unless the file holds a variable with the same key,
  // which then replaces them.
  for (auto it = vars.begin(); it != vars.end();) {
    it = (it->second.attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? vars.erase(it) : std::next(it);
  }
  for (auto &[key, v] : parsed) vars[key] = std::move(v);
  // Comes last so that it works on the loaded set and not on the entries just dropped.
  core_->EnsureLanguageVariables();
  return EFI_SUCCESS;
}

EFI_STATUS Platform::BindVariableFile(const std::string &path, std::string *error) {
  EFI_STATUS status = LoadVariables(path, error);
  // A missing file is a valid start: the current variables stay, and the next successful save goes
  // to that path. LoadVariables has already filled in an error text, which has to be cleared.
  if (status == EFI_NOT_FOUND) {
    status = EFI_SUCCESS;
    if (error != nullptr) error->clear();
  }
  if (EFI_ERROR(status)) return status;
  // Bound after the load has been accepted, so a malformed file is not overwritten by a later
  // save, and a failed call leaves the earlier binding in place.
  core_->boundVariableFile = path;
  return EFI_SUCCESS;
}

}  // namespace vesk::host
