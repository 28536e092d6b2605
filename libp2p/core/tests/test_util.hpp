/*
 * Turns hex text into Bytes for tests that write their input as hex; a lone last digit is dropped,
 * so "abc" gives the single byte 0xab.
 */
#pragma once
#include <string_view>

#include "libp2p/core/bytes.hpp"

namespace libp2p::test {

inline Bytes from_hex(std::string_view hex) {
  // Does not validate: a character outside 0-9 and a-f is computed as if it were A-F.
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
  };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

}  // namespace libp2p::test
