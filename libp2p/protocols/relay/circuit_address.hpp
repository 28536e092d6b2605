#pragma once
// Relayed addresses: RELAY_ADDR/p2p/RELAY/p2p-circuit[/p2p/TARGET].

#include <optional>

#include "libp2p/core/multiaddr.hpp"

namespace libp2p::relay {

struct CircuitAddress {
  Multiaddr relay_addr;  // how to reach the relay, its /p2p/ part included; may be only that
  PeerId relay;
  std::optional<PeerId> target;  // absent for a listen address
};

// Refuses addresses without exactly one p2p-circuit, without the relay's peer id right
// before it, or with anything but one /p2p/ after it.
Result<CircuitAddress> parse_circuit_address(const Multiaddr& addr);

}  // namespace libp2p::relay
