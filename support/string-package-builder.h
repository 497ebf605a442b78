// String packages written as source and turned into bytes by the compiler.
//
//   using namespace hiistr;
//   constexpr auto Strings = PackageBlock(
//       StringPackage("en-US", 1, Ucs2(u"English"), Ucs2(u"Title"), Ucs2(u"")),
//       StringPackage("fr-FR", 1, Ucs2(u"Français"), Ucs2(u"Titre"), Skip2(1)));
//
// String identifiers count from 1 in block order: each Ucs2 block gives text to the next
// identifier, Skip1(N) or Skip2(N) leaves N identifiers without text in that language.
// The package header (language tag, language-name identifier, no SCSU windows) and the
// END block are written by StringPackage. Like the IFR builders, everything is evaluated at compile
// time and ends up as a plain byte array.
#pragma once

#include "support/ifr-builder.h"
#include "uefi/hii-package.h"

namespace hiistr {

// One string in UCS-2: the block type, then the text and its NUL, little-endian and at
// whatever address the block lands. The literal must hold one NUL-terminated text of
// characters a string package may carry (no surrogates).
template <UINTN L>
constexpr ConstBytes<1 + 2 * L> Ucs2(const CHAR16 (&Text)[L]) {
  ConstBytes<1 + 2 * L> Out{};
  Out.Put8(0, EFI_HII_SIBT_STRING_UCS2);
  for (UINTN I = 0; I < L; I++) {
    const CHAR16 C = Text[I];
    ConstBytesCheck((C == 0) == (I == L - 1), "string text must be one NUL-terminated text");
    ConstBytesCheck(C < 0xD800 || C > 0xDFFF, "string packages carry no surrogates");
    Out.PutLe(1 + 2 * I, C, 2);
  }
  return Out;
}

// Count identifiers without text, in a one-byte skip block (at most 255) or a two-byte
// one. Both forms are in use, so the choice is the caller's: it changes the package size.
constexpr ConstBytes<2> Skip1(UINT8 Count) {
  ConstBytesCheck(Count != 0, "a skip covers at least one identifier");
  ConstBytes<2> Out{};
  Out.Put8(0, EFI_HII_SIBT_SKIP1);
  Out.Put8(1, Count);
  return Out;
}

constexpr ConstBytes<3> Skip2(UINT16 Count) {
  ConstBytesCheck(Count != 0, "a skip covers at least one identifier");
  ConstBytes<3> Out{};
  Out.Put8(0, EFI_HII_SIBT_SKIP2);
  Out.Put16(1, Count);
  return Out;
}

// A complete string package for Language: header, the blocks in order, END.
template <UINTN L, UINTN... N>
constexpr auto StringPackage(const CHAR8 (&Language)[L], EFI_STRING_ID LanguageName, const ConstBytes<N> &...Blocks) {
  constexpr UINTN HeaderSize = EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE + L;
  constexpr UINTN BodySize = HeaderSize - 4 + (N + ... + 0) + 1;
  ConstBytes<BodySize> Body{};
  // Offsets inside Body are package offsets minus the 4-byte package header.
  Body.Put32(0, HeaderSize);  // HdrSize: the language tag and its NUL included
  Body.Put32(4, HeaderSize);  // StringInfoOffset: the blocks follow the header
  Body.Put16(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) - 4, LanguageName);
  for (UINTN I = 0; I < L; I++) {
    ConstBytesCheck((Language[I] == 0) == (I == L - 1), "language tag must be one NUL-terminated word");
    Body.Put8(EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE - 4 + I, (UINT8)Language[I]);
  }
  UINTN At = HeaderSize - 4;
  ((At = Body.PutBytes(At, Blocks)), ...);
  Body.Put8(At, EFI_HII_SIBT_END);
  return HiiPackage(EFI_HII_PACKAGE_STRINGS, Body);
}

}  // namespace hiistr
