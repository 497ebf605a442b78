/*
 * Splits package lists and IFR streams into records, builds lists for tests, and puts recording
 * doubles in front of the HII string and database protocols. Each callback casts its This pointer
 * back to the spy that holds the protocol table, and either answers from the spy's settings or
 * forwards with spy.real as This. HiiSupportPlatform first runs the prologue, then wraps the
 * protocols found in PlatformBinding and puts the spies in their place. Its Register, Export and
 * Text use the host services directly, so they leave the spies' records alone.
 */
#include "hii-support-fixture.h"

#include <cstring>

#include "support/platform-binding.h"

namespace vesk::test {

std::vector<Op> Opcodes(const uint8_t *data, size_t size) {
  std::vector<Op> ops;
  size_t at = 0;
  while (at + 2 <= size) {
    // The second opcode byte packs two values: the low seven bits are the length, the top bit
    // opens a scope. 0x82 gives length 2 with scope set.
    uint8_t length = data[at + 1] & 0x7F;
    // A length below 2 would not even cover the opcode's own header, and a zero would keep the
    // loop at the same offset forever.
    if (length < 2 || at + length > size) break;
    ops.push_back({at, data[at], length, (data[at + 1] & 0x80) != 0});
    at += length;
  }
  return ops;
}

std::vector<Bytes> ListPackages(const Bytes &list) {
  std::vector<Bytes> packages;
  if (list.size() < 20) return packages;
  // The header's length field sits after the 16-byte GUID. Taking the smaller of it and the real
  // size keeps the walk inside the vector when the header claims more bytes than there are.
  size_t limit = std::min<size_t>(LoadLe32(list.data() + 16), list.size());
  size_t at = 20;
  while (at + 4 <= limit) {
    size_t length = list[at] | (list[at + 1] << 8) | (list[at + 2] << 16);
    // The end package, a length too short for its own header, or a package running past the limit
    // ends the walk; what was collected so far is still returned.
    if (length < 4 || at + length > limit || list[at + 3] == EFI_HII_PACKAGE_END) break;
    packages.emplace_back(list.begin() + at, list.begin() + at + length);
    at += length;
  }
  return packages;
}

std::vector<Op> FormsOpcodes(const Bytes &list) {
  for (const Bytes &package : ListPackages(list)) {
    // Reading byte 3 needs no size check, because ListPackages drops packages shorter than 4
    // bytes. A forms package that is only a header yields no opcodes.
    if (package[3] == EFI_HII_PACKAGE_FORMS) return Opcodes(package.data() + 4, package.size() - 4);
  }
  return {};
}

Bytes PackageList(const EFI_GUID &guid, const std::vector<Bytes> &packages) {
  Bytes list(20);
  std::memcpy(list.data(), &guid, sizeof guid);
  for (const Bytes &p : packages) list.insert(list.end(), p.begin(), p.end());
  list.insert(list.end(), {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END});
  // The total is known only once the end package is in, so it is patched into the zeroed header
  // last. One 130-byte package gives 20 + 130 + 4 = 154.
  uint32_t length = static_cast<uint32_t>(list.size());
  std::memcpy(list.data() + 16, &length, 4);
  return list;
}

Bytes BlockContent(const uint8_t *block) {
  // The prefix counts its own 4 bytes, so block + length is the end: a prefix of 134 yields 130
  // bytes. It must be at least 4.
  uint32_t length = LoadLe32(block);
  return Bytes(block + 4, block + length);
}

namespace {

// The cast holds only while protocol is at offset 0, which the header asserts. The const is
// dropped because callbacks write to the spy's log and counters.
StringSpy &Spy(const EFI_HII_STRING_PROTOCOL *This) {
  return *reinterpret_cast<StringSpy *>(const_cast<EFI_HII_STRING_PROTOCOL *>(This));
}
DatabaseSpy &Spy(const EFI_HII_DATABASE_PROTOCOL *This) {
  return *reinterpret_cast<DatabaseSpy *>(const_cast<EFI_HII_DATABASE_PROTOCOL *>(This));
}

// Writes *status only when it returns true. The entry stays in the map, so a named call fails each
// time until the test removes it.
bool Failing(StringSpy &spy, const std::string &call, EFI_STATUS *status) {
  auto it = spy.failures.find(call);
  if (it == spy.failures.end()) return false;
  *status = it->second;
  return true;
}

EFI_STATUS EFIAPI SpyNewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID *StringId,
                               const CHAR8 *Language, const CHAR16 *LanguageName, const CHAR16 *String,
                               const EFI_FONT_INFO *StringFontInfo) {
  StringSpy &spy = Spy(This);
  std::string call = std::string("NewString ") + Language;
  // Logged before the failure lookup, so a call that is made to fail still shows up in the log.
  spy.log.push_back(call);
  EFI_STATUS status;
  if (Failing(spy, call, &status)) return status;
  return spy.real->NewString(spy.real, PackageList, StringId, Language, LanguageName, String, StringFontInfo);
}

EFI_STATUS EFIAPI SpyGetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                               EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize,
                               EFI_FONT_INFO **StringFontInfo) {
  StringSpy &spy = Spy(This);
  std::string call = std::string("GetString ") + Language;
  spy.log.push_back(call);
  EFI_STATUS status;
  // A nonzero size marks a call that brings a buffer, as opposed to a size probe. The key
  // "GetString again" therefore lets the probe through and fails the fetch, whatever the language.
  if (*StringSize != 0 && Failing(spy, "GetString again", &status)) return status;
  if (Failing(spy, call, &status)) return status;
  return spy.real->GetString(spy.real, Language, PackageList, StringId, String, StringSize, StringFontInfo);
}

