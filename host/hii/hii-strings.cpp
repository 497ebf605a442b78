// EFI_HII_STRING_PROTOCOL of the simulated platform.
#include "host/hii/hii-strings.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "host/core/core.h"
#include "host/core/member-trace.h"
#include "host/core/platform.h"
#include "host/hii/hii-database.h"
#include "host/hii/hii-package-list-check.h"

namespace vesk::host {

namespace {

// Driver-supplied strings are NUL-terminated; a text longer than this is refused rather
// than walked indefinitely.
constexpr size_t kMaxText = 1u << 20;

// Gathers the text up to its NUL into `out`, which is cleared first. The terminator has to turn up
// within kMaxText units, so the longest text accepted is 1,048,575 units. On false `out` holds the
// part already read, and callers must not use it.
bool BoundedText(const CHAR16 *s, std::u16string *out) {
  out->clear();
  for (size_t i = 0; i < kMaxText; ++i) {
    if (s[i] == 0) return true;
    out->push_back(s[i]);
  }
  return false;
}

// The narrow counterpart for language tags: the NUL must be among the first 256 characters, so a
// tag of 255 passes and one of 256 is refused.
bool BoundedAscii(const CHAR8 *s, std::string *out) {
  out->clear();
  for (size_t i = 0; i < 256; ++i) {
    if (s[i] == 0) return true;
    out->push_back(s[i]);
  }
  return false;
}

// Folds just A to Z, so the result does not depend on the process locale: "en-US" equals "EN-us",
// while "en" and "en-US" differ by length at once. Languages removes duplicates through
// FoldedLanguageTag instead, so the two foldings have to agree.
bool SameLanguage(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A template because Decoded is a private type of HiiStrings that these free functions cannot
// name, and because it serves const and mutable vectors alike. When two packages carry the same
// language, the first in package order wins. The pointer leads into `all` and dies when that
// vector grows or is replaced.
template <class DecodedPackages>
auto *FindLanguage(DecodedPackages &all, const std::string &language) {
  for (auto &d : all) {
    if (SameLanguage(d.package.language, language)) return &d;
  }
  // The cast gives this return the same deduced type as `&d` above. `all[0]` sits inside decltype
  // and is not evaluated, so an empty vector is fine here.
  return static_cast<decltype(&all[0])>(nullptr);
}

// Starts at 1 because identifier 0 is not a valid string, so a list without string packages hands
// out 1 first. The 32-bit result lets a full list answer 0x10000 instead of wrapping to 0; the
// caller checks the range.
template <class DecodedPackages>
uint32_t NextIdOfList(const DecodedPackages &all) {
  uint32_t next = 1;
  for (const auto &d : all) next = std::max(next, NextStringId(d.package));
  return next;
}

// Tells a missing translation from an unknown identifier. A reserved identifier is a skip, for
// which FindString gives null, so a reservation alone does not count as a definition.
template <class DecodedPackages>
bool DefinedAnywhere(const DecodedPackages &all, uint32_t id) {
  for (const auto &d : all) {
    if (FindString(d.package, id) != nullptr) return true;
  }
  return false;
}

// The usual two-call size protocol: `*size` counts bytes including the NUL and is set to the
// needed size on both paths. For "en-US;fr-FR" that is 12, so a caller passing 11 gets
// EFI_BUFFER_TOO_SMALL with 12 stored and nothing copied. `buffer` may be null when `*size` is 0,
// since at least one byte is always needed.
EFI_STATUS CopyAsciiOut(const std::string &text, CHAR8 *buffer, UINTN *size) {
  UINTN needed = text.size() + 1;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text.c_str(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

}  // namespace

// The record keeps a pointer back to this object, through which the static members find their
// state. That pointer is why the class cannot be copied, and the object must outlive its use by
// drivers.
HiiStrings::HiiStrings(HiiDatabase &database) : binding_{}, database_(database) {
  binding_.owner = this;
  binding_.protocol.NewString = NewString;
  binding_.protocol.GetString = GetString;
  binding_.protocol.SetString = SetString;
  binding_.protocol.GetLanguages = GetLanguages;
  binding_.protocol.GetSecondaryLanguages = GetSecondaryLanguages;
}

// `protocol` must be the interface embedded in the binding_ of a live HiiStrings; the members call
// this before they look at their other arguments.
HiiStrings &HiiStrings::From(const EFI_HII_STRING_PROTOCOL *protocol) { return *Binding::OwnerOf(protocol); }

// Const to its callers, yet it refreshes the mutable decoded_. The pointer returned leads into the
// map entry of `list`: work on other lists that still exist leaves it valid, but a new decode of
// the same list clears the vector behind it.
std::vector<HiiStrings::Decoded> *HiiStrings::StringPackagesOf(EFI_HII_HANDLE list) const {
  if (!database_.Contains(list)) {
    decoded_.erase(list);
    return nullptr;
  }
  const uint64_t changes = database_.ChangeCount(list);
  auto found = decoded_.find(list);
  // An unchanged counter means the bytes are those last decoded or written by this protocol, so
  // the kept vector is returned without touching the packages.
  if (found != decoded_.end() && found->second.changes == changes) return &found->second.packages;

  // Handles are never reused, so what is kept for a list that is gone is only dropped.
  std::erase_if(decoded_, [this](const auto &entry) { return !database_.Contains(entry.first); });
  DecodedList &entry = decoded_[list];
  entry.changes = changes;
  entry.packages.clear();
  const std::vector<std::vector<uint8_t>> packages = database_.Packages(list);
  for (size_t i = 0; i < packages.size(); ++i) {
    const auto &p = packages[i];
    // Byte 3 of a package header is its type, after the 24-bit length in bytes 0 to 2. Forms and
    // other packages are passed over, but still count in `i`.
    if (p[3] != EFI_HII_PACKAGE_STRINGS) continue;
    Decoded d{i, {}};
    // A package with a malformed header is left out, while the others keep their true positions.
    // With forms at 0, a malformed string package at 1 and a sound one at 2, the result is a
    // single entry whose index is 2, which is where a rewrite must go.
    if (DecodeStringPackage(p.data(), p.size(), &d.package)) entry.packages.push_back(std::move(d));
  }
  return &entry.packages;
}

// Must run after MarkChanged, because it records the counter as it stands now; recorded earlier,
// it would be outdated by the mark and the next lookup would decode again. Without a `replacement`
// the caller must already have updated the kept packages in place, as SetString does.
void HiiStrings::KeepDecoded(EFI_HII_HANDLE list, std::vector<Decoded> *replacement) {
  DecodedList &entry = decoded_[list];
  entry.changes = database_.ChangeCount(list);
  if (replacement != nullptr) entry.packages = std::move(*replacement);
}

// `text` is written on success alone. An unknown list, an unknown language and an identifier
// without text all give the same false.
bool HiiStrings::Lookup(EFI_HII_HANDLE list, const std::string &language, EFI_STRING_ID id,
                        std::u16string *text) const {
  const std::vector<Decoded> *all = StringPackagesOf(list);
  if (all == nullptr) return false;
  const Decoded *d = FindLanguage(*all, language);
  if (d == nullptr) return false;
  const std::u16string *found = FindString(d->package, id);
  if (found == nullptr) return false;
  *text = *found;
  return true;
}

std::vector<std::string> HiiStrings::Languages(EFI_HII_HANDLE list) const {
  std::vector<std::string> out;
  const std::vector<Decoded> *all = StringPackagesOf(list);
  if (all == nullptr) return out;
  std::unordered_set<std::string> seen;  // folded: a list may hold thousands of languages
  for (const auto &d : *all) {
    // The set holds folded tags but the result takes the package's own spelling, so "en-US"
    // followed by "EN-us" yields just "en-US".
    if (seen.insert(FoldedLanguageTag(d.package.language)).second) out.push_back(d.package.language);
  }
  return out;
}

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
// The rows describe the arguments by position, so they must stay in the order in which NewString
// passes them to TraceMember.
constexpr internal::MemberTrace kNewString = internal::Member("HiiString.NewString", internal::TraceResult::kStatus,
                                                              {{"This", K::kPointer},
                                                               {"PackageList", K::kPointer},
                                                               {"StringId", K::kU16Out},
                                                               {"Language", K::kAscii},
                                                               {"LanguageName", K::kString},
                                                               {"String", K::kString},
                                                               {"StringFontInfo", K::kPointer}});
// Here Language comes before PackageList, unlike in NewString and SetString; the rows follow that
// order.
constexpr internal::MemberTrace kGetString = internal::Member("HiiString.GetString", internal::TraceResult::kStatus,
                                                              {{"This", K::kPointer},
                                                               {"Language", K::kAscii},
                                                               {"PackageList", K::kPointer},
                                                               {"StringId", K::kCount},
                                                               {"String", K::kStringOut},
                                                               {"StringSize", K::kCountInOut},
                                                               {"StringFontInfo", K::kPointerOut}});
constexpr internal::MemberTrace kSetString = internal::Member("HiiString.SetString", internal::TraceResult::kStatus,
                                                              {{"This", K::kPointer},
                                                               {"PackageList", K::kPointer},
                                                               {"StringId", K::kCount},
                                                               {"Language", K::kAscii},
                                                               {"String", K::kString},
                                                               {"StringFontInfo", K::kPointer}});
constexpr internal::MemberTrace kGetLanguages =
    internal::Member("HiiString.GetLanguages", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"PackageList", K::kPointer},
                      {"Languages", K::kPointer},
                      {"LanguagesSize", K::kCountInOut}});
constexpr internal::MemberTrace kGetSecondaryLanguages =
    internal::Member("HiiString.GetSecondaryLanguages", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"PackageList", K::kPointer},
                      {"PrimaryLanguage", K::kAscii},
                      {"SecondaryLanguages", K::kPointer},
                      {"SecondaryLanguagesSize", K::kCountInOut}});
}  // namespace

