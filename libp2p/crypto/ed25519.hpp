#pragma once
// Ed25519 identities on OpenSSL. A key pair keeps its OpenSSL key object, built once, so
// signing does not derive the key from the seed again; copies share it.

#include <array>
#include <memory>

#include "libp2p/core/keys.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace libp2p::crypto {

class Ed25519Keypair {
 public:
  static Ed25519Keypair generate();                          // from the OS random source
  // A seed of another size is a programming error: std::invalid_argument.
  static Ed25519Keypair from_seed(BytesView seed32);
  static Result<Ed25519Keypair> from_private_key(const PrivateKey& key);  // 64-byte form

  const std::array<uint8_t, 32>& seed() const noexcept { return seed_; }
  const std::array<uint8_t, 32>& public_bytes() const noexcept { return public_; }
  PublicKey public_key() const;    // KeyType::Ed25519
  PrivateKey private_key() const;  // seed || public, 64 bytes

  std::array<uint8_t, 64> sign(BytesView msg) const;

 private:
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> public_{};
  std::shared_ptr<EVP_PKEY> pkey_;  // read-only once built, so threads may sign at once
};

bool ed25519_verify(BytesView public32, BytesView msg, BytesView sig64);

// Cryptographically secure random bytes (OpenSSL RAND_bytes).
void random_bytes(MutableBytesView out);

}  // namespace libp2p::crypto
