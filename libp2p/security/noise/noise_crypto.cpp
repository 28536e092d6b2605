/*
 * Wraps OpenSSL for the handshake and the transport ciphers. Key pairs feed x25519(), whose
 * 32-byte result can go into hkdf2(), and hkdf2() in turn is three HMACs built on sha256_of().
 * ChaChaPoly needs set_key() before any message; after that seal() and open() both go through
 * start(), which loads the nonce and the associated data. Hash failures throw, rejected keys come
 * back as a Result, and seal() and open() report failure as false.
 */
#include "libp2p/security/noise/noise_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "libp2p/crypto/fetched_algorithms.hpp"

namespace libp2p::noise {

namespace {

// These deleters let a function return at any failed OpenSSL step without leaking what it had
// already created.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Takes ownership of `raw`, so callers can pass an OpenSSL constructor's result straight in, null
// included. The shared pointer owns the key before anything else can fail, so the error return
// below frees it too.
Result<X25519Keypair> keypair_of(EVP_PKEY* raw) {
  if (!raw) return fail(Errc::failed, "X25519 key creation failed");
  X25519Keypair kp;
  kp.private_key = std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free);
  size_t len = kp.public_key.size();
  // `len` goes in as the room available and comes back as the bytes written, hence the second
  // check.
  if (EVP_PKEY_get_raw_public_key(raw, kp.public_key.data(), &len) != 1 || len != kKeySize)
    return fail(Errc::failed, "X25519 public key derivation failed");
  return kp;
}

// One SHA-256 over the parts in order.
template <size_t N>
Hash sha256_of(const std::array<BytesView, N>& parts) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Hash out;
  unsigned len = 0;
  // Once a step fails, `ok` stays false and the remaining updates are skipped, so a partial digest
  // is never returned.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), crypto::sha256_algorithm(), nullptr) == 1;
  for (BytesView p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) throw std::runtime_error("SHA-256 failed");
  return out;
}

}  // namespace

void cleanse(MutableBytesView b) noexcept { OPENSSL_cleanse(b.data(), b.size()); }

X25519Keypair X25519Keypair::generate() {
  // Running out of OS randomness is not something a connection can recover from.
  auto kp = keypair_of(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!kp) throw std::runtime_error("X25519 key generation failed");
  return std::move(*kp);
}

Result<X25519Keypair> X25519Keypair::from_private_key(BytesView private32) {
  if (private32.size() != kKeySize) return fail(Errc::invalid_input, "X25519 private key must be 32 bytes");
  return keypair_of(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private32.data(), private32.size()));
}

Result<Key> x25519(const X25519Keypair& local, BytesView public32) {
  if (public32.size() != kKeySize) return fail(Errc::invalid_input, "X25519 public key must be 32 bytes");
  if (!local.private_key) return fail(Errc::invalid_input, "X25519 key pair without a private key");
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public32.data(), public32.size()));
  if (!peer) return fail(Errc::invalid_input, "bad X25519 key");
  // The context is bound to the local private key; the remote key joins as the peer, after init
  // and before derive, as OpenSSL requires.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, local.private_key.get(), nullptr));
  Key out;
  size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret, i.e. a low-order remote point.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kKeySize)
    return fail(Errc::protocol_violation, "X25519 key agreement failed");
  return out;
}

Hash sha256(BytesView a, BytesView b) { return sha256_of(std::array{a, b}); }

// HMAC (RFC 2104) spelled out over the fetched digest: OpenSSL's HMAC() fetches its MAC
// anew on every call.
Hash hmac_sha256(BytesView key, BytesView a, BytesView b) {
  constexpr size_t kBlock = 64;
  std::array<uint8_t, kBlock> pad{};
  // The key must fill exactly one block. A longer one is replaced by its 32-byte hash, a shorter
  // one keeps the zeros already in `pad`; a key of exactly 64 bytes is used as it is.
  if (key.size() > kBlock) {
    Hash k = sha256(key);
    std::memcpy(pad.data(), k.data(), k.size());
    cleanse(k);
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (auto& c : pad) c ^= 0x36;
  Hash inner = sha256_of(std::array{BytesView(pad), a, b});
  // Turns the inner pad into the outer one without going back to the key: a key byte 0x00 became
  // 0x36 above, and 0x36 ^ 0x6a gives 0x5c.
  for (auto& c : pad) c ^= 0x36 ^ 0x5c;
  Hash out = sha256_of(std::array{BytesView(pad), BytesView(inner)});
  cleanse(pad);
  cleanse(inner);
  return out;
}

// `out1` may be the same object as `chaining_key`, which is not read again once `temp` exists;
// mix_key() relies on this. `out1` and `out2` must differ, because the second output is computed
// from the first.
void hkdf2(const Hash& chaining_key, BytesView ikm, Hash& out1, Hash& out2) {
  Hash temp = hmac_sha256(chaining_key, ikm);
  const uint8_t one = 0x01, two = 0x02;
  out1 = hmac_sha256(temp, BytesView(&one, 1));
  out2 = hmac_sha256(temp, out1, BytesView(&two, 1));
  cleanse(temp);
}

ChaChaPoly::ChaChaPoly() : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
}

ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(ctx_); }  // free also cleanses the key

