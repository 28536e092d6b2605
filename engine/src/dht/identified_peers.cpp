/*
 * Two maps are kept in step: peers_ finds an entry by peer, and by_recency_ orders the same peers
 * by the stamp held in the entry.
 */
#include "engine/src/dht/identified_peers.hpp"

#include <algorithm>

namespace vorsel {

// At least 1, since identified() evicts by_recency_.begin() when full, which needs a row to exist.
IdentifiedPeers::IdentifiedPeers(std::size_t max_peers, std::size_t max_addrs_per_peer)
    : max_peers_(std::max<std::size_t>(max_peers, 1)), max_addrs_(max_addrs_per_peer) {}

void IdentifiedPeers::identified(const libp2p::PeerId& peer, std::span<const libp2p::Multiaddr> addrs) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= max_peers_) {
      auto oldest = by_recency_.begin();
      peers_.erase(oldest->second);
      by_recency_.erase(oldest);
    }
    it = peers_.emplace(peer, Entry{}).first;
  } else {
    // The old stamp goes first, or the peer would hold two rows and could be evicted by the stale
    // one.
    by_recency_.erase(it->second.last);
  }
  it->second.last = next_++;
  by_recency_.emplace(it->second.last, peer);
  auto& known = it->second.addrs;
  for (const auto& a : addrs)
    if (known.size() < max_addrs_ && std::find(known.begin(), known.end(), a) == known.end()) known.push_back(a);
}

std::span<const libp2p::Multiaddr> IdentifiedPeers::addresses(const libp2p::PeerId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  return it->second.addrs;
}

}  // namespace vorsel