// Works in three stages: check the arguments, build and encode all changed packages on copies,
// then store them and refresh what is kept. StringId is written at the very end, so a failed call
// leaves it alone. StringFontInfo goes to the trace and has no effect on what is stored.
EFI_STATUS EFIAPI HiiStrings::NewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                        EFI_STRING_ID *StringId, const CHAR8 *Language, const CHAR16 *LanguageName,
                                        const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo) {
  // The return address is taken here, outside the lambda, where it still points into the code that
  // called the protocol member.
  return internal::TraceMember<kNewString>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("NewString", internal::kAtMostNotify);
        HiiStrings &self = From(This);
        if (StringId == nullptr || Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
        std::vector<std::vector<uint8_t>> *packages = self.database_.MutablePackages(PackageList);
        if (packages == nullptr) return EFI_NOT_FOUND;
        std::string language;
        std::u16string text, name;
        if (!BoundedAscii(Language, &language) || !BoundedText(String, &text)) return EFI_INVALID_PARAMETER;
        if (LanguageName != nullptr && !BoundedText(LanguageName, &name)) return EFI_INVALID_PARAMETER;
        // A string package made for a new language must be one the database would take back.
        if (!IsPackageLanguageTag(language)) return EFI_INVALID_PARAMETER;

        // A working copy: the list is rewritten only once every package was encoded.
        std::vector<Decoded> all = *self.StringPackagesOf(PackageList);
        // The identifier comes from the whole list and not from the target language, so one number
        // means the same string in all its languages.
        uint32_t id = NextIdOfList(all);
        Decoded *target = FindLanguage(all, language);
        bool created = target == nullptr;
        // The index is the place push_back will give the new package: rewritten packages are
        // replaced in position, so the list's size does not change before then.
        Decoded fresh{packages->size(), NewStringPackage(language)};
        if (created) {
          if (LanguageName != nullptr) {
            // The new package names its language with a string of its own.
            EFI_STRING_ID nameId = static_cast<EFI_STRING_ID>(id);
            // The name takes the first free identifier and the text the next. In a list whose next
            // identifier is 5, the name becomes 5, the text 6, and the other languages are
            // reserved through 6.
            SetPackageString(fresh.package, id, name);
            // The header is a plain byte vector, so the 16-bit field is copied in by offset
            // instead of being written through a typed pointer.
            std::memcpy(fresh.package.header.data() + offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName), &nameId,
                        sizeof nameId);
            ++id;
          }
          target = &fresh;
        }
        // Checked after the name has taken its identifier, so one test covers both. If 0xFFFF is
        // the last free one, a string alone still fits, but a name plus a string needs 0x10000 and
        // is refused; up to here just local copies have changed.
        if (id > 0xFFFF) return EFI_OUT_OF_RESOURCES;

        // Build every rewritten package before touching the list, so a failure changes nothing.
        std::vector<std::pair<size_t, std::vector<uint8_t>>> rewritten;
        SetPackageString(target->package, id, text);
        for (auto &d : all) {
          // Without the reservation the other packages would end at different identifiers. The
          // target is left out because setting its text has already covered `id`.
          if (&d != target) ReserveStringId(d.package, id);
          std::vector<uint8_t> bytes = EncodeStringPackage(d.package);
          // An empty encoding means the package would outgrow its 24-bit length. Returning here
          // drops the copies, and the list and the kept packages stay as they were.
          if (bytes.empty()) return EFI_OUT_OF_RESOURCES;
          rewritten.emplace_back(d.index, std::move(bytes));
        }
        std::vector<uint8_t> freshBytes;
        if (created) {
          freshBytes = EncodeStringPackage(fresh.package);
          if (freshBytes.empty()) return EFI_OUT_OF_RESOURCES;
        }
        // From here on no step returns an error. The indices are still right because nothing has
        // been added to or removed from the list.
        for (auto &[index, bytes] : rewritten) (*packages)[index] = std::move(bytes);
        if (created) packages->push_back(std::move(freshBytes));
        self.database_.MarkChanged(PackageList);
        // Appended to the decoded copy in the same position as its bytes in the list, so the two
        // stay in step for KeepDecoded.
        if (created) all.push_back(std::move(fresh));
        self.KeepDecoded(PackageList, &all);
        *StringId = static_cast<EFI_STRING_ID>(id);
        return EFI_SUCCESS;
      },
      This, PackageList, StringId, Language, LanguageName, String, StringFontInfo);
}

