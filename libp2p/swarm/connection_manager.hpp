#pragma once
// What connections a swarm keeps: how many inbound ones it admits (in total and per remote
// IP, counted from the accept on, before any handshake), which ones it trims once there are
// more than a high water mark, and which idle ones it closes whatever their handlers say.
//
// "In use" means a stream of a protocol outside `background_protocols` is open: such a
// connection is never trimmed and never idle. Background protocols are those that hold a
// stream for a connection's whole life or open one on a timer (gossip, ping, identify); they
// keep nothing open on their own. Protected peers (seeds, say) are never trimmed nor closed
// for idleness.
//
// Pure bookkeeping on the swarm strand; the swarm measures, arms the timers and closes.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/token_bucket.hpp"
#include "libp2p/swarm/connection_id.hpp"
#include "libp2p/swarm/endpoint.hpp"

namespace libp2p::swarm {

using ConnectionRate = RateLimit;  // new connections a second

struct ConnectionManagerConfig {
  static constexpr uint32_t kDefaultMaxInbound = 512;
  static constexpr uint32_t kDefaultMaxInboundPerIp = 16;
  static constexpr uint32_t kDefaultHighWater = 192;
  static constexpr uint32_t kDefaultLowWater = 160;
  static constexpr std::chrono::seconds kDefaultGracePeriod{60};
  static constexpr std::chrono::seconds kDefaultTrimRetry{10};
  static constexpr std::chrono::minutes kDefaultIdleTimeout{5};

  // Inbound connections at once, handshaking or established; more are refused at accept.
  std::optional<uint32_t> max_inbound = kDefaultMaxInbound;
  // The same, per remote IP address. Relayed connections do not count (their address is
  // the relay's).
  std::optional<uint32_t> max_inbound_per_ip = kDefaultMaxInboundPerIp;
  // Loopback peers are local processes: by default the per-IP limits leave them alone.
  bool per_ip_limit_covers_loopback = false;
  // New inbound connections admitted, in total and per remote IP (as max_inbound_per_ip
  // counts), before any handshake: a peer that opens and drops connections as fast as it
  // can costs us a handshake each. Past them a connection is closed at accept.
  std::optional<ConnectionRate> inbound_rate;
  std::optional<ConnectionRate> inbound_rate_per_ip;

  // Above `high_water` established connections the least useful ones are closed until
  // `low_water` remain; connections younger than `grace_period` are spared. When too few
  // can be closed, the trim is tried again after `trim_retry`.
  std::optional<uint32_t> high_water = kDefaultHighWater;
  uint32_t low_water = kDefaultLowWater;
  std::chrono::milliseconds grace_period = kDefaultGracePeriod;
  std::chrono::milliseconds trim_retry = kDefaultTrimRetry;

  // A connection without a stream in use for this long is closed, even when a handler
  // would keep it alive.
  std::optional<std::chrono::milliseconds> idle_timeout = kDefaultIdleTimeout;
  std::vector<std::string> background_protocols;
};

// An inbound connection's place in the counts, from accept to close.
struct InboundAdmission {
  std::optional<std::string> ip;  // the key counted per IP, when one was
};

// What the manager needs to know of one established connection.
struct ConnectionUse {
  ConnectionId id;
  PeerId peer;
  Role role = Role::dialer;
  std::chrono::steady_clock::time_point established;
  std::chrono::steady_clock::time_point last_use;  // a stream in use opened or closed
  bool in_use = false;
};

class ConnectionManager {
 public:
  using Clock = TokenBucket::Clock;

  explicit ConnectionManager(ConnectionManagerConfig config = {});

  const ConnectionManagerConfig& config() const noexcept { return config_; }

  void protect(const PeerId& peer) { protected_.insert(peer); }
  void unprotect(const PeerId& peer) { protected_.erase(peer); }
  bool is_protected(const PeerId& peer) const { return protected_.contains(peer); }

  // Counts a new inbound connection from `remote`, or says why it is refused
  // (Errc::limit_reached). Give the admission back with release() when it ends.
  Result<InboundAdmission> admit_inbound(const Multiaddr& remote, Clock::time_point now = Clock::now());
  void release(const InboundAdmission& admission);
  // While the total inbound rate has no room, how long until it has: the swarm accepts no
  // connection meanwhile, so a flood waits in the system's backlog instead of costing an
  // accept and a close each. Zero when there is room or no rate is set.
  Clock::duration inbound_rate_wait(Clock::time_point now = Clock::now());
  uint32_t inbound() const noexcept { return inbound_; }

  // The connections to close now, least useful first, so that at most low_water remain;
  // empty while there are high_water or fewer. The least useful: not in use longest.
  std::vector<ConnectionId> select_for_trim(const std::vector<ConnectionUse>& connections, Clock::time_point now) const;
  bool over_high_water(size_t established) const { return config_.high_water && established > *config_.high_water; }

  // When `c` turns idle if nothing changes; none while it is in use or may not be closed.
  std::optional<Clock::time_point> idle_deadline(const ConnectionUse& c) const;

  bool is_background(const std::string& protocol) const;

 private:
  ConnectionManagerConfig config_;
  std::set<PeerId> protected_;
  // Per-IP rate buckets that refilled are dropped once there are this many.
  static constexpr size_t kRateBucketsKept = 1'024;
  void forget_full_rate_buckets(Clock::time_point now);

  uint32_t inbound_ = 0;
  std::map<std::string, uint32_t> per_ip_;
  std::optional<TokenBucket> rate_;
  std::map<std::string, TokenBucket> rate_per_ip_;
};

}  // namespace libp2p::swarm
