// String packages as the platform's HII services read and rewrite them.
//
// A package is decoded into one item per string identifier run: text for one identifier,
// or a skip over several. Multi-string and duplicate blocks become single texts, so an
// identifier can be set without touching its neighbours; blocks that carry no string
// (extended and font blocks) are kept verbatim in place. A block of a type nobody knows
// has no length to skip by, so the walk stops there and everything from it on is kept as
// an opaque tail: identifiers past it stay invisible, as they are to any reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/hii-package.h"

namespace vesk::host {

struct StringPackageItem {
  enum Kind { kText, kSkip, kRaw };
  Kind kind = kText;
  std::u16string text;   // kText
  bool hasFont = false;  // kText from a *_FONT block: re-encoded with its font
  uint8_t fontId = 0;
  uint32_t count = 0;        // kSkip: identifiers covered
  std::vector<uint8_t> raw;  // kRaw: the block's bytes
};

struct StringPackage {
  std::string language;
  std::vector<uint8_t> header;  // bytes before the first block, kept as they were
  std::vector<StringPackageItem> items;
  std::vector<uint8_t> tail;     // from an unknown or truncated block to the package end
  bool ended = false;            // an END block closed the items
  std::vector<uint8_t> trailer;  // bytes after the END block, kept as they were
};

// Decodes a whole string package (header included; `size` bytes are readable). False
// when the header is malformed; a damaged block area still decodes up to the damage.
bool DecodeStringPackage(const uint8_t *data, size_t size, StringPackage *out);

// A complete package; its 24-bit length is set. Empty when it would exceed the 24-bit
// package length.
std::vector<uint8_t> EncodeStringPackage(const StringPackage &package);

// A new package for `language` with no strings.
StringPackage NewStringPackage(const std::string &language);

// The first identifier after the package's last item (StringIdCurrent at END).
uint32_t NextStringId(const StringPackage &package);

// The text of `id`; null when `id` is skipped or beyond the items.
const std::u16string *FindString(const StringPackage &package, uint32_t id);

// Gives `id` the text, splitting a skip or extending the package as needed.
void SetPackageString(StringPackage &package, uint32_t id, const std::u16string &text);

// Extends the package with a skip so that `id` is covered (NextStringId > id).
void ReserveStringId(StringPackage &package, uint32_t id);

}  // namespace vesk::host
