#include "libp2p/security/noise/cipher_state.hpp"

#include <cstring>

namespace libp2p::noise {

void CipherState::initialize_key(const Key& key) {
  aead_.set_key(key);
  has_key_ = true;
  nonce_ = 0;
}

Result<size_t> CipherState::encrypt_with_ad(BytesView ad, BytesView plaintext, uint8_t* out) {
  if (!has_key_) {
    if (!plaintext.empty()) std::memmove(out, plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  if (nonce_ == kNonceLimit) return fail(Errc::limit_reached, "noise nonce exhausted");
  if (!aead_.seal(nonce_, ad, plaintext, out)) return fail(Errc::failed, "noise encryption failed");
  ++nonce_;
  return plaintext.size() + kTagSize;
}

Result<size_t> CipherState::encrypt_parts(std::span<const BytesView> plaintext, size_t total, uint8_t* out) {
  if (!has_key_) return fail(Errc::failed, "noise cipher has no key");
  if (nonce_ == kNonceLimit) return fail(Errc::limit_reached, "noise nonce exhausted");
  if (!aead_.seal(nonce_, plaintext, out)) return fail(Errc::failed, "noise encryption failed");
  ++nonce_;
  return total + kTagSize;
}

Result<size_t> CipherState::decrypt_with_ad(BytesView ad, BytesView ciphertext, uint8_t* out) {
  if (!has_key_) {
    if (!ciphertext.empty()) std::memmove(out, ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (nonce_ == kNonceLimit) return fail(Errc::limit_reached, "noise nonce exhausted");
  if (ciphertext.size() < kTagSize) return fail(Errc::protocol_violation, "noise message shorter than its tag");
  if (!aead_.open(nonce_, ad, ciphertext, out))
    return fail(Errc::protocol_violation, "noise decryption failed (bad tag)");
  ++nonce_;
  return ciphertext.size() - kTagSize;
}

}  // namespace libp2p::noise
