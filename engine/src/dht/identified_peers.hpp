#pragma once
// The peers the node has had identify information from, with the addresses each listed, in
// the order first learnt. Bounded: a peer keeps at most `max_addrs_per_peer` addresses,
// and once `max_peers` are held, the one identified longest ago makes room for a new one.
// Connected peers identify again every interval, so what goes is what the node has not
// heard from for a while; a crowd of fresh identities cannot make the book grow without end.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel {

class IdentifiedPeers {
 public:
  IdentifiedPeers(std::size_t max_peers, std::size_t max_addrs_per_peer);

  // Identify information arrived from `peer` listing `addrs`.
  void identified(const libp2p::PeerId& peer, std::span<const libp2p::Multiaddr> addrs);
  bool contains(const libp2p::PeerId& peer) const { return peers_.contains(peer); }
  // Its addresses in the order first learnt; empty when the peer is not (or no longer) held.
  std::span<const libp2p::Multiaddr> addresses(const libp2p::PeerId& peer) const;
  std::size_t size() const noexcept { return peers_.size(); }

 private:
  struct Entry {
    std::vector<libp2p::Multiaddr> addrs;
    std::uint64_t last = 0;  // key in by_recency_
  };

  std::size_t max_peers_;
  std::size_t max_addrs_;
  std::unordered_map<libp2p::PeerId, Entry> peers_;
  std::map<std::uint64_t, libp2p::PeerId> by_recency_;  // oldest first
  std::uint64_t next_ = 0;
};

}  // namespace vorsel
