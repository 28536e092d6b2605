#pragma once
// A Noise SymmetricState: the chaining key and handshake hash that every handshake token
// feeds, plus the cipher that protects handshake payloads.

#include <string_view>
#include <utility>

#include "libp2p/security/noise/cipher_state.hpp"

namespace libp2p::noise {

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();
  SymmetricState(SymmetricState&&) = default;
  SymmetricState& operator=(SymmetricState&&) = default;

  void mix_key(BytesView input_key_material);
  void mix_hash(BytesView data);
  // Appends the (encrypted once keyed) bytes to `out` and hashes them.
  Result<void> encrypt_and_hash(BytesView plaintext, Bytes& out);
  Result<Bytes> decrypt_and_hash(BytesView ciphertext);
  // The two transport ciphers: first for initiator-to-responder, second for the reverse.
  std::pair<CipherState, CipherState> split();

  const Hash& handshake_hash() const noexcept { return h_; }
  bool has_key() const noexcept { return cipher_.has_key(); }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cipher_;
};

}  // namespace libp2p::noise
