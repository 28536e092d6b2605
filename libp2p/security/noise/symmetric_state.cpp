/*
 * Keeps the running handshake hash and chaining key. mix_key() rekeys the payload cipher, the two
 * payload methods use the current hash as associated data and then absorb the ciphertext, and
 * split() derives the transport keys at the end.
 */
#include "libp2p/security/noise/symmetric_state.hpp"

#include <cstring>

namespace libp2p::noise {

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // A name of up to 32 bytes is padded with the zeros already in `h_`; a longer one is hashed.
  if (protocol_name.size() <= kHashSize) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    h_ = sha256(as_bytes(protocol_name));
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() { cleanse(ck_); }

void SymmetricState::mix_key(BytesView input_key_material) {
  Hash temp_k;
  hkdf2(ck_, input_key_material, ck_, temp_k);
  cipher_.initialize_key(temp_k);  // the hash and key sizes agree, no truncation needed
  cleanse(temp_k);
}

void SymmetricState::mix_hash(BytesView data) { h_ = sha256(h_, data); }

Result<void> SymmetricState::encrypt_and_hash(BytesView plaintext, Bytes& out) {
  const size_t at = out.size();
  out.resize(at + plaintext.size() + (cipher_.has_key() ? kTagSize : 0));
  // The hash must be mixed after sealing, since the peer opens with the value from before this
  // message.
  LIBP2P_TRY(size_t n, cipher_.encrypt_with_ad(h_, plaintext, out.data() + at));
  out.resize(at + n);
  mix_hash(BytesView(out).subspan(at));
  return {};
}

Result<Bytes> SymmetricState::decrypt_and_hash(BytesView ciphertext) {
  Bytes plain(ciphertext.size());
  LIBP2P_TRY(size_t n, cipher_.decrypt_with_ad(h_, ciphertext, plain.data()));
  plain.resize(n);
  // Hashes the ciphertext, as the sender did, and only once it has opened; a failure leaves `h_`
  // unchanged.
  mix_hash(ciphertext);
  return plain;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
  Hash k1, k2;
  hkdf2(ck_, {}, k1, k2);
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  cleanse(k1);
  cleanse(k2);
  return out;
}

}  // namespace libp2p::noise
