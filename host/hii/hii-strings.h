// The platform's EFI_HII_STRING_PROTOCOL over the string packages of the HII database.
//
// Strings live in the package lists themselves: every change rewrites the string
// package concerned, so an export shows it. Identifiers are shared by all the languages
// of a list: NewString takes the next identifier after the highest one any language
// uses, stores the text in the language given, and reserves the identifier (as a skip)
// in every other language. A language without a string package yet gets a new one.
//
// GetString on an identifier that some language of the list defines but the one asked
// does not answers EFI_INVALID_LANGUAGE; an identifier no language defines is
// EFI_NOT_FOUND. Language tags match without regard to letter case.
//
// A list's string packages are kept decoded for the lookups that follow, so a lookup costs
// the same however often the browser asks: they are decoded again only after a change the
// string protocol did not make itself (the list's change counter moved); its own rewrites
// keep the decoded form they were encoded from. What is kept for a list that is gone is
// dropped at the next decode.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/helpers/protocol-record.h"
#include "host/hii/hii-string-package.h"
#include "uefi/hii-string.h"

namespace vesk::host {

class HiiDatabase;

class HiiStrings {
 public:
  explicit HiiStrings(HiiDatabase &database);
  HiiStrings(const HiiStrings &) = delete;
  HiiStrings &operator=(const HiiStrings &) = delete;

  EFI_HII_STRING_PROTOCOL *Protocol() { return &binding_.protocol; }

  // ---- Host view ---------------------------------------------------------------------
  // The text of `id` in `language`; false when it has none there.
  bool Lookup(EFI_HII_HANDLE list, const std::string &language, EFI_STRING_ID id, std::u16string *text) const;
  std::vector<std::string> Languages(EFI_HII_HANDLE list) const;  // package order, duplicates once

 private:
  using Binding = ProtocolRecord<EFI_HII_STRING_PROTOCOL, HiiStrings>;
  // One string package of a list, decoded, with its index among the list's packages.
  struct Decoded {
    size_t index;
    StringPackage package;
  };
  struct DecodedList {
    uint64_t changes = 0;  // the list's change counter when it was decoded
    std::vector<Decoded> packages;
  };

  static HiiStrings &From(const EFI_HII_STRING_PROTOCOL *protocol);
  // The list's string packages as they are now, as kept for it (a writer that changes
  // them marks the list changed and then calls KeepDecoded); null for an unknown list.
  std::vector<Decoded> *StringPackagesOf(EFI_HII_HANDLE list) const;
  // After a rewrite by this protocol (the change already marked): what is kept for the
  // list is current again, or is replaced by `replacement` when one is given.
  void KeepDecoded(EFI_HII_HANDLE list, std::vector<Decoded> *replacement = nullptr);

  static EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                     EFI_STRING_ID *StringId, const CHAR8 *Language, const CHAR16 *LanguageName,
                                     const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo);
  static EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                     EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                     UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
  static EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                     EFI_STRING_ID StringId, const CHAR8 *Language, const CHAR16 *String,
                                     const EFI_FONT_INFO *StringFontInfo);
  static EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                        CHAR8 *Languages, UINTN *LanguagesSize);
  static EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                 const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                                 UINTN *SecondaryLanguagesSize);

  Binding binding_;
  HiiDatabase &database_;
  mutable std::map<EFI_HII_HANDLE, DecodedList> decoded_;
};

}  // namespace vesk::host
