/*
 * Turns bytes into Base64 text and back, packing three bytes or four characters into a 24-bit
 * group. Both directions rest on kAlphabet: encode indexes it directly, decode uses the reverse
 * table built from it at compile time. A decode error drops the bytes gathered so far.
 */
#include "engine/src/lib/base64.hpp"

#include <array>

namespace vorsel::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Filled with -1 first because 0 is a real value, that of 'A'. '=' stays at -1, so padding ahead
// of the final places fails as an invalid symbol.
constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

// The cast keeps bytes above 127 from printing as negative numbers where char is signed.
std::string invalid_byte(std::size_t offset, char c) {
  return "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string encode(libp2p::BytesView data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(data[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<libp2p::Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  libp2p::Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      // At most two places count as padding: in "A===" the '=' at offset 1 is still looked up and
      // rejected.
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (k >= 4 - pad) continue;  // the padding itself
      const int d = kTable[static_cast<unsigned char>(c)];
      if (d < 0) return fail(invalid_byte(i + k, c));
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
    }
    const std::size_t keep = 3 - pad;
    // Bits below the kept bytes must be zero, else two texts would decode alike.
    const std::uint32_t unused_mask = (1u << (8 * pad)) - 1;
    // "QR==" gives v = 0x411000 and mask 0xffff, so 0x1000 remains and 'R' at offset 1 is
    // reported; "QQ==" gives 0x410000 and passes.
    if (v & unused_mask) return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 3 - pad])) +
                                     ", offset " + std::to_string(i + 3 - pad) + ".");
    for (std::size_t k = 0; k < keep; ++k) out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * k)));
  }
  return out;
}

}  // namespace vorsel::base64
