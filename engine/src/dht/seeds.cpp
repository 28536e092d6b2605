/*
 * Turns configured bootstrap texts into seeds, then indexes them by peer id. Two addresses of one
 * peer stay two entries in the list, while the map keeps the later one.
 */
#include "engine/src/dht/seeds.hpp"

namespace vorsel {

std::vector<Seed> parse_seeds(const std::vector<std::string>& bootstrap_addrs) {
  std::vector<Seed> out;
  for (const auto& text : bootstrap_addrs) {
    auto addr = libp2p::Multiaddr::parse(text);
    if (!addr) continue;
    auto peer = addr->last_peer_id();
    if (!peer) continue;
    out.push_back(Seed{std::move(*peer), std::move(*addr)});
  }
  return out;
}

std::map<libp2p::PeerId, libp2p::Multiaddr> seed_map(const std::vector<Seed>& seeds) {
  std::map<libp2p::PeerId, libp2p::Multiaddr> m;
  for (const auto& s : seeds) m.insert_or_assign(s.peer, s.addr);
  return m;
}

}  // namespace vorsel
