// Readable names for status codes, protocol GUIDs and task priority levels, for what the
// simulator prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "uefi/base.h"

namespace vesk::host {

// "Success", "Unsupported", ... the same words the firmware's own "%r" prints; an
// unknown value prints as its 16 hex digits.
std::string StatusName(EFI_STATUS status);

// "TPL_APPLICATION", "TPL_CALLBACK", "TPL_NOTIFY", "TPL_HIGH_LEVEL"; null for any other
// level.
const char *TplName(EFI_TPL tpl);

// The protocol's UEFI or project name when it is one the platform knows, otherwise the
// GUID in registry form (8-4-4-4-12, upper case).
std::string ProtocolName(const EFI_GUID &guid);
std::string GuidText(const EFI_GUID &guid);
// Reads registry-form text ("8-4-4-4-12" hex digits, either case); false on anything else.
bool ParseGuidText(const std::string &text, EFI_GUID *guid);
// The GUID of a name ProtocolName gives; false for any other text.
bool ProtocolByName(const std::string &name, EFI_GUID *guid);
// Every name ProtocolByName knows.
std::vector<std::string> ProtocolNames();

// For "did you mean": the word of `known` closest to `word` by edit distance, when it is
// close enough to be a misspelling (at most a third of the word, and at least two edits,
// apart); "" otherwise.
std::string ClosestName(const std::string &word, const std::vector<std::string> &known);
// "; did you mean 'X'?" for ClosestName's answer, or "".
std::string DidYouMean(const std::string &word, const std::vector<std::string> &known);

// Outside text as a message quotes it: in single quotes, at most `limit` bytes of it
// (never half a UTF-8 character), control bytes written as \xNN so that none ends or
// garbles the message; when cut, "..." and the whole length follow:
// 'abc...' (1048576 bytes).
std::string QuoteExcerpt(std::string_view text, size_t limit = 40);

}  // namespace vesk::host
