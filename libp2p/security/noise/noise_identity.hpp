#pragma once
// What this node brings to every handshake, made once: its Ed25519 identity, its X25519
// static key and the payload in which the first signs the second. One static key serves all
// of a node's connections, as in other libp2p stacks; every handshake still makes its own
// ephemeral key, so no two sessions share secrets.

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/security/noise/noise_crypto.hpp"

namespace libp2p::noise {

class NoiseIdentity {
 public:
  // With a fresh static key.
  explicit NoiseIdentity(crypto::Ed25519Keypair identity);
  NoiseIdentity(crypto::Ed25519Keypair identity, X25519Keypair static_key);

  const crypto::Ed25519Keypair& identity() const noexcept { return identity_; }
  const X25519Keypair& static_key() const noexcept { return static_key_; }
  // The signed handshake payload for the static key.
  BytesView handshake_payload() const noexcept { return payload_; }

 private:
  crypto::Ed25519Keypair identity_;
  X25519Keypair static_key_;
  Bytes payload_;
};

}  // namespace libp2p::noise
