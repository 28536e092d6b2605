#pragma once
// Public and private keys in the libp2p protobuf encoding (peer-ids spec):
//   message PublicKey  { required KeyType Type = 1; required bytes Data = 2; }
//   message PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
// The encoding is deterministic (fields in order, no defaults omitted) because peer ids
// and signatures are computed over it.

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"

namespace libp2p {

enum class KeyType : int { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

struct PublicKey {
  KeyType type;
  Bytes data;  // Ed25519: 32 raw bytes; Secp256k1: 33-byte compressed; RSA/ECDSA: DER (PKIX)

  Bytes encode() const;  // protobuf bytes
  static Result<PublicKey> decode(BytesView protobuf);
  bool operator==(const PublicKey&) const = default;
};

struct PrivateKey {
  KeyType type;
  Bytes data;  // Ed25519: 64 bytes (32-byte seed followed by the 32-byte public key)

  Bytes encode() const;
  static Result<PrivateKey> decode(BytesView protobuf);
};

// Verifies `sig` over `msg` with any supported key type (Ed25519, Secp256k1, ECDSA, RSA).
// false for a bad signature or a key that cannot be used.
bool verify_signature(const PublicKey& key, BytesView msg, BytesView sig);

}  // namespace libp2p
