#pragma once
// The connections a member knows of, by peer, as ConnectionEstablished and ConnectionClosed
// report them; and which one to use for a peer: the one both sides keep when a duplicate is
// closed, which is the oldest still open unless a later one came as preferred. Lives with
// its member on the swarm strand.

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/swarm/connection_id.hpp"

namespace libp2p::swarm {

class PeerConnections {
 public:
  using Map = std::unordered_map<PeerId, std::vector<ConnectionId>>;

  // True when it is the peer's first connection. One already listed is not listed twice.
  // A preferred one (ConnectionEstablished::preferred) is used from now on.
  bool add(const PeerId& peer, ConnectionId id, bool preferred = false) {
    auto& ids = by_peer_[peer];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      if (preferred) ids.insert(ids.begin(), id);
      else ids.push_back(id);
    }
    return ids.size() == 1;
  }
  // True when it was the peer's last connection.
  bool remove(const PeerId& peer, ConnectionId id) {
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return false;
    std::erase(it->second, id);
    if (!it->second.empty()) return false;
    by_peer_.erase(it);
    return true;
  }

  // The connection to use for `peer`; none while it has none.
  std::optional<ConnectionId> connection_to(const PeerId& peer) const {
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  bool contains(const PeerId& peer) const { return by_peer_.contains(peer); }
  const Map& all() const noexcept { return by_peer_; }

 private:
  Map by_peer_;  // never holds an empty list
};

}  // namespace libp2p::swarm
