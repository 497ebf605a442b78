// Configuration string parsing and block conversion.
#include "host/hii/hii-config-string.h"

#include <cstring>

namespace vesk::host {

namespace {

// Returns -1 for anything but a hex digit. Callers that shift the result rely on HexRun having
// vetted the digits first.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The bounds test comes first because substr throws for a position past the end; a position
// exactly at the end is allowed and matches no non-empty key.
bool StartsWith(std::u16string_view text, size_t at, std::u16string_view key) {
  return at <= text.size() && text.substr(at, key.size()) == key;
}

// The run of hex digits at `at`; its length is 0 when there is none.
size_t HexRun(std::u16string_view text, size_t at) {
  size_t n = 0;
  while (at + n < text.size() && HexValue(text[at + n]) >= 0) ++n;
  return n;
}

// True at the end of the text or of an element.
bool AtBoundary(std::u16string_view text, size_t at) { return at == text.size() || text[at] == u'&'; }

// Expects digits already vetted by HexRun. An empty run gives 0 and returns false; an overflow
// still returns true and shows only in the flag, with *value then meaningless.
bool ParseNumber(std::u16string_view digits, uint64_t *value, bool *overflow) {
  *value = 0;
  *overflow = false;
  for (char16_t c : digits) {
    // Tests the top four bits before they are shifted out. Leading zeros therefore do no harm
    // however many there are, while a 1 followed by 16 zeros sets the flag at its last digit.
    if (*value >> 60 != 0) *overflow = true;
    *value = (*value << 4) | static_cast<uint64_t>(HexValue(c));
  }
  return !digits.empty();
}

// Keeps the written order, "0A1f" becoming 0A 1F. An odd last digit would be dropped, so callers
// check the count first.
std::vector<uint8_t> BytesOfHex(std::u16string_view digits) {
  std::vector<uint8_t> out(digits.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>((HexValue(digits[2 * i]) << 4) | HexValue(digits[2 * i + 1]));
  }
  return out;
}

// "KEY=<hex run>" at `at`; sets the digits' span. The run must end the element.
bool KeyedHex(std::u16string_view text, size_t at, std::u16string_view key, size_t *digitsAt, size_t *digits) {
  // An empty run passes if the element ends there, so callers that need digits must test for 0
  // themselves. "WIDTH=2G" fails: the run is one digit long and 'G' is no boundary.
  if (!StartsWith(text, at, key)) return false;
  *digitsAt = at + key.size();
  *digits = HexRun(text, *digitsAt);
  return AtBoundary(text, *digitsAt + *digits);
}

// One parsed OFFSET and WIDTH pair, with positions in the text it came from. offset and width mean
// nothing while overflow is set.
struct BlockName {
  size_t begin;      // the element's first character ('&' or 'O')
  size_t textBegin;  // "OFFSET=" onwards, as copied into a response
  size_t textEnd;    // just past the WIDTH digits
  uint64_t offset;
  uint64_t width;
  bool overflow;
};

// Parses "[&]OFFSET=<n>&WIDTH=<n>" at `at` (a leading '&' when `amp`).
bool ParseBlockName(std::u16string_view text, size_t at, bool amp, BlockName *out) {
  size_t p = at;
  if (amp) {
    if (p >= text.size() || text[p] != u'&') return false;
    ++p;
  }
  out->begin = at;
  out->textBegin = p;
  size_t digitsAt = 0, digits = 0;
  // On this and later failures *out is only partly filled and must not be used.
  if (!KeyedHex(text, p, u"OFFSET=", &digitsAt, &digits) || digits == 0) return false;
  bool overflowOffset = false, overflowWidth = false;
  ParseNumber(text.substr(digitsAt, digits), &out->offset, &overflowOffset);
  p = digitsAt + digits;
  if (!KeyedHex(text, p, u"&WIDTH=", &digitsAt, &digits) || digits == 0) return false;
  ParseNumber(text.substr(digitsAt, digits), &out->width, &overflowWidth);
  out->textEnd = digitsAt + digits;
  out->overflow = overflowOffset || overflowWidth;
  // A zero width is malformed. An overflowing number is let through so that each caller can pick
  // its own error, and the flag is tested first because an overflowed width may have wrapped to 0.
  return out->overflow || out->width != 0;
}

// Subtracting instead of adding offset and width keeps large values from wrapping. For a size of
// 8, offset 6 takes width 2 but not 3.
bool FitsIn(const BlockName &name, size_t size) {
  return !name.overflow && name.offset <= size && name.width <= size - name.offset;
}

// Where the body starts: after the header, or at 0 for a header-less string. False with
// *failure set when a header is present but malformed.
bool BodyStart(std::u16string_view text, size_t *at, size_t *failure) {
  // A result of 0 also tells callers that there was no header, so the first element carries no
  // '&'.
  if (!StartsWith(text, 0, u"GUID=")) {
    *at = 0;
    return true;
  }
  ConfigHeader header;
  // The parser moves *failure along even when it succeeds, so callers set their progress again
  // later.
  if (!ParseConfigHeader(text, 0, &header, failure)) return false;
  *at = header.end;
  return true;
}

}  // namespace

// Accepts the three pairs in the fixed order GUID, NAME, PATH. Before each one *failure is moved
// to where that pair starts, its '&' for the last two, so on a false return it names the first bad
// pair.
bool ParseConfigHeader(std::u16string_view text, size_t at, ConfigHeader *header, size_t *failure) {
  *header = ConfigHeader();
  header->begin = at;
  size_t digitsAt = 0, digits = 0;
  *failure = at;
  if (!KeyedHex(text, at, u"GUID=", &digitsAt, &digits) || digits != 32) return false;
  header->guid = BytesOfHex(text.substr(digitsAt, digits));
  size_t p = digitsAt + digits;
  *failure = p;
  // Zero digits are allowed and give an empty name.
  if (!KeyedHex(text, p, u"&NAME=", &digitsAt, &digits) || digits % 4 != 0) return false;
  // Four digits make one character, most significant first: 0041 is 'A'.
  for (size_t i = 0; i < digits; i += 4) {
    uint32_t c = 0;
    for (size_t k = 0; k < 4; ++k) c = (c << 4) | static_cast<uint32_t>(HexValue(text[digitsAt + i + k]));
    header->name.push_back(static_cast<char16_t>(c));
  }
  p = digitsAt + digits;
  *failure = p;
  // Just an even digit count is asked for here; whether the bytes form a device path is left to
  // the caller.
  if (!KeyedHex(text, p, u"&PATH=", &digitsAt, &digits) || digits % 2 != 0) return false;
  header->path = BytesOfHex(text.substr(digitsAt, digits));
  header->end = digitsAt + digits;
  return true;
}

// Gives the index of each 'G', so "GUID=1&GUID=2" gives 0 and 7. Text that does not open with a
// header yields no 0, which is how a caller can tell. The headers themselves are not checked.
std::vector<size_t> ConfigSectionStarts(std::u16string_view text) {
  std::vector<size_t> starts;
  if (StartsWith(text, 0, u"GUID=")) starts.push_back(0);
  for (size_t at = text.find(u"&GUID="); at != std::u16string_view::npos; at = text.find(u"&GUID=", at + 1)) {
    starts.push_back(at + 1);
  }
  return starts;
}

// Copies the header and each requested element, adding a VALUE read from block. Any failure clears
// the text, so no partial answer gets out, and leaves progress at the element that failed.
ConfigConversion BlockToConfigText(std::u16string_view request, const uint8_t *block, size_t blockSize) {
  ConfigConversion r;
  size_t at = 0;
  if (!BodyStart(request, &at, &r.progress)) {
    r.status = EFI_INVALID_PARAMETER;
    return r;
  }
  r.text.assign(request.substr(0, at));
  // Only the first element of a header-less string comes without a leading '&'.
  bool first = at == 0;
  while (at < request.size()) {
    BlockName name;
    if (!ParseBlockName(request, at, !first, &name)) {
      r.status = EFI_INVALID_PARAMETER;
      r.progress = at;
      r.text.clear();
      return r;
    }
    // The element is well formed but reaches outside the block, hence a different status from the
    // syntax error above. This check is also what keeps the reads below in bounds.
    if (!FitsIn(name, blockSize)) {
      r.status = EFI_DEVICE_ERROR;
      r.progress = at;
      r.text.clear();
      return r;
    }
    if (!first) r.text.push_back(u'&');
    // The digits are copied as written, so the request's letter case and leading zeros survive in
    // the answer.
    r.text.append(request.substr(name.textBegin, name.textEnd - name.textBegin));
    r.text.append(u"&VALUE=");
    static const char16_t kDigits[] = u"0123456789abcdef";
    // Most significant byte first: the field read as a little-endian number.
    for (uint64_t i = name.width; i > 0; --i) {
      // For width 2 and bytes 34 12 the loop reads 12 first and writes "1234".
      uint8_t b = block[name.offset + i - 1];
      r.text.push_back(kDigits[b >> 4]);
      r.text.push_back(kDigits[b & 0xF]);
    }
    at = name.textEnd;
    first = false;
  }
  r.progress = request.size();
  return r;
}

// Works in two passes: the first parses fields and finds the size they need, the second writes
// them. A block that is too small is thus left wholly unchanged, while a malformed element does
// not stop the good fields before it from being written.
ConfigConversion ConfigToBlockText(std::u16string_view response, uint8_t *block, size_t blockSize) {
  ConfigConversion r;
  size_t at = 0;
  if (!BodyStart(response, &at, &r.progress)) {
    r.status = EFI_INVALID_PARAMETER;
    return r;
  }
  struct Field {
    uint64_t offset;
    uint64_t width;
    size_t digitsAt;
    size_t digits;
  };
  std::vector<Field> fields;
  bool first = at == 0;
  size_t failure = std::u16string_view::npos;
  while (at < response.size()) {
    BlockName name;
    size_t digitsAt = 0, digits = 0;
    if (!ParseBlockName(response, at, !first, &name) ||
        !KeyedHex(response, name.textEnd, u"&VALUE=", &digitsAt, &digits) || digits == 0) {
      failure = at;
      break;
    }
    // A field no block can hold is malformed rather than merely too big.
    if (name.overflow || name.offset > SIZE_MAX - name.width) {
      failure = at;
      break;
    }
    // The value must fit the field: any digit beyond its width has to be zero.
    bool fits = true;
    for (size_t k = 0; k < digits; ++k) {
      size_t nibble = digits - 1 - k;  // 0 = least significant
      // With width 1, "0012" is accepted as 12 because its extra digits are zero, while "112" is
      // refused for its leading 1.
      if (nibble / 2 >= name.width && response[digitsAt + k] != u'0') fits = false;
    }
    if (!fits) {
      failure = at;
      break;
    }
    fields.push_back({name.offset, name.width, digitsAt, digits});
    // Fields may come in any order, so the needed size is the furthest end seen, not that of the
    // last field. The sum cannot wrap after the check above.
    if (name.offset + name.width > r.requiredSize) r.requiredSize = static_cast<size_t>(name.offset + name.width);
    at = digitsAt + digits;
    first = false;
  }
  // This outranks a syntax error found in the first pass. progress is then where parsing stopped:
  // the bad element, or the end of the text.
  if (block == nullptr || r.requiredSize > blockSize) {
    r.status = EFI_BUFFER_TOO_SMALL;
    r.progress = at;
    return r;
  }
  for (const Field &f : fields) {
    uint8_t *dst = block + f.offset;
    // A value may have fewer digits than its field; clearing first makes the remaining high bytes
    // zero and gives the OR below a clean start.
    std::memset(dst, 0, f.width);
    for (size_t k = 0; k < f.digits; ++k) {
      size_t nibble = f.digits - 1 - k;
      if (nibble / 2 >= f.width) continue;
      int v = HexValue(response[f.digitsAt + k]);
      // Two digits share each byte, and the least significant pair goes to the lowest address:
      // "1234" in a field of width 2 is stored as 34 12.
      dst[nibble / 2] = static_cast<uint8_t>(dst[nibble / 2] | (v << (4 * (nibble % 2))));
    }
    // Parsing refused zero widths, so the subtraction cannot wrap even at offset 0.
    size_t last = static_cast<size_t>(f.offset + f.width - 1);
    if (!r.wroteAny || last > r.lastIndex) r.lastIndex = last;
    r.wroteAny = true;
  }
  if (failure != std::u16string_view::npos) {
    r.status = EFI_INVALID_PARAMETER;
    r.progress = failure;
    return r;
  }
  r.progress = response.size();
  return r;
}

// Changes characters in place and never the length, which lets a position in the result stand for
// the same position in the input. Elements with other keys keep their case: "VALUE=0A" becomes
// "VALUE=0a" but "Fan=ABC" stays.
std::u16string LowerCaseHexValues(std::u16string_view text) {
  static constexpr std::u16string_view kHexKeys[] = {u"GUID=",  u"NAME=",  u"PATH=",  u"OFFSET=",
                                                     u"WIDTH=", u"VALUE=", u"ALTCFG="};
  std::u16string out(text);
  size_t element = 0;  // start of the current NAME=value element
  while (element < out.size()) {
    size_t end = out.find(u'&', element);
    if (end == std::u16string::npos) end = out.size();
    // The view is taken before the edits below, which do not resize out, so it stays valid.
    std::u16string_view pair = std::u16string_view(out).substr(element, end - element);
    for (std::u16string_view key : kHexKeys) {
      if (pair.substr(0, key.size()) != key) continue;
      for (size_t i = element + key.size(); i < end; ++i) {
        if (out[i] >= u'A' && out[i] <= u'F') out[i] = static_cast<char16_t>(out[i] + (u'a' - u'A'));
      }
      break;
    }
    // After the last element this steps past the end of the text, which ends the loop.
    element = end + 1;
  }
  return out;
}

// Writes bytes in memory order, high digit first: 0A 1F gives "0a1f", which BytesOfHex turns back
// into the same bytes.
std::u16string HexOfBytes(const uint8_t *data, size_t size) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

// Writes four digits per character, leading zeros included, as ParseConfigHeader expects of NAME:
// 'A' gives "0041".
std::u16string HexOfName(std::u16string_view name) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out;
  for (char16_t c : name) {
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(c >> shift) & 0xF]);
  }
  return out;
}

}  // namespace vesk::host
