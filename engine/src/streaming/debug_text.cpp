/*
 * Turns header bytes into printable ASCII, so that a control character cannot split or garble a
 * log line: a newline (0x0a) comes out as \xa.
 */
#include "engine/src/streaming/debug_text.hpp"

#include <cstdio>

namespace vorsel::streaming {

std::string quoted_header_value(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\\\"";
    } else if (c >= 0x20 && c <= 0x7e) {
      out += ch;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%x", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace vorsel::streaming
