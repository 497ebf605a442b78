// String package decoding and encoding.
#include "host/hii/hii-string-package.h"
#include "support/memory.h"

#include <cstring>

namespace vesk::host {

namespace {

// Turns the bytes of a string package into a list of items and back, and edits that list by string
// identifier. DecodeStringPackage checks the header, then lets Walker read block after block into
// items; EncodeStringPackage writes the items between the kept header and the kept tail or
// trailer. Identifiers are not stored: they follow from position, starting at 1, with a text
// taking one, a skip taking its count and a raw block taking none. NextStringId, FindString,
// SetPackageString and ReserveStringId recount them from the first item, so an edit must leave
// later items at their numbers.
constexpr size_t kFixedHeader = EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE;
constexpr uint32_t kMaxStringId = 0xFFFF;

void Put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Overwrites four bytes in place, low byte first; `out` must already hold at + 4 bytes.
void Put32At(std::vector<uint8_t> &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads a NUL-terminated UCS-2 string at `at`; false when no terminator lies within `end`.
bool ReadUcs2(const uint8_t *d, size_t at, size_t end, std::u16string *text, size_t *next) {
  text->clear();
  // A lone last byte fails this test, so an odd-sized rest counts as unterminated.
  while (at + 2 <= end) {
    char16_t c = static_cast<char16_t>(LoadLe16(d + at));
    at += 2;
    if (c == 0) {
      *next = at;
      return true;
    }
    text->push_back(c);
  }
  return false;
}

// SCSU text in its initial state: ASCII and controls are literal and bytes 0x80-0xFF sit
// in the default window at U+0080. Window-switching tags are not followed; the character
// they introduce shows as U+FFFD.
bool ReadScsu(const uint8_t *d, size_t at, size_t end, std::u16string *text, size_t *next) {
  text->clear();
  while (at < end) {
    uint8_t b = d[at++];
    if (b == 0) {
      *next = at;
      return true;
    }
    bool literal = b >= 0x20 || b == 0x09 || b == 0x0A || b == 0x0D;
    text->push_back(literal ? static_cast<char16_t>(b) : u'\uFFFD');
  }
  return false;
}

struct Walker {
  const uint8_t *d;
  size_t size;
  StringPackage *out;
  uint32_t nextId = 1;

  void Text(std::u16string text, bool hasFont, uint8_t font) {
    StringPackageItem item;
    item.kind = StringPackageItem::kText;
    item.text = std::move(text);
    item.hasFont = hasFont;
    item.fontId = font;
    out->items.push_back(std::move(item));
    ++nextId;
  }
  void Skip(uint32_t count) {
    if (count == 0) return;
    StringPackageItem item;
    item.kind = StringPackageItem::kSkip;
    item.count = count;
    out->items.push_back(std::move(item));
    nextId += count;
  }
  // Whether `count` more strings still get identifiers (the last one is 0xFFFF): a block
  // whose strings would run past it is left whole to the tail, as one cut short is, so
  // that what is encoded again decodes to the same identifiers.
  bool Room(uint32_t count) const { return count == 0 || nextId + count - 1 <= kMaxStringId; }
  void Raw(size_t at, size_t length) {
    StringPackageItem item;
    item.kind = StringPackageItem::kRaw;
    item.raw.assign(d + at, d + at + length);
    out->items.push_back(std::move(item));
  }

  // Returns false to stop the walk at `at` (the rest becomes the tail).
  bool Block(size_t &at) {
    const uint8_t type = d[at];
    const size_t end = size;
    std::u16string text;
    size_t next = 0;
    if (nextId > kMaxStringId + 1) return false;
    switch (type) {
      case EFI_HII_SIBT_END:
        out->ended = true;
        ++at;
        return false;
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_UCS2_FONT: {
        bool font = type == EFI_HII_SIBT_STRING_UCS2_FONT;
        size_t textAt = at + (font ? 2 : 1);
        if (!Room(1) || textAt > end || !ReadUcs2(d, textAt, end, &text, &next)) return false;
        Text(std::move(text), font, font ? d[at + 1] : 0);
        at = next;
        return true;
      }
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT: {
        bool font = type == EFI_HII_SIBT_STRINGS_UCS2_FONT || type == EFI_HII_SIBT_STRINGS_SCSU_FONT;
        bool ucs2 = type == EFI_HII_SIBT_STRINGS_UCS2 || type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        size_t countAt = at + (font ? 2 : 1);
        if (countAt + 2 > end) return false;
        uint16_t count = LoadLe16(d + countAt);
        if (!Room(count)) return false;
        size_t p = countAt + 2;
        // Decode into a scratch list first: a block cut short is left whole to the tail.
        std::vector<std::u16string> texts;
        for (uint16_t i = 0; i < count; ++i) {
          bool ok = ucs2 ? ReadUcs2(d, p, end, &text, &next) : ReadScsu(d, p, end, &text, &next);
          if (!ok) return false;
          texts.push_back(text);
          p = next;
        }
        for (auto &t : texts) Text(std::move(t), font, font ? d[at + 1] : 0);
        at = p;
        return true;
      }
      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_SCSU_FONT: {
        bool font = type == EFI_HII_SIBT_STRING_SCSU_FONT;
        size_t textAt = at + (font ? 2 : 1);
        if (!Room(1) || textAt > end || !ReadScsu(d, textAt, end, &text, &next)) return false;
        Text(std::move(text), font, font ? d[at + 1] : 0);
        at = next;
        return true;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (!Room(1) || at + 3 > end) return false;
        const std::u16string *earlier = FindString(*out, LoadLe16(d + at + 1));
        Text(earlier != nullptr ? *earlier : std::u16string(), false, 0);
        at += 3;
        return true;
      }
      case EFI_HII_SIBT_SKIP1:
        if (at + 2 > end) return false;
        Skip(d[at + 1]);
        at += 2;
        return true;
      case EFI_HII_SIBT_SKIP2:
        if (at + 3 > end) return false;
        Skip(LoadLe16(d + at + 1));
        at += 3;
        return true;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        size_t headerSize = type == EFI_HII_SIBT_EXT1 ? 3 : type == EFI_HII_SIBT_EXT2 ? 4 : 6;
        if (at + headerSize > end) return false;
        size_t length = type == EFI_HII_SIBT_EXT1   ? d[at + 2]
                        : type == EFI_HII_SIBT_EXT2 ? LoadLe16(d + at + 2)
                                                    : LoadLe32(d + at + 2);
        // The length counts the block's own header; a shorter one cannot be stepped over.
        if (length < headerSize || length > end - at) return false;
        Raw(at, length);
        at += length;
        return true;
      }
      default:
        return false;
    }
  }
};

void PutItem(std::vector<uint8_t> &out, const StringPackageItem &item) {
  switch (item.kind) {
    case StringPackageItem::kText:
      out.push_back(item.hasFont ? EFI_HII_SIBT_STRING_UCS2_FONT : EFI_HII_SIBT_STRING_UCS2);
      if (item.hasFont) out.push_back(item.fontId);
      {
        // The whole text at once: a package is rewritten at every string change.
        const size_t at = out.size();
        out.resize(at + 2 * (item.text.size() + 1));
        uint8_t *to = out.data() + at;
        for (char16_t c : item.text) {
          *to++ = static_cast<uint8_t>(c);
          *to++ = static_cast<uint8_t>(c >> 8);
        }
        to[0] = to[1] = 0;
        break;
      }
    case StringPackageItem::kSkip: {
      uint32_t left = item.count;
      while (left > 0) {
        if (left <= 0xFF) {
          out.push_back(EFI_HII_SIBT_SKIP1);
          out.push_back(static_cast<uint8_t>(left));
          left = 0;
        } else {
          uint16_t n = left > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(left);
          out.push_back(EFI_HII_SIBT_SKIP2);
          Put16(out, n);
          left -= n;
        }
      }
      break;
    }
    case StringPackageItem::kRaw:
      out.insert(out.end(), item.raw.begin(), item.raw.end());
      break;
  }
}

}  // namespace

bool DecodeStringPackage(const uint8_t *data, size_t size, StringPackage *out) {
  *out = StringPackage();
  // Whenever this function returns false, `out` is the empty package set above.
  if (data == nullptr || size < kFixedHeader) return false;
  uint32_t hdrSize = LoadLe32(data + 4);
  uint32_t infoOffset = LoadLe32(data + 8);
  // Blocks that began inside the header would overlap the language tag.
  if (hdrSize < kFixedHeader || hdrSize > size || infoOffset < hdrSize || infoOffset > size) return false;
  // Without a NUL the tag ends at hdrSize.
  for (size_t i = kFixedHeader; i < hdrSize && data[i] != 0; ++i) out->language.push_back(static_cast<char>(data[i]));
  out->header.assign(data, data + infoOffset);

  Walker walker{data, size, out};
  size_t at = infoOffset;
  // Block moves `at` forward whenever it returns true, so the loop ends. If the blocks stop
  // exactly at `size` without an END, tail and trailer both stay empty and encoding adds the END.
  while (at < size && walker.Block(at)) {
  }
  if (out->ended) {
    out->trailer.assign(data + at, data + size);
  } else if (at < size) {
    out->tail.assign(data + at, data + size);
  }
  return true;
}

std::vector<uint8_t> EncodeStringPackage(const StringPackage &package) {
  std::vector<uint8_t> out = package.header;
  if (out.size() < kFixedHeader) out.resize(kFixedHeader, 0);
  size_t estimate = out.size() + package.tail.size() + package.trailer.size() + 1;
  for (const auto &item : package.items) estimate += 4 + 2 * item.text.size() + item.raw.size();
  out.reserve(estimate);
  for (const auto &item : package.items) PutItem(out, item);
  if (!package.tail.empty()) {
    out.insert(out.end(), package.tail.begin(), package.tail.end());
  } else {
    out.push_back(EFI_HII_SIBT_END);
    out.insert(out.end(), package.trailer.begin(), package.trailer.end());
  }
  if (out.size() > EFI_HII_PACKAGE_LENGTH_MAX) return {};
  EFI_HII_PACKAGE_HEADER header = HiiPackageHeader(EFI_HII_PACKAGE_STRINGS, static_cast<uint32_t>(out.size()));
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

// For "en-US" the header takes kFixedHeader + 6 bytes, its NUL coming from the zero fill. The
// package length and type stay zero until EncodeStringPackage writes them.
StringPackage NewStringPackage(const std::string &language) {
  StringPackage package;
  package.language = language;
  size_t hdrSize = kFixedHeader + language.size() + 1;
  package.header.assign(hdrSize, 0);
  Put32At(package.header, 4, static_cast<uint32_t>(hdrSize));
  Put32At(package.header, 8, static_cast<uint32_t>(hdrSize));
  std::memcpy(package.header.data() + kFixedHeader, language.data(), language.size());
  package.ended = true;
  return package;
}

// A text, a skip of 3 and a text give 1 + 1 + 3 + 1 = 6.
uint32_t NextStringId(const StringPackage &package) {
  uint32_t id = 1;
  for (const auto &item : package.items) {
    if (item.kind == StringPackageItem::kText) id += 1;
    if (item.kind == StringPackageItem::kSkip) id += item.count;
  }
  return id;
}

// The pointer leads into package.items and goes stale when that vector changes.
const std::u16string *FindString(const StringPackage &package, uint32_t id) {
  uint32_t current = 1;
  for (const auto &item : package.items) {
    if (item.kind == StringPackageItem::kText) {
      if (current == id) return &item.text;
      current += 1;
    } else if (item.kind == StringPackageItem::kSkip) {
      // id >= current comes first because the unsigned difference would otherwise wrap.
      if (id >= current && id - current < item.count) return nullptr;
      current += item.count;
    }
    if (current > id) return nullptr;
  }
  return nullptr;
}

void SetPackageString(StringPackage &package, uint32_t id, const std::u16string &text) {
  StringPackageItem textItem;
  textItem.kind = StringPackageItem::kText;
  textItem.text = text;
  uint32_t current = 1;
  for (size_t i = 0; i < package.items.size(); ++i) {
    StringPackageItem &item = package.items[i];
    if (item.kind == StringPackageItem::kText) {
      if (current == id) {
        item.text = text;  // a font chosen for the string stays with it
        return;
      }
      current += 1;
    } else if (item.kind == StringPackageItem::kSkip) {
      if (id >= current && id - current < item.count) {
        uint32_t before = id - current;
        // For a skip of 5 over identifiers 3 to 7 and id 5, before and after are both 2: skip 2,
        // text, skip 2 cover the same five numbers, so later strings keep theirs.
        uint32_t after = item.count - before - 1;
        std::vector<StringPackageItem> replacement;
        if (before > 0) {
          StringPackageItem skip;
          skip.kind = StringPackageItem::kSkip;
          skip.count = before;
          replacement.push_back(skip);
        }
        replacement.push_back(textItem);
        if (after > 0) {
          StringPackageItem skip;
          skip.kind = StringPackageItem::kSkip;
          skip.count = after;
          replacement.push_back(skip);
        }
        package.items.erase(package.items.begin() + static_cast<std::ptrdiff_t>(i));
        package.items.insert(package.items.begin() + static_cast<std::ptrdiff_t>(i), replacement.begin(),
                             replacement.end());
        return;
      }
      current += item.count;
    }
  }
  // With current 6 and id 9, a skip of 3 covers 6 to 8 and the text lands on 9. With id equal to
  // current no skip is needed.
  if (id > current) {
    StringPackageItem skip;
    skip.kind = StringPackageItem::kSkip;
    skip.count = id - current;
    package.items.push_back(skip);
  }
  package.items.push_back(textItem);
}

void ReserveStringId(StringPackage &package, uint32_t id) {
  uint32_t next = NextStringId(package);
  if (id < next) return;
  StringPackageItem skip;
  skip.kind = StringPackageItem::kSkip;
  // With next 4 and id 6 the skip is 3 long and covers 4, 5 and 6.
  skip.count = id - next + 1;
  package.items.push_back(skip);
}

}  // namespace vesk::host
