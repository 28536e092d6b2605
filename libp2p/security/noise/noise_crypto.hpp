#pragma once
// The primitives of the 25519 / ChaChaPoly / SHA256 cipher suite, on OpenSSL.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace libp2p::noise {

inline constexpr size_t kKeySize = 32;   // ChaChaPoly key, X25519 keys, DH output
inline constexpr size_t kHashSize = 32;  // SHA-256
inline constexpr size_t kTagSize = 16;   // Poly1305

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;

// Overwrites secrets so they do not linger in freed memory.
void cleanse(MutableBytesView b) noexcept;

// The private half lives only in its OpenSSL key object, built once and shared by copies
// (read-only, so handshakes on several threads may use one static key at once).
struct X25519Keypair {
  Key public_key{};
  std::shared_ptr<EVP_PKEY> private_key;

  static X25519Keypair generate();
  static Result<X25519Keypair> from_private_key(BytesView private32);
};

// DH(local private, remote public). Fails for a malformed or low-order public key
// (all-zero output).
Result<Key> x25519(const X25519Keypair& local, BytesView public32);

Hash sha256(BytesView a, BytesView b = {});  // SHA-256 of a || b
Hash hmac_sha256(BytesView key, BytesView a, BytesView b = {});  // HMAC over a || b

// HKDF as the Noise framework defines it (two outputs, empty info).
void hkdf2(const Hash& chaining_key, BytesView ikm, Hash& out1, Hash& out2);

// ChaCha20-Poly1305 (RFC 8439) with one key for many messages. The EVP context lives as
// long as the object, so each message only sets a new nonce.
class ChaChaPoly {
 public:
  ChaChaPoly();
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&& other) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&& other) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  void set_key(const Key& key);

  // This thread's cipher under `key`, or null when it cannot be set up. Ciphers that seal or
  // open a message now and then share it, so a connection holds no cipher context of its own;
  // it stays keyed until the thread's next message.
  static ChaChaPoly* keyed_for_this_thread(const Key& key) noexcept;

  // Writes plaintext.size() + kTagSize bytes to `out`; `out` may be plaintext.data().
  bool seal(uint64_t nonce, BytesView ad, BytesView plaintext, uint8_t* out);
  // The same for `len` bytes of plaintext given in pieces, starting `skip` bytes into the
  // first, sealed as one message; `out` must not overlap them.
  bool seal(uint64_t nonce, std::span<const BytesView> pieces, size_t skip, size_t len, uint8_t* out);
  // `ciphertext` includes the tag; writes ciphertext.size() - kTagSize bytes to `out`,
  // which may be ciphertext.data(). False on a bad tag (the output is then garbage).
  bool open(uint64_t nonce, BytesView ad, BytesView ciphertext, uint8_t* out);

 private:
  bool start(uint64_t nonce, int encrypt, BytesView ad);
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool has_algorithm_ = false;  // set up once; later keys only replace the key
};

}  // namespace libp2p::noise