// The source is left without a context, so it may only be destroyed or assigned to afterwards.
ChaChaPoly::ChaChaPoly(ChaChaPoly&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), has_algorithm_(std::exchange(other.has_algorithm_, false)) {}

// Swapping hands the old context to `other`, whose destructor frees it, and makes self-assignment
// harmless.
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  std::swap(has_algorithm_, other.has_algorithm_);
  return *this;
}

void ChaChaPoly::set_key(const Key& key) {
  // Naming the algorithm again would tear down and rebuild the context: only the first does.
  const EVP_CIPHER* algorithm = has_algorithm_ ? nullptr : crypto::chacha20_poly1305_algorithm();
  // The direction 1 (encrypt) is only provisional, since start() sets it again for each message.
  if (EVP_CipherInit_ex(ctx_, algorithm, nullptr, key.data(), nullptr, 1) != 1)
    throw std::runtime_error("ChaCha20-Poly1305 init failed");
  has_algorithm_ = true;
}

// The returned pointer belongs to the calling thread and must not be passed to another. A second
// call on the same thread rekeys the same object, so finish with one key before asking for the
// next.
ChaChaPoly* ChaChaPoly::keyed_for_this_thread(const Key& key) noexcept {
  try {
    thread_local ChaChaPoly cipher;
    cipher.set_key(key);
    return &cipher;
  } catch (...) {
    return nullptr;
  }
}

// Begins one message under the current key. Nothing here remembers used nonces: the caller must
// never seal two messages with the same key and nonce.
bool ChaChaPoly::start(uint64_t nonce, int encrypt, BytesView ad) {
  // 32 zero bits, then the counter little-endian.
  uint8_t iv[12] = {};
  // Nonce 0x0102 gives iv[4] = 0x02 and iv[5] = 0x01, with the rest zero.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, encrypt) != 1) return false;
  int outl = 0;
  // A null output marks the bytes as associated data, which must go in before any of the text.
  return ad.empty() || EVP_CipherUpdate(ctx_, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1;
}

bool ChaChaPoly::seal(uint64_t nonce, BytesView ad, BytesView plaintext, uint8_t* out) {
  int outl = 0, finl = 0;
  if (!start(nonce, 1, ad)) return false;
  if (!plaintext.empty() &&
      EVP_CipherUpdate(ctx_, out, &outl, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return false;
  if (EVP_CipherFinal_ex(ctx_, out + outl, &finl) != 1) return false;
  // The tag exists only after the final step, and it lands directly behind the ciphertext.
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) == 1;
}

bool ChaChaPoly::seal(uint64_t nonce, std::span<const BytesView> pieces, size_t skip, size_t len, uint8_t* out) {
  if (!start(nonce, 1, {})) return false;
  size_t at = 0;
  for (BytesView piece : pieces) {
    if (at == len) break;
    // With pieces of 5 and 10 bytes, skip 7 and len 6, the first piece is passed over and leaves
    // skip at 2; the second then supplies its bytes 2 to 7. Empty pieces drop out here as well.
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    const size_t take = std::min(piece.size() - skip, len - at);
    int outl = 0;
    if (EVP_CipherUpdate(ctx_, out + at, &outl, piece.data() + skip, static_cast<int>(take)) != 1) return false;
    skip = 0;
    at += take;
  }
  int finl = 0;
  // Pieces that run out before `len` bytes are a failure, not a shorter message.
  if (at != len || EVP_CipherFinal_ex(ctx_, out + at, &finl) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + at) == 1;
}

bool ChaChaPoly::open(uint64_t nonce, BytesView ad, BytesView ciphertext, uint8_t* out) {
  if (ciphertext.size() < kTagSize) return false;
  // Exactly 16 bytes is a valid input: a tag over an empty plaintext.
  const size_t n = ciphertext.size() - kTagSize;
  // OpenSSL takes the expected tag through a non-const pointer.
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + n, kTagSize);
  int outl = 0, finl = 0;
  if (!start(nonce, 0, ad)) return false;
  if (n > 0 && EVP_CipherUpdate(ctx_, out, &outl, ciphertext.data(), static_cast<int>(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  // The tag is compared only here, after the plaintext has been written, so `out` must not be used
  // unless this returns true.
  return EVP_CipherFinal_ex(ctx_, out + outl, &finl) == 1;
}

}  // namespace libp2p::noise
