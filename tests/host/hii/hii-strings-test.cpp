// The string protocol over real string packages, as drivers use it.
#include <gtest/gtest.h>

#include "hii-fixture.h"
#include "host/hii/hii-string-package.h"

namespace vesk::test {
namespace {

using vesk::host::DecodeStringPackage;
using vesk::host::EncodeStringPackage;
using vesk::host::FindString;

// Every test starts from its own platform with one registered list: a forms package, then string
// packages for en-US, x-UEFI and fr-FR, each holding identifiers 1 and 2. The first identifier a
// test can create is therefore 3.
class HiiStringsTest : public ::testing::Test {
 protected:
  // Has to stay the first member: `s` and `list` are initialised from it, and members are
  // initialised in the order of declaration.
  HiiPlatform hii;
  const EFI_HII_STRING_PROTOCOL *s = hii.strings;
  EFI_HII_HANDLE list = hii.Register(
      PackageList(kListGuid, {FormsPackage(1), SimpleStrings("en-US", {u"Title", u"Help"}),
                              SimpleStrings("x-UEFI", {u"", u""}), SimpleStrings("fr-FR", {u"Titre", u"Aide"})}));

  // The text of `id` in the exported string package of `language`, or "<none>".
  std::u16string Exported(const std::string &language, EFI_STRING_ID id) {
    // Checks go through the exported bytes rather than GetString, so they show what the packages
    // themselves hold and not what a lookup answers.
    Bytes exported = hii.Export(list);
    std::vector<std::vector<uint8_t>> packages;
    size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    // All four bytes of a package header must be there before its length and type are read.
    while (at + 4 <= exported.size()) {
      // The length is 24 bits, low byte first, and counts the header too: bytes 0x34 0x01 0x00
      // give 0x134, or 308. The fourth byte is the package type.
      size_t length = exported[at] | (exported[at + 1] << 8) | (exported[at + 2] << 16);
      // A length below the header size cannot be a package, and a length of zero would leave `at`
      // in place and loop forever.
      if (length < 4) break;
      if (exported[at + 3] == EFI_HII_PACKAGE_STRINGS) {
        vesk::host::StringPackage p;
        // The language is compared exactly here, so callers must spell the tag as the package
        // does, unlike in GetString.
        if (DecodeStringPackage(exported.data() + at, length, &p) && p.language == language) {
          const std::u16string *text = FindString(p, id);
          return text != nullptr ? *text : u"<none>";
        }
      }
      // Packages of other types or languages are stepped over by their own length.
      at += length;
    }
    return u"<none>";
  }
};

TEST_F(HiiStringsTest, GetStringSizesInBytesWithTheTerminator) {
  CHAR16 buffer[16];
  // The size counts bytes, not characters: five characters and the NUL make 6 CHAR16, so 12 bytes.
  // Starting from zero with a real buffer shows that the needed size is written back.
  UINTN size = 0;
  EXPECT_EQ(s->GetString(s, "en-US", list, 1, buffer, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);  // "Title" and its NUL
  // One byte short of the 12 needed, which must still fail rather than cut off the terminator.
  size = 11;
  EXPECT_EQ(s->GetString(s, "en-US", list, 1, buffer, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // With 32 bytes offered, success must bring the size down to the 12 bytes used.
  size = sizeof buffer;
  ASSERT_EQ(s->GetString(s, "en-US", list, 1, buffer, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::u16string(buffer), u"Title");
  std::u16string text;
  EXPECT_EQ(hii.Get(list, "fr-fr", 2, &text), EFI_SUCCESS);  // tags match without regard to case
  EXPECT_EQ(text, u"Aide");
}

TEST_F(HiiStringsTest, GetStringErrors) {
  CHAR16 buffer[16];
  UINTN size = sizeof buffer;
  // The probe has a size of its own because a call that finds the buffer too small writes the
  // needed size back, which would change the value the other rows share.
  UINTN zero = 0;
  struct Case {
    const char *what;
    const char *language;
    // The rows pass either the fixture's list or 0x10, a made-up value that was never returned by
    // a registration.
    EFI_HII_HANDLE handle;
    EFI_STRING_ID id;
    CHAR16 *buffer;
    UINTN *size;
    // The two lookup errors differ: EFI_INVALID_LANGUAGE means the identifier exists but not in
    // this language, as with 1 in de-DE, while EFI_NOT_FOUND means that no language has it, as
    // with 9, or that the list is unknown. A null buffer is an error only when the size claims
    // room for one.
    EFI_STATUS expected;
  } cases[] = {
      {"language without a package", "de-DE", list, 1, buffer, &size, EFI_INVALID_LANGUAGE},
      {"identifier beyond every language", "en-US", list, 9, buffer, &size, EFI_NOT_FOUND},
      {"identifier zero", "en-US", list, 0, buffer, &size, EFI_NOT_FOUND},
      {"unknown list", "en-US", reinterpret_cast<EFI_HII_HANDLE>(0x10), 1, buffer, &size, EFI_NOT_FOUND},
      {"null language", nullptr, list, 1, buffer, &size, EFI_INVALID_PARAMETER},
      {"null size", "en-US", list, 1, buffer, nullptr, EFI_INVALID_PARAMETER},
      {"size without buffer", "en-US", list, 1, nullptr, &size, EFI_INVALID_PARAMETER},
      {"size probe without buffer", "en-US", list, 1, nullptr, &zero, EFI_BUFFER_TOO_SMALL},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(s->GetString(s, c.language, c.handle, c.id, c.buffer, c.size, nullptr), c.expected) << c.what;
  }
}

TEST_F(HiiStringsTest, NewStringReservesTheIdentifierInEveryLanguage) {
  // Taken before the call, so that the later comparison shows a new string counts as a change of
  // the list.
  uint64_t before = hii.services.Database().ChangeCount(list);
  EFI_STRING_ID id = 0;
  // The null language name is accepted here because en-US already has a package.
  ASSERT_EQ(s->NewString(s, list, &id, "en-US", nullptr, u"Added", nullptr), EFI_SUCCESS);
  // Identifiers 1 and 2 are in use in the list, so the next free one is 3.
  EXPECT_EQ(id, 3);
  EXPECT_GT(hii.services.Database().ChangeCount(list), before);

  std::u16string text;
  EXPECT_EQ(hii.Get(list, "en-US", id, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"Added");
  // Reserved in French, not yet set there.
  EXPECT_EQ(hii.Get(list, "fr-FR", id, &text), EFI_INVALID_LANGUAGE);
  // SetString can fill an identifier that is only reserved in this language. Identifier 3 without
  // a preceding NewString is refused, as the next test shows.
  ASSERT_EQ(s->SetString(s, list, id, "fr-FR", u"Ajouté", nullptr), EFI_SUCCESS);
  EXPECT_EQ(hii.Get(list, "fr-FR", id, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"Ajouté");

  // The next one comes after it in every language, and the texts live in the packages.
  EFI_STRING_ID next = 0;
  // Adding through French this time: numbering belongs to the whole list, not to one language, so
  // the answer is 4 whichever language is used.
  ASSERT_EQ(s->NewString(s, list, &next, "fr-FR", nullptr, u"Encore", nullptr), EFI_SUCCESS);
  EXPECT_EQ(next, 4);
  EXPECT_EQ(Exported("en-US", 3), u"Added");
  EXPECT_EQ(Exported("fr-FR", 3), u"Ajouté");
  EXPECT_EQ(Exported("fr-FR", 4), u"Encore");
  EXPECT_EQ(Exported("en-US", 1), u"Title");
  EXPECT_EQ(Exported("x-UEFI", 4), u"<none>");
}

TEST_F(HiiStringsTest, SetStringReplacesOnlyThatLanguage) {
  // The new text is longer than the old "Help", so the package has to grow while string 1 and the
  // French package keep their contents.
  ASSERT_EQ(s->SetString(s, list, 2, "en-US", u"More help", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Exported("en-US", 2), u"More help");
  EXPECT_EQ(Exported("en-US", 1), u"Title");
  EXPECT_EQ(Exported("fr-FR", 2), u"Aide");
  // SetString never creates identifiers: 3 is free in every language of this list, so there is
  // nothing to replace.
  EXPECT_EQ(s->SetString(s, list, 3, "en-US", u"x", nullptr), EFI_NOT_FOUND);  // never created
  EXPECT_EQ(s->SetString(s, list, 0, "en-US", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(s->SetString(s, list, 1, nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s->SetString(s, list, 1, "en-US", nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s->SetString(s, reinterpret_cast<EFI_HII_HANDLE>(0x10), 1, "en-US", u"x", nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiStringsTest, NewStringInANewLanguageAddsAPackage) {
  EFI_STRING_ID id = 0;
  // No de-DE package exists yet, so this call also has to create one, and "Deutsch" is given as
  // the printable name of the language.
  ASSERT_EQ(s->NewString(s, list, &id, "de-DE", u"Deutsch", u"Hallo", nullptr), EFI_SUCCESS);
  std::u16string text;
  EXPECT_EQ(hii.Get(list, "de-DE", id, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"Hallo");
  // The new identifier is reserved in the older languages as well, hence a language error and not
  // EFI_NOT_FOUND.
  EXPECT_EQ(hii.Get(list, "en-US", id, &text), EFI_INVALID_LANGUAGE);
  CHAR8 languages[64];
  UINTN size = sizeof languages;
  ASSERT_EQ(s->GetLanguages(s, list, languages, &size), EFI_SUCCESS);
  // Languages come in package order, with the added package last. The text takes 25 bytes with its
  // NUL, well within the 64 offered.
  EXPECT_STREQ(languages, "en-US;x-UEFI;fr-FR;de-DE");
  EXPECT_EQ(s->NewString(s, list, nullptr, "en-US", nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s->NewString(s, list, &id, nullptr, nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s->NewString(s, reinterpret_cast<EFI_HII_HANDLE>(0x10), &id, "en-US", nullptr, u"x", nullptr),
            EFI_NOT_FOUND);
}

// Lookups read a decoded copy of the list that is kept between changes: each kind of
// change must be seen by the very next lookup.
TEST_F(HiiStringsTest, EveryChangeOfTheListIsSeenByTheNextLookup) {
  std::u16string text;
  // Turns a failed lookup into a marker text, so that a comparison fails visibly instead of
  // matching what an earlier call left in `text`.
  auto read = [&](const char *language, EFI_STRING_ID id) {
    return hii.Get(list, language, id, &text) == EFI_SUCCESS ? text : u"<not read>";
  };
  // This first lookup matters: it makes the decoded copy exist, so that the changes below have
  // something outdated to replace.
  ASSERT_EQ(read("en-US", 2), u"Help");

  ASSERT_EQ(s->SetString(s, list, 2, "en-US", u"More help", nullptr), EFI_SUCCESS);
  EXPECT_EQ(read("en-US", 2), u"More help");
  EFI_STRING_ID id = 0;
  ASSERT_EQ(s->NewString(s, list, &id, "fr-FR", nullptr, u"Nouveau", nullptr), EFI_SUCCESS);
  EXPECT_EQ(read("fr-FR", id), u"Nouveau");
  EXPECT_EQ(hii.Get(list, "en-US", id, &text), EFI_INVALID_LANGUAGE);  // reserved there

  // The database replacing the string packages.
  const Bytes update = PackageList(kListGuid, {SimpleStrings("en-US", {u"New title"})});
  // The update carries a single en-US package with one string, and it replaces all the string
  // packages of the list, not only the one of the same language.
  ASSERT_EQ(
      hii.db->UpdatePackageList(hii.db, list, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(update.data())),
      EFI_SUCCESS);
  EXPECT_EQ(read("en-US", 1), u"New title");
  // Identifier 1 still exists in en-US, so the lost French package gives a language error.
  // Identifier 2 is gone from every language and gives EFI_NOT_FOUND.
  EXPECT_EQ(hii.Get(list, "fr-FR", 1, &text), EFI_INVALID_LANGUAGE);
  EXPECT_EQ(hii.Get(list, "en-US", 2, &text), EFI_NOT_FOUND);

  // A list that is gone, and a new one registered after it.
  ASSERT_EQ(hii.db->RemovePackageList(hii.db, list), EFI_SUCCESS);
  EXPECT_EQ(hii.Get(list, "en-US", 1, &text), EFI_NOT_FOUND);
  const EFI_HII_HANDLE next = hii.Register(PackageList(kListGuid, {SimpleStrings("en-US", {u"Other"})}));
  // The new list has the same GUID but must get another handle, or a stale handle would silently
  // reach the wrong strings.
  ASSERT_NE(next, list);
  ASSERT_EQ(hii.Get(next, "en-US", 1, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"Other");
}

TEST_F(HiiStringsTest, GetLanguagesSizeRules) {
  CHAR8 one[1];
  UINTN size = 0;
  EXPECT_EQ(s->GetLanguages(s, list, one, &size), EFI_BUFFER_TOO_SMALL);
  // `sizeof` of the literal counts its NUL: 5 + 1 + 6 + 1 + 5 characters and the terminator make
  // 19 bytes.
  EXPECT_EQ(size, sizeof("en-US;x-UEFI;fr-FR"));
  // A buffer of exactly the reported size has to be enough for the second call.
  std::vector<CHAR8> buffer(size);
  ASSERT_EQ(s->GetLanguages(s, list, buffer.data(), &size), EFI_SUCCESS);
  EXPECT_STREQ(buffer.data(), "en-US;x-UEFI;fr-FR");
  // A null buffer together with a nonzero size is a contradiction and is refused as a parameter
  // error.
  size = 4;
  EXPECT_EQ(s->GetLanguages(s, list, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s->GetLanguages(s, list, one, nullptr), EFI_INVALID_PARAMETER);
  size = 0;
  EXPECT_EQ(s->GetLanguages(s, reinterpret_cast<EFI_HII_HANDLE>(0x10), one, &size), EFI_NOT_FOUND);
  // One byte is enough here: en-US has no secondary languages, so the answer is an empty string,
  // just the NUL.
  size = sizeof one;
  EXPECT_EQ(s->GetSecondaryLanguages(s, list, "en-US", one, &size), EFI_SUCCESS);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(s->GetSecondaryLanguages(s, list, "de-DE", one, &size), EFI_INVALID_LANGUAGE);
}

// A package using every block kind a reader meets: several strings in one block, a
// skip, a duplicate, an extended block and a font string.
Bytes MixedBlocks() {
  // This block starts with a 16-bit count, followed by that many NUL-terminated texts, which take
  // identifiers 1 and 2.
  Bytes b{EFI_HII_SIBT_STRINGS_UCS2};
  Append16(b, 2);
  for (char16_t c : std::u16string(u"One")) Append16(b, c);
  Append16(b, 0);
  for (char16_t c : std::u16string(u"Two")) Append16(b, c);
  Append16(b, 0);
  b.insert(b.end(), {EFI_HII_SIBT_SKIP1, 2});                                   // 3 and 4 skipped
  b.insert(b.end(), {EFI_HII_SIBT_DUPLICATE, 1, 0});                            // 5 = "One"
  // The 16-bit length, 6, covers the whole block: two type bytes, the length itself and two bytes
  // of content.
  b.insert(b.end(), {EFI_HII_SIBT_EXT2, EFI_HII_SIBT_FONT, 6, 0, 0xAA, 0xBB});  // no identifier
  b.insert(b.end(), {EFI_HII_SIBT_STRING_UCS2_FONT, 1});                        // 6, in font 1
  for (char16_t c : std::u16string(u"Six")) Append16(b, c);
  Append16(b, 0);
  b.push_back(EFI_HII_SIBT_END);
  return b;
}

TEST_F(HiiStringsTest, ReadsEveryBlockKindAndRewritesWithoutDisturbingNeighbours) {
  EFI_HII_HANDLE mixed = hii.Register(PackageList(kOtherGuid, {StringPackage("en-US", MixedBlocks())}));
  std::u16string text;
  // Skipped identifiers still count, which is why the duplicate is 5 and not 3. The font block
  // takes none, so "Six" follows directly as 6.
  const std::pair<EFI_STRING_ID, const char16_t *> expected[] = {{1, u"One"}, {2, u"Two"}, {5, u"One"}, {6, u"Six"}};
  for (const auto &[id, want] : expected) {
    ASSERT_EQ(hii.Get(mixed, "en-US", id, &text), EFI_SUCCESS) << id;
    EXPECT_EQ(text, want) << id;
  }
  EXPECT_EQ(hii.Get(mixed, "en-US", 3, &text), EFI_NOT_FOUND);  // skipped in the only language
  EXPECT_EQ(hii.Get(mixed, "en-US", 7, &text), EFI_NOT_FOUND);

  // Identifier 1 shares its block with 2 and is also the target of the duplicate 5. After the
  // change 5 must still read "One", so the old text has to be kept for it.
  ASSERT_EQ(s->SetString(s, mixed, 1, "en-US", u"Uno", nullptr), EFI_SUCCESS);
  // Identifier 4 is the second half of a skip of two: it gets a text while 3 must stay unset.
  ASSERT_EQ(s->SetString(s, mixed, 4, "en-US", u"Four", nullptr), EFI_SUCCESS);
  const std::pair<EFI_STRING_ID, const char16_t *> after[] = {
      {1, u"Uno"}, {2, u"Two"}, {4, u"Four"}, {5, u"One"}, {6, u"Six"}};
  for (const auto &[id, want] : after) {
    ASSERT_EQ(hii.Get(mixed, "en-US", id, &text), EFI_SUCCESS) << id;
    EXPECT_EQ(text, want) << id;
  }
  EXPECT_EQ(hii.Get(mixed, "en-US", 3, &text), EFI_NOT_FOUND);
  // The font definition survives the rewrite.
  Bytes exported = hii.Export(mixed);
  const Bytes font{EFI_HII_SIBT_EXT2, EFI_HII_SIBT_FONT, 6, 0, 0xAA, 0xBB};
  EXPECT_NE(std::search(exported.begin(), exported.end(), font.begin(), font.end()), exported.end());
}

// Single-byte (SCSU) strings as a driver may ship them, and a string set into the middle
// of a long skip: the skip is split around it and every other identifier stays put.
TEST_F(HiiStringsTest, ScsuStringsAndAStringSetInsideALongSkip) {
  Bytes b{EFI_HII_SIBT_STRING_SCSU, 'H', 'i', 0x01, '!', 0};             // 1; a control byte
  b.insert(b.end(), {EFI_HII_SIBT_STRING_SCSU_FONT, 2, 'Y', 'o', 0});    // 2, in font 2
  b.insert(b.end(), {EFI_HII_SIBT_STRINGS_SCSU, 2, 0, 'a', 0, 'b', 0});  // 3 and 4
  // This kind of skip has a 16-bit count; 300 identifiers from 5 on end at 304.
  b.push_back(EFI_HII_SIBT_SKIP2);                                       // 5 to 304
  Append16(b, 300);
  b.push_back(EFI_HII_SIBT_STRING_UCS2);  // 305
  for (char16_t c : std::u16string(u"End")) Append16(b, c);
  Append16(b, 0);
  b.push_back(EFI_HII_SIBT_END);
  EFI_HII_HANDLE list = hii.Register(PackageList(kOtherGuid, {StringPackage("en-US", b)}));
  // The control byte 0x01 in the first string is not interpreted but comes out as the replacement
  // character U+FFFD, and the text after it is still read.
  const std::pair<EFI_STRING_ID, std::u16string> expected[] = {
      {1, u"Hi\uFFFD!"}, {2, u"Yo"}, {3, u"a"}, {4, u"b"}, {305, u"End"}};
  std::u16string text;
  for (const auto &[id, want] : expected) {
    ASSERT_EQ(hii.Get(list, "en-US", id, &text), EFI_SUCCESS) << id;
    EXPECT_EQ(text, want) << id;
  }
  EXPECT_EQ(hii.Get(list, "en-US", 5, &text), EFI_NOT_FOUND);

  // Setting 155 divides the 300 skipped identifiers into 150 before it (5 to 154) and 149 after it
  // (156 to 304). A mistake of one in either part would move "End" away from 305.
  ASSERT_EQ(s->SetString(s, list, 155, "en-US", u"Mid", nullptr), EFI_SUCCESS);
  ASSERT_EQ(hii.Get(list, "en-US", 155, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"Mid");
  // Both ends of each remaining part are tried, where a wrong count would show first.
  for (EFI_STRING_ID id : {5, 154, 156, 304}) EXPECT_EQ(hii.Get(list, "en-US", id, &text), EFI_NOT_FOUND) << id;
  for (const auto &[id, want] : expected) {
    ASSERT_EQ(hii.Get(list, "en-US", id, &text), EFI_SUCCESS) << id;
    EXPECT_EQ(text, want) << id;
  }
}

TEST(StringPackageCodec, DamagedBlocksEndTheWalkWithoutLosingBytes) {
  struct Case {
    const char *what;
    Bytes blocks;
    // Wider than an identifier because the value after the last one, 0x10000, does not fit in 16
    // bits. For example, a skip of 0xFFFD leads to 0xFFFE: two more strings fit and end at
    // 0x10000, while a block of three is refused whole and leaves 0xFFFE.
    uint32_t nextId;
  } cases[] = {
      {"unterminated text", {EFI_HII_SIBT_STRING_UCS2, 'A', 0}, 1},
      {"extended block of length zero", {EFI_HII_SIBT_EXT1, 0x40, 0, EFI_HII_SIBT_END}, 1},
      {"unknown block type", {0x7E, 1, 2, 3}, 1},
      {"strings block claiming more strings than it has", {EFI_HII_SIBT_STRINGS_UCS2, 5, 0, 'A', 0, 0, 0}, 1},
      {"no end block", {EFI_HII_SIBT_SKIP1, 3}, 4},
      // Identifiers end at 0xFFFF: a block that would give one past it is not read.
      {"string past the last identifier",
       {EFI_HII_SIBT_SKIP2, 0xFF, 0xFF, EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0},
       0x10000},
      {"strings block running past the last identifier",
       {EFI_HII_SIBT_SKIP2, 0xFD, 0xFF, EFI_HII_SIBT_STRINGS_UCS2, 3, 0, 'A', 0, 0, 0, 'B', 0, 0, 0, 'C', 0, 0, 0,
        EFI_HII_SIBT_END},
       0xFFFE},
      {"strings block ending at the last identifier",
       {EFI_HII_SIBT_SKIP2, 0xFD, 0xFF, EFI_HII_SIBT_STRINGS_UCS2, 2, 0, 'A', 0, 0, 0, 'B', 0, 0, 0, EFI_HII_SIBT_END},
       0x10000},
  };
  for (const auto &c : cases) {
    Bytes package = StringPackage("en-US", c.blocks);
    vesk::host::StringPackage decoded;
    // Damage among the blocks does not make decoding fail; the walk stops there and keeps what
    // came before.
    ASSERT_TRUE(DecodeStringPackage(package.data(), package.size(), &decoded)) << c.what;
    EXPECT_EQ(vesk::host::NextStringId(decoded), c.nextId) << c.what;
    Bytes again = EncodeStringPackage(decoded);
    // Whatever could not be read is carried over unchanged.
    EXPECT_GE(again.size(), package.size() - 1) << c.what;
    vesk::host::StringPackage twice;
    // A second round must stop at the same identifier, so rewriting a damaged package neither
    // gains nor loses strings.
    ASSERT_TRUE(DecodeStringPackage(again.data(), again.size(), &twice)) << c.what;
    EXPECT_EQ(vesk::host::NextStringId(twice), c.nextId) << c.what;
  }
  Bytes tooShort = StringPackage("en", {});
  // Cuts the package inside the 32-byte language window (offsets 12 to 43), before the language
  // tag at offset 46.
  tooShort.resize(40);
  vesk::host::StringPackage decoded;
  EXPECT_FALSE(DecodeStringPackage(tooShort.data(), tooShort.size(), &decoded));
  // Blocks may not start inside the header: a rewrite would overwrite the language tag.
  Bytes overlapping = StringPackage("en-US", {EFI_HII_SIBT_END});
  // Offset 4 holds the header size and offset 8 the start of the blocks. With a 52-byte header, 46
  // fixed bytes and 6 for "en-US" and its NUL, the blocks would start at 50, inside the tag.
  overlapping[8] = static_cast<uint8_t>(overlapping[4] - 2);
  EXPECT_FALSE(DecodeStringPackage(overlapping.data(), overlapping.size(), &decoded));
}

}  // namespace
}  // namespace vesk::test
