#pragma once
// The connections open to each peer, oldest first, and the one rule for which of them a
// request to the peer goes out on: the oldest.
//
// Threads: the member's, on the swarm strand.

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/swarm/connection_id.hpp"

namespace libp2p::kad {

class PeerConnections {
 public:
  void add(const PeerId& peer, swarm::ConnectionId id) { connections_[peer].push_back(id); }
  void remove(const PeerId& peer, swarm::ConnectionId id) {
    auto it = connections_.find(peer);
    if (it == connections_.end()) return;
    std::erase(it->second, id);
    if (it->second.empty()) connections_.erase(it);
  }
  bool connected(const PeerId& peer) const { return connections_.contains(peer); }
  // A connection to `peer`, or none when it has none.
  std::optional<swarm::ConnectionId> any(const PeerId& peer) const {
    auto it = connections_.find(peer);
    if (it == connections_.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  // Calls `f(peer, connection)` for every open connection.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [peer, ids] : connections_)
      for (auto id : ids) f(peer, id);
  }

 private:
  std::unordered_map<PeerId, std::vector<swarm::ConnectionId>> connections_;
};

}  // namespace libp2p::kad
