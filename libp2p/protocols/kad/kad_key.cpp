/*
 * Turns key bytes into SHA-256 points, XORs two of them into a distance and finds its highest set
 * bit, which numbers the bucket.
 */
#include "libp2p/protocols/kad/kad_key.hpp"

#include <openssl/evp.h>

#include <bit>

namespace libp2p::kad {

bool Distance::is_zero() const noexcept {
  for (uint8_t b : bytes_)
    if (b != 0) return false;
  return true;
}

std::optional<size_t> Distance::bucket_index() const noexcept {
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (bytes_[i] != 0) {
      // Byte 0 is the most significant. If the first non-zero byte is bytes_[1] = 0x01, leading is
      // 8 + 7 = 15 and the index 255 - 15 = 240.
      const size_t leading = i * 8 + static_cast<size_t>(std::countl_zero(bytes_[i]));
      return kKeyBits - 1 - leading;
    }
  }
  return std::nullopt;
}

KadKey KadKey::from_bytes(BytesView key) {
  KeyHash h{};
  unsigned int len = 0;
  // sha256 cannot fail on valid inputs; a failure here would be a broken OpenSSL.
  EVP_Digest(key.data(), key.size(), h.data(), &len, EVP_sha256(), nullptr);
  return KadKey(h);
}

Distance KadKey::distance(const KadKey& other) const noexcept {
  KeyHash d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = hash_[i] ^ other.hash_[i];
  return Distance(d);
}

}  // namespace libp2p::kad
