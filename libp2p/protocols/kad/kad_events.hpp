#pragma once
// What the Kademlia member reports to the swarm's owner.

#include <variant>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_message.hpp"
#include "libp2p/protocols/kad/query_results.hpp"

namespace libp2p::kad {

// A step of a query the owner started: records and providers as they are found, then the
// end (step.last), or a failure.
struct OutboundQueryProgressed {
  QueryId id;
  QueryResult result;
  ProgressStep step;
};

// A peer asked us something; we answered it already.
struct InboundRequest {
  PeerId peer;
  MessageType type;
};

// A peer entered the routing table or had its entry refreshed.
struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = false;
  std::vector<Multiaddr> addresses;
  std::optional<PeerId> old_peer;  // the entry it replaced, if any
};

// A peer that speaks Kademlia but for which no address is known, so it cannot be routed to.
struct UnroutablePeer {
  PeerId peer;
};

// A peer that waits as a pending entry of a full bucket.
struct PendingRoutablePeer {
  PeerId peer;
  Multiaddr address;
};

// A provider announcement that waited for a slot (start_providing) has started.
struct ProvidingStarted {
  QueryId id;
};

struct ModeChanged {
  Mode new_mode;
};

using Event = std::variant<OutboundQueryProgressed, InboundRequest, RoutingUpdated, UnroutablePeer,
                           PendingRoutablePeer, ModeChanged, ProvidingStarted>;

}  // namespace libp2p::kad
