#pragma once
// Addresses of peers outside the routing table: peers that lookups and provider records
// named, and peers we dialled, so that a query can reach them. Bounded in peers (the one
// learnt first goes first) and in addresses per peer (the first ones heard stay).
//
// Threads: the member's, on the swarm strand.

#include <deque>
#include <span>
#include <unordered_map>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"

namespace libp2p::kad {

class AddressBook {
 public:
  // `local`: never remembered. Limits as KademliaConfig's address_book_* settings.
  AddressBook(const PeerId& local, size_t max_peers, size_t max_addresses_per_peer);

  void remember(const PeerId& peer, std::span<const Multiaddr> addresses);
  // Drops the peer's addresses (a dial to all of them failed) and its place in the line.
  void forget(const PeerId& peer);
  // The peer's addresses, in the order first heard; empty when none are known.
  std::span<const Multiaddr> find(const PeerId& peer) const;
  size_t size() const noexcept { return addresses_.size(); }

 private:
  PeerId local_;
  size_t max_peers_;
  size_t max_addresses_per_peer_;
  std::unordered_map<PeerId, std::vector<Multiaddr>> addresses_;
  std::deque<PeerId> order_;  // the order peers were learnt in, first first
};

// Appends `a` unless `into` already holds it.
void add_unique(std::vector<Multiaddr>& into, const Multiaddr& a);

}  // namespace libp2p::kad
