#pragma once
// What connections a swarm keeps: how many inbound ones it admits (in total and per remote
// IP, counted from the accept on, before any handshake), which ones it trims once there are
// more than a high water mark, and which unused ones it closes whatever their handlers say.
//
// "In use" is decided by this node: a stream it opened (or is opening) of a protocol outside
// `background_protocols` is open. The remote's streams of such protocols are a use too, but
// only for the few connections of each remote IP that it used last
// (`inbound_use_credited_per_ip`): a remote cannot keep more connections than that from trim
// and the unused rule by sending requests or holding streams. Background protocols are those
// that hold a stream for a connection's whole life or open one on a timer (gossip, ping,
// identify); they keep nothing open on their own. Protected peers (seeds, say) are never
// trimmed nor closed as unused, and trim spares the peers the members ask to keep
// (Kademlia's closest).
//
// Trim ranks what it may close by value: connections the remote dialled go before the ones
// this node dialled, each of them least recently used first.
//
// Pure bookkeeping on the swarm strand; the swarm's connection pool measures, arms the timers
// and closes. Its settings, ConnectionManagerConfig, are declared with the swarm's.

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
#include "libp2p/swarm/swarm_config.hpp"

namespace libp2p::swarm {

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
  std::chrono::steady_clock::time_point last_use;  // a stream of ours in use opened or closed
  bool in_use = false;                             // a stream of ours in use is open
  // The remote's streams of use, and the key of its IP (none: not bounded, loopback say).
  std::optional<std::chrono::steady_clock::time_point> last_inbound_use;
  bool inbound_in_use = false;
  std::optional<std::string> use_group;
  bool kept = false;  // a member asks to keep the peer: not trimmed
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

  // The key under which a connection from `remote` counts its inbound use: its IP (the /64
  // of an IPv6 one), the relay's address for a relayed one, none for loopback unless
  // per_ip_limit_covers_loopback.
  std::optional<std::string> use_group(const Multiaddr& remote) const;
  // Counts the remote's use as this node's own for at most inbound_use_credited_per_ip
  // connections of each group, those it used last (one with a stream open first).
  void credit_inbound_use(std::vector<ConnectionUse>& connections) const;

  // The connections to close now, least valuable first, so that at most low_water remain;
  // empty while there are high_water or fewer. Give it credited uses.
  std::vector<ConnectionId> select_for_trim(const std::vector<ConnectionUse>& connections, Clock::time_point now) const;
  bool over_high_water(size_t established) const { return config_.high_water && established > *config_.high_water; }

  // When `c` (credited) counts as unused if nothing changes; none while it is in use or may
  // not be closed.
  std::optional<Clock::time_point> unused_deadline(const ConnectionUse& c) const;

  bool is_background(const std::string& protocol) const;

 private:
  ConnectionManagerConfig config_;
  std::set<PeerId> protected_;
  void forget_full_rate_buckets(Clock::time_point now);

  uint32_t inbound_ = 0;
  std::map<std::string, uint32_t> per_ip_;
  std::optional<TokenBucket> rate_;
  std::map<std::string, TokenBucket> rate_per_ip_;
};

}  // namespace libp2p::swarm