EFI_STATUS EFIAPI SpySetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                               const CHAR8 *Language, const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo) {
  StringSpy &spy = Spy(This);
  std::string call = std::string("SetString ") + Language;
  // The log entry carries the string id but the failure key does not: "SetString fr-FR 7" is
  // logged while "SetString fr-FR" is looked up, so one entry fails that language for all ids.
  spy.log.push_back(call + " " + std::to_string(StringId));
  EFI_STATUS status;
  if (Failing(spy, call, &status)) return status;
  return spy.real->SetString(spy.real, PackageList, StringId, Language, String, StringFontInfo);
}

EFI_STATUS EFIAPI SpyGetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                                  UINTN *LanguagesSize) {
  StringSpy &spy = Spy(This);
  spy.log.push_back("GetLanguages");
  EFI_STATUS status;
  if (Failing(spy, "GetLanguages", &status)) return status;
  if (*LanguagesSize != 0 && Failing(spy, "GetLanguages again", &status)) return status;
  if (spy.languages) {
    // The size includes the terminating NUL: "en-US" needs 6 bytes. A smaller buffer gets the
    // needed size back and no text.
    UINTN needed = spy.languages->size() + 1;
    if (*LanguagesSize < needed) {
      *LanguagesSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Languages, spy.languages->c_str(), needed);
    *LanguagesSize = needed;
    return EFI_SUCCESS;
  }
  return spy.real->GetLanguages(spy.real, PackageList, Languages, LanguagesSize);
}

EFI_STATUS EFIAPI SpyGetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                           const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                           UINTN *SecondaryLanguagesSize) {
  StringSpy &spy = Spy(This);
  return spy.real->GetSecondaryLanguages(spy.real, PackageList, PrimaryLanguage, SecondaryLanguages,
                                         SecondaryLanguagesSize);
}

// Copies as many bytes as the list's own header states, so the caller's list must really be that
// long.
Bytes ListBytes(const EFI_HII_PACKAGE_LIST_HEADER *list) { return ToBytes(list, list->PackageLength); }

EFI_STATUS EFIAPI SpyNewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                    const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                    EFI_HII_HANDLE *Handle) {
  DatabaseSpy &spy = Spy(This);
  spy.lastNew = ListBytes(PackageList);
  if (spy.newStatus != EFI_SUCCESS) return spy.newStatus;
  return spy.real->NewPackageList(spy.real, PackageList, DriverHandle, Handle);
}

EFI_STATUS EFIAPI SpyRemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  DatabaseSpy &spy = Spy(This);
  return spy.real->RemovePackageList(spy.real, Handle);
}

EFI_STATUS EFIAPI SpyUpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                       const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  DatabaseSpy &spy = Spy(This);
  spy.updates++;
  spy.lastUpdate = ListBytes(PackageList);
  if (spy.updateStatus != EFI_SUCCESS) return spy.updateStatus;
  // With canned export bytes in use the real database is left unchanged; the update is recorded
  // above and reported as a success.
  if (spy.exported) return EFI_SUCCESS;
  return spy.real->UpdatePackageList(spy.real, Handle, PackageList);
}

