#pragma once
// What happens in the swarm. Members get the FromSwarm events (every member, in member
// order); the owner of the swarm gets SwarmEvent from Swarm::next_event.

#include <any>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/swarm/connection_id.hpp"
#include "libp2p/swarm/endpoint.hpp"

namespace libp2p::swarm {

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection_id;
  Endpoint endpoint;
  uint32_t num_established = 1;  // connections to the peer, this one included
  bool limited = false;
  // A further connection to the peer that both sides keep over the ones before it, which one
  // side closes (SwarmConfig::redundant_connection_grace): use this one from now on.
  bool preferred = false;
};

struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection_id;
  Endpoint endpoint;
  uint32_t num_established = 0;  // connections to the peer that remain
  std::optional<Error> cause;    // none for a local, orderly close
};

// An inbound connection is being set up.
struct IncomingConnection {
  ConnectionId connection_id;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
};

// An inbound connection failed before it was established (upgrade failed or timed out,
// refused by a member or a limit).
struct IncomingConnectionError {
  ConnectionId connection_id;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  Error error;
  std::optional<PeerId> peer;  // known when security had completed
};

struct AddressError {
  Multiaddr address;
  Error error;
};

// A dial failed: every address failed, or it could not start. `attempts` lists each
// address tried with its error, in order.
struct OutgoingConnectionError {
  ConnectionId connection_id;
  std::optional<PeerId> peer;
  Error error;
  std::vector<AddressError> attempts;
  // The dial was not made because another dial of the peer, one it may not join (a relayed
  // dial or a hole punch), runs: that dial's outcome decides, and until it comes the peer is
  // no more unreachable than before. No connection failed.
  bool deferred = false;
};

struct Dialing {
  std::optional<PeerId> peer;
  ConnectionId connection_id;
};

struct NewListenAddr {
  ListenerId listener_id;
  Multiaddr address;
};

struct ExpiredListenAddr {
  ListenerId listener_id;
  Multiaddr address;
};

struct ListenerClosed {
  ListenerId listener_id;
  std::vector<Multiaddr> addresses;  // its addresses, all expired now
  std::optional<Error> reason;       // none when closed locally
};

struct ListenerError {
  ListenerId listener_id;
  Error error;
};

// An address we might be reachable at (e.g. observed by a peer); not yet confirmed.
struct NewExternalAddrCandidate {
  Multiaddr address;
};
struct ExternalAddrConfirmed {
  Multiaddr address;
};
struct ExternalAddrExpired {
  Multiaddr address;
};

using FromSwarm = std::variant<ConnectionEstablished, ConnectionClosed, IncomingConnectionError,
                               OutgoingConnectionError, NewListenAddr, ExpiredListenAddr, ListenerClosed,
                               ListenerError, NewExternalAddrCandidate, ExternalAddrConfirmed,
                               ExternalAddrExpired>;

// An event of a member, by its index in member order; the owner knows its type.
struct BehaviourEvent {
  size_t member = 0;
  std::any event;
};

using SwarmEvent =
    std::variant<BehaviourEvent, ConnectionEstablished, ConnectionClosed, IncomingConnection,
                 IncomingConnectionError, OutgoingConnectionError, Dialing, NewListenAddr, ExpiredListenAddr,
                 ListenerClosed, ListenerError, NewExternalAddrCandidate, ExternalAddrConfirmed,
                 ExternalAddrExpired>;

}  // namespace libp2p::swarm
