/*
 * Wraps OpenSSL's Ed25519 in a key pair value. generate and from_private_key both go through
 * from_seed, which stores the seed, builds the key object and has OpenSSL derive the public half,
 * so the three fields agree. Malformed private keys come back as Result errors, a wrong seed size
 * or an OpenSSL failure throws, and missing randomness aborts the process.
 */
#include "libp2p/crypto/ed25519.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace libp2p::crypto {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

std::shared_ptr<EVP_PKEY> private_pkey(const std::array<uint8_t, 32>& seed) {
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!p) return nullptr;
  return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free);
}

// OpenSSL failing on a well-formed 32-byte key means the library itself is unusable.
[[noreturn]] void openssl_broken(const char* what) {
  throw std::runtime_error(std::string("OpenSSL Ed25519 failure: ") + what);
}

}  // namespace

Ed25519Keypair Ed25519Keypair::generate() {
  std::array<uint8_t, 32> seed;
  random_bytes(seed);
  return from_seed(seed);
}

Ed25519Keypair Ed25519Keypair::from_seed(BytesView seed32) {
  if (seed32.size() != 32) throw std::invalid_argument("Ed25519 seed must be 32 bytes");
  Ed25519Keypair kp;
  std::copy(seed32.begin(), seed32.end(), kp.seed_.begin());
  kp.pkey_ = private_pkey(kp.seed_);
  if (!kp.pkey_) openssl_broken("private key");
  size_t len = kp.public_.size();
  // len goes in as the buffer's size and comes back as the bytes written, so both the return code
  // and the length are checked.
  if (EVP_PKEY_get_raw_public_key(kp.pkey_.get(), kp.public_.data(), &len) != 1 || len != kp.public_.size())
    openssl_broken("public key");
  return kp;
}

Result<Ed25519Keypair> Ed25519Keypair::from_private_key(const PrivateKey& key) {
  if (key.type != KeyType::Ed25519) return fail(Errc::unsupported, "not an Ed25519 private key");
  // The size must be settled first: the lines below take the first 32 bytes as the seed and
  // compare from offset 32.
  if (key.data.size() != kEd25519PrivateSize) return fail(Errc::invalid_input, "Ed25519 private key must be 64 bytes");
  Ed25519Keypair kp = from_seed(BytesView(key.data).first(32));
  // The stored public half must be the one the seed gives, or the key file is corrupt.
  if (!std::equal(kp.public_.begin(), kp.public_.end(), key.data.begin() + 32))
    return fail(Errc::invalid_input, "Ed25519 private key does not match its public key");
  return kp;
}

PublicKey Ed25519Keypair::public_key() const {
  return PublicKey{KeyType::Ed25519, Bytes(public_.begin(), public_.end())};
}

PrivateKey Ed25519Keypair::private_key() const {
  Bytes data(seed_.begin(), seed_.end());
  data.insert(data.end(), public_.begin(), public_.end());
  return PrivateKey{KeyType::Ed25519, std::move(data)};
}

std::array<uint8_t, 64> Ed25519Keypair::sign(BytesView msg) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // pkey_ is null in a default-constructed or moved-from pair, which therefore throws here.
  if (!pkey_ || !ctx) openssl_broken("sign context");
  std::array<uint8_t, 64> sig{};
  size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing, so the message has to be signed in
  // one call. The context is local; calls share only pkey_.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != sig.size())
    openssl_broken("sign");
  return sig;
}

bool ed25519_verify(BytesView public32, BytesView msg, BytesView sig64) {
  // Only the key's size is checked here; the signature is passed on at whatever length it came.
  if (public32.size() != kEd25519PublicSize) return false;
  return verify_signature(PublicKey{KeyType::Ed25519, Bytes(public32.begin(), public32.end())}, msg, sig64);
}

void random_bytes(MutableBytesView out) {
  // Without randomness no key or nonce is safe; there is nothing sensible to go on with.
  constexpr size_t kChunk = 1 << 20;
  // RAND_bytes takes an int count, and pieces of 1 MiB keep the cast in range: 2.5 MiB is filled
  // as 1, 1 and 0.5. An empty span skips the loop.
  for (size_t off = 0; off < out.size(); off += kChunk) {
    const size_t n = std::min(kChunk, out.size() - off);
    if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) std::abort();
  }
}

}  // namespace libp2p::crypto
