/*
 * Seals and opens messages under one key, with a counter that supplies each message's nonce. Until
 * a key is set, encrypt_with_ad and decrypt_with_ad copy bytes through unchanged, while
 * encrypt_parts and take_nonces refuse. Sealing or opening advances the counter by one, and only
 * on success, so two ends stay in step as long as messages are opened in the order they were
 * sealed.
 */
#include "libp2p/security/noise/cipher_state.hpp"

#include <cstring>
#include <utility>

namespace libp2p::noise {

CipherState::~CipherState() { cleanse(key_); }

CipherState::CipherState(CipherState&& other) noexcept
    : key_(other.key_), nonce_(other.nonce_), has_key_(other.has_key_) {
  // The key was copied rather than moved, so the source's copy is wiped and the source counts as
  // unkeyed.
  cleanse(other.key_);
  other.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  // Without this check a self-move would wipe the object's own key below.
  if (this == &other) return *this;
  key_ = other.key_;
  nonce_ = other.nonce_;
  has_key_ = other.has_key_;
  cleanse(other.key_);
  other.has_key_ = false;
  return *this;
}

void CipherState::initialize_key(const Key& key) {
  key_ = key;
  has_key_ = true;
  nonce_ = 0;
}

Result<size_t> CipherState::encrypt_with_ad(BytesView ad, BytesView plaintext, uint8_t* out) {
  if (!has_key_) {
    if (!plaintext.empty()) std::memmove(out, plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  if (nonce_ == kNonceLimit) return fail(Errc::limit_reached, "noise nonce exhausted");
  ChaChaPoly* aead = ChaChaPoly::keyed_for_this_thread(key_);
  if (!aead || !aead->seal(nonce_, ad, plaintext, out)) return fail(Errc::failed, "noise encryption failed");
  ++nonce_;
  return plaintext.size() + kTagSize;
}

Result<size_t> CipherState::encrypt_parts(std::span<const BytesView> pieces, size_t skip, size_t len, uint8_t* out) {
  if (!has_key_) return fail(Errc::failed, "noise cipher has no key");
  if (nonce_ == kNonceLimit) return fail(Errc::limit_reached, "noise nonce exhausted");
  ChaChaPoly* aead = ChaChaPoly::keyed_for_this_thread(key_);
  if (!aead || !aead->seal(nonce_, pieces, skip, len, out)) return fail(Errc::failed, "noise encryption failed");
  ++nonce_;
  return len + kTagSize;
}

Result<uint64_t> CipherState::take_nonces(uint64_t count) {
  if (!has_key_) return fail(Errc::failed, "noise cipher has no key");
  // Compared by subtraction because nonce_ + count could wrap. With two values left, a count of 2
  // passes and leaves nonce_ at kNonceLimit, while a count of 3 fails and takes nothing.
  if (count > kNonceLimit - nonce_) return fail(Errc::limit_reached, "noise nonce exhausted");
  const uint64_t first = nonce_;
  nonce_ += count;
  return first;
}

Result<size_t> CipherState::decrypt_with_ad(BytesView ad, BytesView ciphertext, uint8_t* out) {
  if (!has_key_) {
    if (!ciphertext.empty()) std::memmove(out, ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (nonce_ == kNonceLimit) return fail(Errc::limit_reached, "noise nonce exhausted");
  // Must come before the size arithmetic at the end: for a shorter input that unsigned subtraction
  // would wrap.
  if (ciphertext.size() < kTagSize) return fail(Errc::protocol_violation, "noise message shorter than its tag");
  ChaChaPoly* aead = ChaChaPoly::keyed_for_this_thread(key_);
  if (!aead) return fail(Errc::failed, "noise decryption failed");
  if (!aead->open(nonce_, ad, ciphertext, out))
    return fail(Errc::protocol_violation, "noise decryption failed (bad tag)");
  ++nonce_;
  return ciphertext.size() - kTagSize;
}

}  // namespace libp2p::noise
