/*
 * Computes BLAKE3 digests and their hex text; the one-shot digest runs through a fresh Hasher, so
 * it matches incremental hashing of the same bytes.
 */
#include "engine/src/lib/blake3.hpp"

namespace vorsel::blake3 {

Digest digest(std::span<const uint8_t> data) noexcept {
  Hasher h;
  h.update(data);
  return h.finalize();
}

Digest Hasher::finalize() const noexcept {
  Digest out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

std::string hex(const Digest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(d.size() * 2, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    // High nibble first: 0xa5 becomes "a5".
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 0x0f];
  }
  return out;
}

}  // namespace vorsel::blake3