// Checks run from the list to the language and identifier, then the buffer size, and last the
// optional font block, so a call that just asks for the size allocates nothing.
EFI_STATUS EFIAPI HiiStrings::GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                        EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                        UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  // Saved before the lambda because it is needed twice: for the trace and, further down, to find
  // the owner of the font block. Taken inside the lambda it could name a frame of the tracing
  // code.
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kGetString>(
      caller,
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("GetString", internal::kAtMostNotify);
        HiiStrings &self = From(This);
        if (Language == nullptr || StringSize == nullptr) return EFI_INVALID_PARAMETER;
        // A null String is allowed with size 0. Such a call cannot reach the copy, since even an
        // empty text needs two bytes.
        if (*StringSize != 0 && String == nullptr) return EFI_INVALID_PARAMETER;
        if (!self.database_.Contains(PackageList)) return EFI_NOT_FOUND;
        std::string language;
        if (!BoundedAscii(Language, &language)) return EFI_INVALID_PARAMETER;
        const std::vector<Decoded> &all = *self.StringPackagesOf(PackageList);
        const Decoded *d = FindLanguage(all, language);
        const std::u16string *text = d != nullptr ? FindString(d->package, StringId) : nullptr;
        // If "en" defines identifier 7 and "fr" merely reserves it, asking for 7 in "fr" gives
        // EFI_INVALID_LANGUAGE; an identifier reserved everywhere gives EFI_NOT_FOUND.
        if (text == nullptr) return DefinedAnywhere(all, StringId) ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;

        // Sizes are in bytes, not characters, and include the NUL: "Yes" needs (3 + 1) * 2 = 8.
        UINTN needed = (text->size() + 1) * sizeof(CHAR16);
        if (*StringSize < needed) {
          *StringSize = needed;
          return EFI_BUFFER_TOO_SMALL;
        }
        if (StringFontInfo != nullptr) {
          // Strings here always use the system font: describe it as the default, unnamed font.
          internal::Core &core = self.database_.OwnerPlatform().core();
          void *block = nullptr;
          // Allocated before anything is copied, so when memory runs out String, StringSize and
          // StringFontInfo are all left untouched. The block comes from boot services pool memory
          // and is handed over to the caller.
          if (EFI_ERROR(core.Allocate(EfiBootServicesData, sizeof(EFI_FONT_INFO), &block, core.OwnerOf(caller)))) {
            return EFI_OUT_OF_RESOURCES;
          }
          auto *info = static_cast<EFI_FONT_INFO *>(block);
          info->FontStyle = EFI_HII_FONT_STYLE_NORMAL;
          info->FontSize = 19;
          // An empty name needs just its terminator, for which EFI_FONT_INFO itself has room, so
          // no extra bytes are allocated for the name.
          info->FontName[0] = 0;
          *StringFontInfo = info;
        }
        std::memcpy(String, text->c_str(), needed);
        *StringSize = needed;
        return EFI_SUCCESS;
      },
      This, Language, PackageList, StringId, String, StringSize, StringFontInfo);
}

