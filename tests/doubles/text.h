// UCS-2 text as the tests compare it.
#pragma once

#include <string>
#include <string_view>

namespace vesk::test {

// ASCII as it is; any other character as '?'.
inline std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}
// A terminated string; null gives "".
inline std::string Narrow(const char16_t *text) { return text == nullptr ? "" : Narrow(std::u16string_view(text)); }

}  // namespace vesk::test
