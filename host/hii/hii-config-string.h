// Configuration strings: the ConfigHdr (GUID=, NAME=, PATH=) and the OFFSET=/WIDTH=/VALUE=
// body, and the conversions between a body and a byte block.
//
// What the platform reads: hex digits of either case; OFFSET and WIDTH as plain hex
// numbers of any length (leading zeros allowed); VALUE as the field's bytes read as one
// little-endian number, written most significant digit first, with as many digits as
// the writer chose (missing high digits are zero; extra high digits must be zero).
// What it writes: VALUE with two lower-case digits per byte. Positions ("progress")
// are offsets into the input, in characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/base.h"
#include "uefi/status.h"

namespace vesk::host {

struct ConfigHeader {
  size_t begin = 0;           // offset of "GUID="
  size_t end = 0;             // offset just past the PATH value
  std::vector<uint8_t> guid;  // 16 bytes, memory order
  std::u16string name;
  std::vector<uint8_t> path;  // device path bytes as written
};

// Parses a ConfigHdr at `at`. On failure returns false with *failure at the start of the
// pair that is malformed (the header's start, or the '&' before NAME or PATH).
bool ParseConfigHeader(std::u16string_view text, size_t at, ConfigHeader *header, size_t *failure);

// Offsets where each configuration of a Multi string starts: 0 when the text starts
// with "GUID=", and the '&' + 1 of every later "&GUID=".
std::vector<size_t> ConfigSectionStarts(std::u16string_view text);

struct ConfigConversion {
  EFI_STATUS status = EFI_SUCCESS;
  size_t progress = 0;      // where parsing stopped
  std::u16string text;      // BlockToConfig: the response
  size_t requiredSize = 0;  // ConfigToBlock: bytes the fields need
  size_t lastIndex = 0;     // ConfigToBlock: index of the last byte written (when any)
  bool wroteAny = false;
};

// A ConfigRequest (header optional) holding only OFFSET/WIDTH names becomes the
// ConfigResp: the request's text unchanged, each block name followed by &VALUE=.
// EFI_INVALID_PARAMETER for a malformed string or a name that is not a block name;
// EFI_DEVICE_ERROR for a field reaching past the block.
ConfigConversion BlockToConfigText(std::u16string_view request, const uint8_t *block, size_t blockSize);

// Writes each OFFSET/WIDTH/VALUE field of a ConfigResp (header optional) into `block`.
// Every field is checked against `blockSize` before anything is written: a field past
// the end (or a null block) gives EFI_BUFFER_TOO_SMALL and requiredSize. A malformed
// element gives EFI_INVALID_PARAMETER after the fields before it were written.
ConfigConversion ConfigToBlockText(std::u16string_view response, uint8_t *block, size_t blockSize);

// The configuration as firmware hands it to a driver: the hex digits of the values of
// GUID, NAME, PATH, OFFSET, WIDTH, VALUE and ALTCFG in lower case, everything else
// (other names and their values) as it stands. The length never changes.
std::u16string LowerCaseHexValues(std::u16string_view text);

// Lower-case hex of bytes in memory order, and of UCS-2 characters four digits each.
std::u16string HexOfBytes(const uint8_t *data, size_t size);
std::u16string HexOfName(std::u16string_view name);

}  // namespace vesk::host