// Replaces a text or fills in a reserved identifier for one language that already has a package;
// unlike NewString it creates neither identifiers nor languages. Just that one package is encoded
// again, because the other languages already cover the identifier.
EFI_STATUS EFIAPI HiiStrings::SetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                        EFI_STRING_ID StringId, const CHAR8 *Language, const CHAR16 *String,
                                        const EFI_FONT_INFO *StringFontInfo) {
  return internal::TraceMember<kSetString>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("SetString", internal::kAtMostNotify);
        HiiStrings &self = From(This);
        if (Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
        std::vector<std::vector<uint8_t>> *packages = self.database_.MutablePackages(PackageList);
        if (packages == nullptr) return EFI_NOT_FOUND;
        std::string language;
        std::u16string text;
        if (!BoundedAscii(Language, &language) || !BoundedText(String, &text)) return EFI_INVALID_PARAMETER;
        // A reference to the kept packages, not a copy as in NewString, so it must not be altered
        // before the new bytes are known to fit.
        std::vector<Decoded> &all = *self.StringPackagesOf(PackageList);
        // The identifier must exist in the list: set or reserved in some language.
        if (StringId == 0 || StringId >= NextIdOfList(all)) return EFI_NOT_FOUND;
        Decoded *d = FindLanguage(all, language);
        if (d == nullptr) return EFI_NOT_FOUND;
        // The edit is made on a copy: if encoding fails, the kept form still matches the bytes in
        // the list, whose counter has not moved.
        StringPackage changed = d->package;
        SetPackageString(changed, StringId, text);
        std::vector<uint8_t> bytes = EncodeStringPackage(changed);
        if (bytes.empty()) return EFI_OUT_OF_RESOURCES;
        (*packages)[d->index] = std::move(bytes);
        self.database_.MarkChanged(PackageList);
        d->package = std::move(changed);  // in what is kept for the list
        // No replacement is passed, since the line above has already updated the kept package;
        // this just records the new counter.
        self.KeepDecoded(PackageList);
        return EFI_SUCCESS;
      },
      This, PackageList, StringId, Language, String, StringFontInfo);
}

