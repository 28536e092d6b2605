/*
 * Turns bytes into lowercase hex, two digits each with the high half first: 0x0a becomes "0a".
 */
#include "libp2p/core/bytes.hpp"

namespace libp2p {

std::string to_hex(BytesView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 0x0f];
  }
  return out;
}

}  // namespace libp2p
