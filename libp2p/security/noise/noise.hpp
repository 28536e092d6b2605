#pragma once
// Noise_XX_25519_ChaChaPoly_SHA256 with the libp2p handshake payload (noise spec).

#include <optional>
#include <string_view>

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/security/noise/noise_config.hpp"
#include "libp2p/security/noise/noise_identity.hpp"

namespace libp2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr size_t kMaxFrame = 65535;  // ciphertext incl. the 16-byte tag

struct SecuredConnection {
  ByteStreamPtr stream;  // the encrypted channel; frames of at most kMaxFrame bytes
  PeerId remote_peer;
  PublicKey remote_key;
};

// Runs the handshake as initiator over `raw`. A node keeps one NoiseIdentity for all its
// handshakes; the overloads taking a bare key pair make one per call. When `expected_remote` is given, a different
// remote identity fails with Errc::peer_id_mismatch and the raw stream is reset.
awaitable<Result<SecuredConnection>> secure_outbound(ByteStreamPtr raw, const crypto::Ed25519Keypair& local,
                                                    std::optional<PeerId> expected_remote);

// Runs the handshake as responder.
awaitable<Result<SecuredConnection>> secure_inbound(ByteStreamPtr raw, const crypto::Ed25519Keypair& local);

// The same with I/O settings for the channel. A failed handshake resets `raw`. Neither sets a
// deadline: the caller bounds the whole connection upgrade.
awaitable<Result<SecuredConnection>> secure_outbound(ByteStreamPtr raw, const crypto::Ed25519Keypair& local,
                                                    std::optional<PeerId> expected_remote,
                                                    const NoiseConfig& config);
awaitable<Result<SecuredConnection>> secure_inbound(ByteStreamPtr raw, const crypto::Ed25519Keypair& local,
                                                   const NoiseConfig& config);
awaitable<Result<SecuredConnection>> secure_outbound(ByteStreamPtr raw, const NoiseIdentity& local,
                                                    std::optional<PeerId> expected_remote,
                                                    const NoiseConfig& config = {});
awaitable<Result<SecuredConnection>> secure_inbound(ByteStreamPtr raw, const NoiseIdentity& local,
                                                   const NoiseConfig& config = {});

}  // namespace libp2p::noise
