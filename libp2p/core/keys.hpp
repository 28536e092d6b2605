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

// Bounds on key material read from outside; an 8192-bit RSA private key fits.
inline constexpr size_t kMaxKeyDataSize = 8192;
inline constexpr size_t kEd25519PublicSize = 32;
inline constexpr size_t kEd25519PrivateSize = 64;
inline constexpr size_t kSecp256k1PublicSize = 33;
inline constexpr size_t kSecp256k1PrivateSize = 32;
inline constexpr unsigned kMinRsaBits = 2048;
inline constexpr unsigned kMaxRsaBits = 8192;

struct PublicKey {
  KeyType type;
  Bytes data;  // Ed25519: 32 raw bytes; Secp256k1: 33-byte compressed; RSA/ECDSA: DER (PKIX)

  Bytes encode() const;  // protobuf bytes
  // Refuses unknown key types, missing, repeated or unknown fields, trailing bytes, data
  // above kMaxKeyDataSize and raw keys of the wrong size (Errc::invalid_input, or
  // Errc::unsupported for an unknown key type).
  static Result<PublicKey> decode(BytesView protobuf);
  bool operator==(const PublicKey&) const = default;
};

struct PrivateKey {
  KeyType type;
  Bytes data;  // Ed25519: 64 bytes (32-byte seed followed by the 32-byte public key)

  Bytes encode() const;
  static Result<PrivateKey> decode(BytesView protobuf);  // same checks as PublicKey::decode
};

std::string_view key_type_name(KeyType t) noexcept;

// Verifies `sig` over `msg` with any supported key type (Ed25519, Secp256k1, ECDSA, RSA).
// false for a bad signature or a key that cannot be used. Secp256k1 and ECDSA (P-256 only)
// take DER signatures over SHA-256 of msg; RSA takes PKCS#1 v1.5 with SHA-256 and keys of
// kMinRsaBits to kMaxRsaBits.
bool verify_signature(const PublicKey& key, BytesView msg, BytesView sig);

}  // namespace libp2p
