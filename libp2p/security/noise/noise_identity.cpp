#include "libp2p/security/noise/noise_identity.hpp"

#include "libp2p/security/noise/handshake_payload.hpp"

namespace libp2p::noise {

NoiseIdentity::NoiseIdentity(crypto::Ed25519Keypair identity)
    : NoiseIdentity(std::move(identity), X25519Keypair::generate()) {}

NoiseIdentity::NoiseIdentity(crypto::Ed25519Keypair identity, X25519Keypair static_key)
    : identity_(std::move(identity)),
      static_key_(std::move(static_key)),
      payload_(make_handshake_payload(identity_, static_key_.public_key)) {}

}  // namespace libp2p::noise
