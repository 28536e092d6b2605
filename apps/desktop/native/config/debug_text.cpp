/*
 * Quotes a text for messages, escaping the quote, the backslash and control characters, and
 * copying other bytes unchanged without checking that they are UTF-8.
 */
#include "apps/desktop/native/config/debug_text.hpp"

#include <cstdio>

namespace vorsel::desktop {
namespace {

void append_hex_escape(std::string& out, const char* prefix, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%x}", prefix, value);
  out += buf;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative and count as below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_hex_escape(out, "\\u{", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls.
      append_hex_escape(out, "\\u{", static_cast<unsigned char>(text[i + 1]));
      // Skips the second byte, whose value equals the code point: c2 85 is U+0085.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace vorsel::desktop
