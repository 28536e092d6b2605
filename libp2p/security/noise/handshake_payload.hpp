#pragma once
// The handshake payload that binds a Noise static key to a libp2p identity: the identity
// public key and its signature over "noise-libp2p-static-key:" || the X25519 static key.

#include "libp2p/core/peer_id.hpp"
#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/security/noise/noise_crypto.hpp"

namespace libp2p::noise {

inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

// Protobuf bytes of a payload signed by `identity` for `static_public`.
Bytes make_handshake_payload(const crypto::Ed25519Keypair& identity, const Key& static_public);

struct RemoteIdentity {
  PublicKey key;
  PeerId peer;
};

// Decodes a remote payload and checks its signature over the remote's static key.
// Extensions are accepted and ignored.
Result<RemoteIdentity> verify_handshake_payload(BytesView payload, const Key& remote_static);

}  // namespace libp2p::noise
