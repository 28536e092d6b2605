#pragma once
// A Noise CipherState: a key (once set) and a 64-bit message counter used as the nonce. The
// messages are sealed and opened by the thread's own cipher (ChaChaPoly::keyed_for_this_thread),
// so an idle connection's two states hold only their keys.

#include <cstdint>
#include <limits>

#include "libp2p/security/noise/noise_crypto.hpp"

namespace libp2p::noise {

class CipherState {
 public:
  // 2^64-1 is reserved, so this is one past the last usable counter value.
  static constexpr uint64_t kNonceLimit = std::numeric_limits<uint64_t>::max();

  CipherState() = default;
  ~CipherState();
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;

  void initialize_key(const Key& key);
  bool has_key() const noexcept { return has_key_; }
  uint64_t nonce() const noexcept { return nonce_; }
  void set_nonce(uint64_t n) noexcept { nonce_ = n; }

  // Writes plaintext.size() (+ kTagSize once keyed) bytes to `out`, which may alias the
  // plaintext. Returns the bytes written.
  Result<size_t> encrypt_with_ad(BytesView ad, BytesView plaintext, uint8_t* out);
  // Keyed states only: seals `len` bytes of the pieces, starting `skip` bytes into the first,
  // as one message (+ kTagSize) into `out`, which must not overlap them.
  Result<size_t> encrypt_parts(std::span<const BytesView> pieces, size_t skip, size_t len, uint8_t* out);
  // Writes ciphertext.size() (- kTagSize once keyed) bytes to `out`, which may alias the
  // ciphertext. The counter only advances on success.
  Result<size_t> decrypt_with_ad(BytesView ad, BytesView ciphertext, uint8_t* out);

  // For messages sealed or opened on several threads at once, each thread's cipher under
  // key(): the first of `count` consecutive nonces, which are then taken. Fails
  // rather than hand out the reserved one.
  Result<uint64_t> take_nonces(uint64_t count);
  const Key& key() const noexcept { return key_; }

 private:
  Key key_{};
  uint64_t nonce_ = 0;
  bool has_key_ = false;
};

}  // namespace libp2p::noise
