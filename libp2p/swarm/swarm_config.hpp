#pragma once
// Every setting of the swarm and its connection manager, with its default. The node sets its
// own values in one place (engine/src/dht/behaviour.cpp).
//
// Two rules close a connection that is not used, and they are different:
// - SwarmConfig::idle_connection_timeout (10 s): no handler keeps the connection alive and no
//   stream is open. The handlers decide (ConnectionHandler::keep_alive).
// - ConnectionManagerConfig::unused_connection_timeout (5 min): no stream of a protocol outside
//   `background_protocols` has been open, whatever the handlers say.
//
// Inbound connections are limited at accept, before any handshake, by
// ConnectionManagerConfig (max_inbound counts them handshaking or established, in total and
// per IP, and the inbound rates), and while handshaking by ConnectionLimits::max_pending_incoming.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/core/token_bucket.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/transport/upgrader.hpp"

namespace libp2p::swarm {

using ConnectionRate = RateLimit;  // new connections a second

// Counts of connections at once; none: no limit. All are unset by default.
struct ConnectionLimits {
  // Inbound connections still handshaking (within ConnectionManagerConfig::max_inbound).
  std::optional<uint32_t> max_pending_incoming;
  // Dials under way (a dial that others join counts once).
  std::optional<uint32_t> max_pending_outgoing;
  // Established connections we dialled. Inbound ones: ConnectionManagerConfig::max_inbound.
  std::optional<uint32_t> max_established_outgoing;
  std::optional<uint32_t> max_established_per_peer;
  std::optional<uint32_t> max_established_total;
};

// What connections the swarm keeps (see connection_manager.hpp).
struct ConnectionManagerConfig {
  static constexpr uint32_t kDefaultMaxInbound = 512;
  static constexpr uint32_t kDefaultMaxInboundPerIp = 16;
  static constexpr uint32_t kDefaultHighWater = 192;
  static constexpr uint32_t kDefaultLowWater = 160;
  static constexpr std::chrono::seconds kDefaultGracePeriod{60};
  static constexpr std::chrono::seconds kDefaultTrimRetry{10};
  static constexpr std::chrono::minutes kDefaultUnusedConnectionTimeout{5};
  static constexpr size_t kDefaultRateBucketsKept = 1'024;
  static constexpr size_t kDefaultInboundUseCreditedPerIp = 2;

  // Inbound connections at once, handshaking or established; more are refused at accept.
  // Default 512.
  std::optional<uint32_t> max_inbound = kDefaultMaxInbound;
  // The same, per remote IP address. Relayed connections do not count (their address is
  // the relay's). Default 16.
  std::optional<uint32_t> max_inbound_per_ip = kDefaultMaxInboundPerIp;
  // Loopback peers are local processes: by default the per-IP limits leave them alone.
  bool per_ip_limit_covers_loopback = false;
  // New inbound connections admitted, in total and per remote IP (as max_inbound_per_ip
  // counts), before any handshake: a peer that opens and drops connections as fast as it
  // can costs us a handshake each. Past them a connection is closed at accept. Default: none.
  std::optional<ConnectionRate> inbound_rate;
  std::optional<ConnectionRate> inbound_rate_per_ip;
  // Per-IP rate buckets that refilled are dropped once there are this many. Default 1,024.
  size_t rate_buckets_kept = kDefaultRateBucketsKept;

  // Above `high_water` established connections (default 192) the least valuable ones are
  // closed until `low_water` (default 160) remain (see connection_manager.hpp for the order
  // and what is never closed); connections younger than `grace_period`
  // (default 60 s) are spared. When too few can be closed, the trim is tried again after
  // `trim_retry` (default 10 s).
  std::optional<uint32_t> high_water = kDefaultHighWater;
  uint32_t low_water = kDefaultLowWater;
  std::chrono::milliseconds grace_period = kDefaultGracePeriod;
  std::chrono::milliseconds trim_retry = kDefaultTrimRetry;

  // A connection without a stream in use for this long is closed, even when a handler
  // would keep it alive. Default 5 min; none: never.
  std::optional<std::chrono::milliseconds> unused_connection_timeout = kDefaultUnusedConnectionTimeout;
  // Streams of these protocols are no use (see connection_manager.hpp). Default: none.
  std::vector<std::string> background_protocols;
  // The remote's streams count as use (for trim and the unused rule) on at most this many
  // connections per remote IP (an IPv6 /64; relayed ones per relay; loopback as the per-IP
  // limits say), the ones it used last. Default 2.
  size_t inbound_use_credited_per_ip = kDefaultInboundUseCreditedPerIp;
};

struct SwarmConfig {
  static constexpr std::chrono::seconds kDefaultIdleConnectionTimeout{10};
  static constexpr std::chrono::seconds kDefaultStreamNegotiationTimeout{10};
  static constexpr size_t kDefaultMaxNegotiatingInboundStreams = 128;
  static constexpr std::chrono::seconds kDefaultDialTimeout{30};
  static constexpr size_t kDefaultDialConcurrency = 8;
  static constexpr size_t kDefaultMaxPendingEvents = 4'096;
  static constexpr std::chrono::seconds kDefaultRedundantConnectionGrace{5};
  static constexpr std::chrono::milliseconds kDefaultAcceptPauseStep{250};

  // The keep-alive rule: a connection that no handler keeps alive and that has no open
  // stream is closed after this long. Default 10 s.
  std::chrono::milliseconds idle_connection_timeout = kDefaultIdleConnectionTimeout;
  // multistream-select on one stream, inbound or outbound. Default 10 s.
  std::chrono::milliseconds stream_negotiation_timeout = kDefaultStreamNegotiationTimeout;
  // Inbound streams still negotiating, per connection; more are reset at once. Default 128.
  size_t max_negotiating_inbound_streams = kDefaultMaxNegotiatingInboundStreams;
  // A dial tries no further address after this long, and a connect still under way is cut
  // at that point (an upgrade in progress keeps its own time-out). Default 30 s; none: no
  // overall limit.
  std::optional<std::chrono::milliseconds> dial_timeout = kDefaultDialTimeout;
  // Addresses of one dial tried at once. Default 8.
  size_t dial_concurrency = kDefaultDialConcurrency;
  // Events waiting for the owner. While this many wait, the members' outboxes are left
  // alone (their events, dials and notices keep their order there) until the owner reads,
  // so a member that raises events faster than the owner takes them (Kademlia raises one per
  // request it serves) is held back instead of growing this queue. The swarm's own events
  // (connections, listeners) still queue. At least 1 whatever is set. Default 4,096.
  size_t max_pending_events = kDefaultMaxPendingEvents;
  // One connection per peer: when a further one to a peer is made (both sides dialled at
  // once, say), both sides keep the same one, which each can tell on its own: of two
  // dialled by different sides, the one the smaller peer id dialled, else the older. The
  // side with the greater peer id closes the other once it has been open this long and
  // neither side has a stream in use on it; members hear which one to use
  // (ConnectionEstablished::preferred). A direct connection beside an older relayed one is
  // no duplicate (it is what hole punching makes); a relayed one beside a direct one is.
  // Default 5 s.
  std::chrono::milliseconds redundant_connection_grace = kDefaultRedundantConnectionGrace;
  // While the inbound rate has no room, the accept loop looks again at least this often.
  // Default 250 ms.
  std::chrono::milliseconds accept_pause_step = kDefaultAcceptPauseStep;
  ConnectionLimits limits{};
  ConnectionManagerConfig manager{};
  UpgradeConfig upgrade{};
  TcpConfig tcp{};
};

}  // namespace libp2p::swarm
