#pragma once
// Which of our own addresses the protocols may tell other peers. A node that must not
// reveal where it runs advertises only the relayed addresses it can be reached at: those
// name the relay, never the node's own interfaces.

#include <span>
#include <vector>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p {

enum class AddressPolicy {
  all,           // every listen and external address
  relayed_only,  // only addresses through a circuit relay (/p2p-circuit)
};

bool may_advertise(AddressPolicy policy, const Multiaddr& address);

// `addresses` without those the policy keeps back, in their order.
std::vector<Multiaddr> advertised_addresses(AddressPolicy policy, std::span<const Multiaddr> addresses);

}  // namespace libp2p
