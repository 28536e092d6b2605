/*
 * Turns bytes into text with a one-character prefix naming the encoding, and back. Base32 is done
 * here by shifting bits through a small accumulator; base58 is delegated. The decoder is strict,
 * so two different base32 texts cannot give the same bytes.
 */
#include "libp2p/core/multibase.hpp"

#include "libp2p/core/base58.hpp"

namespace libp2p::multibase {
namespace {
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

// Gives 0 to 25 for letters and 26 to 31 for digits; upper case and '=' give -1 and are refused.
int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string base32_encode(BytesView data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // Old bits may shift off the top of acc; at most 12 unread bits matter at a time.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(acc >> bits) & 0x1f]);
    }
  }
  // Fills the last group with zero bits: 0x66 gives 01100 and 110, padded to 11000, hence "my".
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 0x1f]);
  return out;
}

Result<Bytes> base32_decode(std::string_view text) {
  // Lengths 1, 3 and 6 (mod 8) cannot come from whole bytes.
  const size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return fail(Errc::invalid_input, "invalid base32 length");
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base32_value(c);
    if (v < 0) return fail(Errc::invalid_input, "invalid base32 character");
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    // At most 7 bits are left over, so adding 5 completes one byte at most.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero padding, or two texts would decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return fail(Errc::invalid_input, "invalid base32 padding bits");
  return out;
}

std::string encode(Base base, BytesView data) {
  // The enumerator's value is the prefix character itself.
  std::string out(1, static_cast<char>(base));
  out += base == Base::base32 ? base32_encode(data) : base58::encode(data);
  return out;
}

Result<Bytes> decode(std::string_view text) {
  if (text.empty()) return fail(Errc::invalid_input, "empty multibase text");
  switch (text.front()) {
    case 'b': return base32_decode(text.substr(1));
    case 'z': return base58::decode(text.substr(1));
    default: return fail(Errc::unsupported, "unsupported multibase prefix");
  }
}

}  // namespace libp2p::multibase
