#pragma once
// Bootstrap peers ("seeds"): the configured addresses that carry a peer identity.

#include <map>
#include <string>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"

namespace vorsel {

struct Seed {
  libp2p::PeerId peer;     // the last /p2p/ component
  libp2p::Multiaddr addr;  // the whole address as configured
};

// In configuration order; texts that do not parse or carry no peer id are skipped.
// Nothing is trimmed.
std::vector<Seed> parse_seeds(const std::vector<std::string>& bootstrap_addrs);

// Peer id to address; a later seed with the same id replaces the earlier address.
std::map<libp2p::PeerId, libp2p::Multiaddr> seed_map(const std::vector<Seed>& seeds);

}  // namespace vorsel
