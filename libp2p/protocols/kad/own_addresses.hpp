#pragma once
// The addresses that describe us in what we hand out (provider records, answers): the
// confirmed external ones first, then those we listen on, as far as the address policy
// lets them out.
//
// Threads: the member's, on the swarm strand.

#include <vector>

#include "libp2p/core/address_policy.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/protocols/kad/kad_message.hpp"

namespace libp2p::kad {

struct OwnAddresses {
  AddressPolicy policy = AddressPolicy::all;
  std::vector<Multiaddr> listen;
  std::vector<Multiaddr> external;  // confirmed by the swarm

  std::vector<Multiaddr> advertised() const;
  // The entry that describes the local peer.
  KadPeer as_peer(const PeerId& local) const { return KadPeer{local, advertised(), ConnectionType::connected}; }
};

}  // namespace libp2p::kad
