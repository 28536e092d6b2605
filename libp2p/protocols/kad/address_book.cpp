#include "libp2p/protocols/kad/address_book.hpp"

#include <algorithm>

namespace libp2p::kad {

void add_unique(std::vector<Multiaddr>& into, const Multiaddr& a) {
  if (std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
}

AddressBook::AddressBook(const PeerId& local, size_t max_peers, size_t max_addresses_per_peer)
    : local_(local), max_peers_(max_peers), max_addresses_per_peer_(max_addresses_per_peer) {}

void AddressBook::remember(const PeerId& peer, std::span<const Multiaddr> addresses) {
  if (addresses.empty() || peer == local_ || max_peers_ == 0) return;
  auto [it, fresh] = addresses_.try_emplace(peer);
  if (fresh) {
    order_.push_back(peer);
    if (order_.size() > max_peers_) {
      addresses_.erase(order_.front());
      order_.pop_front();
      it = addresses_.find(peer);
    }
  }
  for (const auto& a : addresses)
    if (it->second.size() < max_addresses_per_peer_) add_unique(it->second, a);
}

void AddressBook::forget(const PeerId& peer) {
  // Out of the line too: a place left behind would later push out the peer's next entry
  // (or another peer's) before its time.
  if (addresses_.erase(peer) > 0) std::erase(order_, peer);
}

std::span<const Multiaddr> AddressBook::find(const PeerId& peer) const {
  auto it = addresses_.find(peer);
  if (it == addresses_.end()) return {};
  return it->second;
}

}  // namespace libp2p::kad
