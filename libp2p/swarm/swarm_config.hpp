#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "libp2p/swarm/connection_manager.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/transport/upgrader.hpp"

namespace libp2p::swarm {

struct ConnectionLimits {
  std::optional<uint32_t> max_pending_incoming;
  std::optional<uint32_t> max_pending_outgoing;
  std::optional<uint32_t> max_established_incoming;
  std::optional<uint32_t> max_established_outgoing;
  std::optional<uint32_t> max_established_per_peer;
  std::optional<uint32_t> max_established_total;
};

struct SwarmConfig {
  static constexpr std::chrono::seconds kDefaultIdleTimeout{10};
  static constexpr std::chrono::seconds kDefaultStreamNegotiationTimeout{10};
  static constexpr size_t kDefaultMaxNegotiatingInboundStreams = 128;
  static constexpr std::chrono::seconds kDefaultDialTimeout{30};
  static constexpr std::chrono::seconds kDefaultRedundantConnectionGrace{5};

  // A connection that no handler keeps alive and that has no open stream is closed
  // after this long.
  std::chrono::milliseconds idle_connection_timeout = kDefaultIdleTimeout;
  // multistream-select on one stream, inbound or outbound.
  std::chrono::milliseconds stream_negotiation_timeout = kDefaultStreamNegotiationTimeout;
  // Inbound streams still negotiating, per connection; more are reset at once.
  size_t max_negotiating_inbound_streams = kDefaultMaxNegotiatingInboundStreams;
  // A dial tries no further address after this long, and a connect still under way is cut
  // at that point (an upgrade in progress keeps its own time-out). None: no overall limit.
  std::optional<std::chrono::milliseconds> dial_timeout = kDefaultDialTimeout;
  // One connection per peer: when a further one to a peer is made (both sides dialled at
  // once, say), the side with the greater peer id closes the newer one, once it has been
  // open this long and carries no stream in use, so that both sides keep the same one. A
  // direct connection beside a relayed one is no duplicate (it is what hole punching makes);
  // a relayed one beside a direct one is.
  std::chrono::milliseconds redundant_connection_grace = kDefaultRedundantConnectionGrace;
  ConnectionLimits limits{};
  ConnectionManagerConfig manager{};
  UpgradeConfig upgrade{};
  TcpConfig tcp{};
};

}  // namespace libp2p::swarm
