#pragma once
// The outcome of one hole punch attempt.

#include "libp2p/core/error.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/swarm/connection_id.hpp"

namespace libp2p::dcutr {

struct Event {
  PeerId remote_peer;
  // The direct connection on success, or why this attempt failed.
  Result<swarm::ConnectionId> result;
};

}  // namespace libp2p::dcutr
