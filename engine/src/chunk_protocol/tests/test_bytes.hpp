#pragma once
// Writing CBOR bodies in tests: hex with spaces, plus the keys by name.

#include <cctype>
#include <string>
#include <string_view>

#include "libp2p/core/bytes.hpp"

namespace vorsel::test {

// "A3 65 66" -> bytes; spaces ignored. Keys by name: {found} {data} {error} {chunk_id}.
inline libp2p::Bytes hex(std::string_view text) {
  std::string expanded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      const auto end = text.find('}', i);
      const auto name = text.substr(i + 1, end - i - 1);
      if (name == "found") expanded += "65666F756E64";
      else if (name == "data") expanded += "6464617461";
      else if (name == "error") expanded += "656572726F72";
      else if (name == "chunk_id") expanded += "686368756E6B5F6964";
      i = end;
    } else if (!std::isspace(static_cast<unsigned char>(text[i]))) {
      expanded += text[i];
    }
  }
  libp2p::Bytes out;
  for (std::size_t i = 0; i + 1 < expanded.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(expanded.substr(i, 2), nullptr, 16)));
  return out;
}

inline libp2p::Bytes concat(libp2p::Bytes a, const libp2p::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline libp2p::Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

}  // namespace vorsel::test
