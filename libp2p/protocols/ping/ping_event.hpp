#pragma once
// The outcome of one outbound ping.

#include <chrono>

#include "libp2p/core/error.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/swarm/connection_id.hpp"

namespace libp2p::ping {

struct Event {
  PeerId peer;
  swarm::ConnectionId connection;
  Result<std::chrono::nanoseconds> result;  // the round-trip time, or why the ping failed
};

}  // namespace libp2p::ping
