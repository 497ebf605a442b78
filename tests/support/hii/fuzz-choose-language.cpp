// ChooseBestLanguage over arbitrary lists and candidates. Input: one flag byte (bit 0:
// ISO 639-2 codes), then the supported list and up to three candidates separated by 0
// bytes. Each text sits in a buffer of exactly its size, so a read past its NUL is
// caught. A chosen code must be a code of the list that begins with a candidate or a
// shortened candidate.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hii-support-fixture.h"
#include "support/hii-strings.h"
#include "support/memory.h"

using namespace vesk::test;

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<std::string> Codes(const std::string &list, bool iso) {
  std::vector<std::string> codes;
  if (iso) {
    for (size_t at = 0; at + 3 <= list.size(); at += 3) codes.push_back(list.substr(at, 3));
    return codes;
  }
  size_t at = 0;
  while (at <= list.size()) {
    size_t next = list.find(';', at);
    if (next == std::string::npos) next = list.size();
    if (next > at) codes.push_back(list.substr(at, next - at));
    at = next + 1;
  }
  return codes;
}

// Whether `code` begins with the candidate or one of its shortened forms.
bool Selects(const std::string &candidate, const std::string &code, bool iso) {
  std::string c = iso ? candidate.substr(0, 3) : candidate.substr(0, candidate.find(';'));
  while (!c.empty()) {
    if (code.compare(0, c.size(), c) == 0) return true;
    if (iso) return false;
    size_t dash = c.rfind('-');
    if (dash == std::string::npos || dash == 0) return false;
    c.resize(dash);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static HiiSupportPlatform *hii = new HiiSupportPlatform();
  if (size < 1) return 0;
  const bool iso = (data[0] & 1) != 0;
  std::vector<std::string> parts;
  std::string current;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  parts.push_back(current);
  if (parts.size() > 4) parts.resize(4);
  while (parts.size() < 4) parts.push_back(std::string());

  std::vector<std::unique_ptr<char[]>> texts;
  for (const std::string &part : parts) {
    texts.emplace_back(new char[part.size() + 1]);
    std::memcpy(texts.back().get(), part.c_str(), part.size() + 1);
  }
  const size_t baseline = hii->HostBlocks();
  CHAR8 *chosen =
      ChooseBestLanguage(texts[0].get(), iso ? TRUE : FALSE, texts[1].get(), texts[2].get(), texts[3].get(), nullptr);
  if (chosen != nullptr) {
    const std::string code(chosen);
    PoolFree(chosen);
    bool listed = false;
    for (const std::string &c : Codes(parts[0], iso)) listed = listed || c == code;
    Check(listed);
    Check(Selects(parts[1], code, iso) || Selects(parts[2], code, iso) || Selects(parts[3], code, iso));
  }
  Check(hii->HostBlocks() == baseline);
  return 0;
}
