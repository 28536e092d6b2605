/*
 * Reads environment variables and passes on only well-formed UTF-8, so a malformed value looks the
 * same as an unset one, while a variable set to nothing gives an empty string.
 */
#include "engine/src/dht/env_text.hpp"

#include <cstdlib>
#include <string_view>

namespace vorsel {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is refused.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Six more bits per continuation byte: C3 A9 starts as 3 and gives 3 * 64 + 41 = 233,
      // U+00E9.
      cp = (cp << 6) | (d & 0x3F);
    }
    // overlong forms, surrogates and values beyond Unicode
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

}  // namespace vorsel
