#pragma once
// A Noise CipherState: a key (once set) and a 64-bit message counter used as the nonce.

#include <cstdint>
#include <limits>

#include "libp2p/security/noise/noise_crypto.hpp"

namespace libp2p::noise {

class CipherState {
 public:
  // 2^64-1 is reserved, so this is one past the last usable counter value.
  static constexpr uint64_t kNonceLimit = std::numeric_limits<uint64_t>::max();

  void initialize_key(const Key& key);
  bool has_key() const noexcept { return has_key_; }
  uint64_t nonce() const noexcept { return nonce_; }
  void set_nonce(uint64_t n) noexcept { nonce_ = n; }

  // Writes plaintext.size() (+ kTagSize once keyed) bytes to `out`, which may alias the
  // plaintext. Returns the bytes written.
  Result<size_t> encrypt_with_ad(BytesView ad, BytesView plaintext, uint8_t* out);
  // Keyed states only: seals the pieces as one message of their total size (+ kTagSize) into
  // `out`, which must not overlap them.
  Result<size_t> encrypt_parts(std::span<const BytesView> plaintext, size_t total, uint8_t* out);
  // Writes ciphertext.size() (- kTagSize once keyed) bytes to `out`, which may alias the
  // ciphertext. The counter only advances on success.
  Result<size_t> decrypt_with_ad(BytesView ad, BytesView ciphertext, uint8_t* out);

 private:
  ChaChaPoly aead_;
  uint64_t nonce_ = 0;
  bool has_key_ = false;
};

}  // namespace libp2p::noise
