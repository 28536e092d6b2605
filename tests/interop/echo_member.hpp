#pragma once
// A swarm member for the echo protocol: answers inbound echo streams and lets a test
// open echo streams on any connection it has.

#include <unordered_map>

#include "libp2p/swarm/network_behaviour.hpp"

namespace interop {

class EchoMember final : public libp2p::swarm::NetworkBehaviour {
 public:
  // The context of an open connection to `peer`, for opening streams; null if none.
  libp2p::swarm::HandlerContextPtr context_for(const libp2p::PeerId& peer) const;

  libp2p::Result<libp2p::swarm::ConnectionHandlerPtr> handle_established_inbound_connection(
      const libp2p::swarm::EstablishedConnection& c) override;
  libp2p::Result<libp2p::swarm::ConnectionHandlerPtr> handle_established_outbound_connection(
      const libp2p::swarm::EstablishedConnection& c) override;
  void on_swarm_event(const libp2p::swarm::FromSwarm& event) override;

 private:
  libp2p::Result<libp2p::swarm::ConnectionHandlerPtr> make_handler(const libp2p::swarm::EstablishedConnection& c);

  std::unordered_map<libp2p::swarm::ConnectionId, libp2p::swarm::HandlerContextPtr> contexts_;
};

}  // namespace interop
