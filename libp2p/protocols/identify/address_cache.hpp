#pragma once
// The last known listen addresses of the most recently identified peers, so a later dial
// to one of them by peer id has somewhere to go.

#include <list>
#include <unordered_map>
#include <vector>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p::identify {

class AddressCache {
 public:
  explicit AddressCache(size_t capacity) : capacity_(capacity) {}

  // Replaces the peer's addresses and marks it most recent; the least recent peer is
  // dropped when the cache is full.
  void put(const PeerId& peer, std::vector<Multiaddr> addrs);
  // The peer's addresses (empty when unknown); does not change the order of recency.
  std::vector<Multiaddr> get(const PeerId& peer) const;
  size_t size() const noexcept { return index_.size(); }

 private:
  using Entry = std::pair<PeerId, std::vector<Multiaddr>>;
  size_t capacity_;
  std::list<Entry> entries_;  // most recent first
  std::unordered_map<PeerId, std::list<Entry>::iterator> index_;
};

}  // namespace libp2p::identify
