#pragma once
// What the identify member reports, one event per exchange.

#include <string>
#include <variant>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/identify/identify_info.hpp"
#include "libp2p/swarm/connection_id.hpp"

namespace libp2p::identify {

// The peer's information: the answer to our request, or an update it pushed (merged
// into what we knew).
struct Received {
  PeerId peer;
  swarm::ConnectionId connection;
  IdentifyInfo info;
};

// We answered the peer's request.
struct Sent {
  PeerId peer;
  swarm::ConnectionId connection;
};

// We pushed our information to the peer.
struct Pushed {
  PeerId peer;
  swarm::ConnectionId connection;
  IdentifyInfo info;
};

// An exchange failed; only that exchange is lost, the connection stays.
struct Failed {
  PeerId peer;
  swarm::ConnectionId connection;
  std::string error;
};

using Event = std::variant<Received, Sent, Pushed, Failed>;

}  // namespace libp2p::identify
