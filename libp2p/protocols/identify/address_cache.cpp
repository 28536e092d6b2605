/*
 * Keeps entries in a list ordered by last put, with a hash index of iterators into it; splicing
 * moves a node without invalidating its iterator.
 */
#include "libp2p/protocols/identify/address_cache.hpp"

namespace libp2p::identify {

void AddressCache::put(const PeerId& peer, std::vector<Multiaddr> addrs) {
  if (capacity_ == 0) return;
  if (auto it = index_.find(peer); it != index_.end()) {
    it->second->second = std::move(addrs);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    // The index goes first, since its key is read from the list node that pop_back destroys.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(peer, std::move(addrs));
  index_.emplace(peer, entries_.begin());
}

std::vector<Multiaddr> AddressCache::get(const PeerId& peer) const {
  auto it = index_.find(peer);
  if (it == index_.end()) return {};
  return it->second->second;
}

}  // namespace libp2p::identify