EFI_STATUS EFIAPI SpyListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                      const EFI_GUID *PackageGuid, UINTN *HandleBufferLength, EFI_HII_HANDLE *Handle) {
  DatabaseSpy &spy = Spy(This);
  return spy.real->ListPackageLists(spy.real, PackageType, PackageGuid, HandleBufferLength, Handle);
}

EFI_STATUS EFIAPI SpyExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                        EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  DatabaseSpy &spy = Spy(This);
  // Counts size probes as well as fetches, so one probe followed by one fetch adds 2.
  spy.exports++;
  if (*BufferSize == 0 && spy.probeStatus != EFI_SUCCESS) return spy.probeStatus;
  if (*BufferSize != 0 && spy.exportStatus != EFI_SUCCESS) return spy.exportStatus;
  if (!spy.exported) return spy.real->ExportPackageLists(spy.real, Handle, BufferSize, Buffer);
  // An empty canned list is not larger than a zero size, so its probe succeeds at once with size 0
  // instead of asking for a buffer.
  if (*BufferSize < spy.exported->size()) {
    *BufferSize = spy.exported->size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!spy.exported->empty()) std::memcpy(Buffer, spy.exported->data(), spy.exported->size());
  *BufferSize = spy.exported->size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SpyGetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle,
                                          EFI_HANDLE *DriverHandle) {
  DatabaseSpy &spy = Spy(This);
  return spy.real->GetPackageListHandle(spy.real, PackageListHandle, DriverHandle);
}

}  // namespace

StringSpy::StringSpy(const EFI_HII_STRING_PROTOCOL *forwardTo) : real(forwardTo) {
  // The initialisers are positional, so their order must match the members of
  // EFI_HII_STRING_PROTOCOL.
  protocol = {SpyNewString, SpyGetString, SpySetString, SpyGetLanguages, SpyGetSecondaryLanguages};
}

DatabaseSpy::DatabaseSpy(const EFI_HII_DATABASE_PROTOCOL *forwardTo) : real(forwardTo) {
  // Entries not assigned below stay null: calling one of them does not reach the real database.
  protocol = {};
  protocol.NewPackageList = SpyNewPackageList;
  protocol.RemovePackageList = SpyRemovePackageList;
  protocol.UpdatePackageList = SpyUpdatePackageList;
  protocol.ListPackageLists = SpyListPackageLists;
  protocol.ExportPackageLists = SpyExportPackageLists;
  protocol.GetPackageListHandle = SpyGetPackageListHandle;
}

HiiSupportPlatform::HiiSupportPlatform() {
  hii = vesk::host::InstallHiiServices(platform);
  ResetPlatformBinding();
  RunHealthManagerPrologue(nullptr, platform.SystemTable());
  // Both spies must capture the current pointers before these are replaced below; in the other
  // order a spy would forward to itself.
  database = std::make_unique<DatabaseSpy>(PlatformBinding.HiiDatabase);
  strings = std::make_unique<StringSpy>(PlatformBinding.HiiString);
  PlatformBinding.HiiDatabase = &database->protocol;
  PlatformBinding.HiiString = &strings->protocol;
}

// The body runs before the members are destroyed, so the binding is reset while the spies it
// points at still exist.
HiiSupportPlatform::~HiiSupportPlatform() { ResetPlatformBinding(); }

EFI_HII_HANDLE HiiSupportPlatform::Register(const Bytes &list, EFI_HANDLE driver) {
  EFI_HII_HANDLE handle = nullptr;
  // Takes the host's own protocol instead of PlatformBinding's, so lastNew is not overwritten and
  // a configured newStatus does not apply.
  const EFI_HII_DATABASE_PROTOCOL *db = hii->Database().Protocol();
  if (EFI_ERROR(db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), driver,
                                   &handle))) {
    return nullptr;
  }
  return handle;
}

Bytes HiiSupportPlatform::Export(EFI_HII_HANDLE handle) const { return hii->Database().ExportList(handle); }

std::optional<std::u16string> HiiSupportPlatform::Text(EFI_HII_HANDLE handle, const std::string &language,
                                                       EFI_STRING_ID id) const {
  std::u16string text;
  if (!hii->Strings().Lookup(handle, language, id, &text)) return std::nullopt;
  return text;
}

}  // namespace vesk::test