// Gives the tags in package order, separated by semicolons, with a repeated language listed once.
// A list without string packages gives an empty string, which still takes one byte.
EFI_STATUS EFIAPI HiiStrings::GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                           CHAR8 *Languages, UINTN *LanguagesSize) {
  return internal::TraceMember<kGetLanguages>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("GetLanguages", internal::kAtMostNotify);
        HiiStrings &self = From(This);
        if (LanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
        if (*LanguagesSize != 0 && Languages == nullptr) return EFI_INVALID_PARAMETER;
        if (!self.database_.Contains(PackageList)) return EFI_NOT_FOUND;
        // Testing for an empty `joined` puts separators between tags and none at the ends: "en-US"
        // and "fr-FR" become "en-US;fr-FR".
        std::string joined;
        for (const auto &l : self.Languages(PackageList)) {
          if (!joined.empty()) joined += ';';
          joined += l;
        }
        return CopyAsciiOut(joined, Languages, LanguagesSize);
      },
      This, PackageList, Languages, LanguagesSize);
}

// String packages record one language each; no list here has secondary languages.
EFI_STATUS EFIAPI HiiStrings::GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                    const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                                    UINTN *SecondaryLanguagesSize) {
  return internal::TraceMember<kGetSecondaryLanguages>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("GetSecondaryLanguages", internal::kAtMostNotify);
        HiiStrings &self = From(This);
        if (PrimaryLanguage == nullptr || SecondaryLanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
        if (*SecondaryLanguagesSize != 0 && SecondaryLanguages == nullptr) return EFI_INVALID_PARAMETER;
        if (!self.database_.Contains(PackageList)) return EFI_NOT_FOUND;
        std::string primary;
        if (!BoundedAscii(PrimaryLanguage, &primary)) return EFI_INVALID_PARAMETER;
        bool known = false;
        // Matches without regard to case, as the lookups do, so a caller may spell the primary
        // language differently from the package.
        for (const auto &l : self.Languages(PackageList)) known = known || SameLanguage(l, primary);
        if (!known) return EFI_INVALID_LANGUAGE;
        // The empty answer still follows the size protocol: a call with size 0 gets
        // EFI_BUFFER_TOO_SMALL and a needed size of 1, and a second call with one byte receives
        // the NUL.
        return CopyAsciiOut(std::string(), SecondaryLanguages, SecondaryLanguagesSize);
      },
      This, PackageList, PrimaryLanguage, SecondaryLanguages, SecondaryLanguagesSize);
}

}  // namespace vesk::host
