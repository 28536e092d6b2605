#pragma once
// The upgrade of a raw connection, one type per stage:
//   RawConnection --Noise--> AuthenticatedConnection --yamux--> MuxedConnection
// each protocol chosen with multistream-select ("/noise", then "/yamux/1.0.0").

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/muxer/yamux/session.hpp"
#include "libp2p/security/noise/noise_config.hpp"
#include "libp2p/security/noise/noise_identity.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p {

// The remote peer is known and the channel is encrypted.
struct AuthenticatedConnection {
  ByteStreamPtr stream;
  PeerId remote_peer;
  PublicKey remote_key;
  Multiaddr local_addr;
  Multiaddr remote_addr;
  bool limited = false;
};

// Streams can be opened and accepted.
struct MuxedConnection {
  std::shared_ptr<yamux::Session> session;
  PeerId remote_peer;
  PublicKey remote_key;
  Multiaddr local_addr;
  Multiaddr remote_addr;
  bool limited = false;
};

struct UpgradeConfig {
  static constexpr std::chrono::seconds kDefaultTimeout{10};

  // Security and muxer negotiation together, in both directions.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  noise::NoiseConfig noise{};
  yamux::Config yamux{};
};

// Security stage. `expected_remote` set: a different identity fails with
// Errc::peer_id_mismatch and the connection is reset.
awaitable<Result<AuthenticatedConnection>> secure_outbound(RawConnection raw, const noise::NoiseIdentity& local,
                                                           std::optional<PeerId> expected_remote,
                                                           noise::NoiseConfig noise = {});
awaitable<Result<AuthenticatedConnection>> secure_inbound(RawConnection raw, const noise::NoiseIdentity& local,
                                                          noise::NoiseConfig noise = {});

// Muxer stage; the session's framing runs on `executor` (the connection's strand).
awaitable<Result<MuxedConnection>> multiplex(AuthenticatedConnection conn, boost::asio::any_io_executor executor,
                                             bool is_dialer, const yamux::Config& config);

// Both stages under the time-out (Errc::timeout; the raw stream is then reset). Must be
// awaited on `executor`, the connection's strand. The Noise static key and its signed
// payload are made once, here, for all connections.
class Upgrader {
 public:
  Upgrader(crypto::Ed25519Keypair local, UpgradeConfig config = {});

  awaitable<Result<MuxedConnection>> upgrade_outbound(RawConnection raw, std::optional<PeerId> expected_remote,
                                                      boost::asio::any_io_executor executor) const;
  // A connection we dialled, upgraded in the listener's part (see DialOpts::upgrade_as_listener);
  // a remote other than `expected_remote` fails with Errc::peer_id_mismatch.
  awaitable<Result<MuxedConnection>> upgrade_outbound_as_listener(RawConnection raw,
                                                                  std::optional<PeerId> expected_remote,
                                                                  boost::asio::any_io_executor executor) const;
  awaitable<Result<MuxedConnection>> upgrade_inbound(RawConnection raw, boost::asio::any_io_executor executor) const;

  const crypto::Ed25519Keypair& keypair() const noexcept { return noise_.identity(); }
  const UpgradeConfig& config() const noexcept { return config_; }

 private:
  noise::NoiseIdentity noise_;
  UpgradeConfig config_;
};

}  // namespace libp2p
