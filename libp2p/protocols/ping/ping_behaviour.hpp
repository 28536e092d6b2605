#pragma once
// The ping member of a swarm: pings every connected peer and reports each outcome as a
// ping::Event (failures only, if the config says so).

#include "libp2p/protocols/ping/ping_config.hpp"
#include "libp2p/protocols/ping/ping_event.hpp"
#include "libp2p/swarm/network_behaviour.hpp"

namespace libp2p::ping {

class Behaviour final : public swarm::NetworkBehaviour {
 public:
  explicit Behaviour(Config config = {}) : config_(config) {}

  Result<swarm::ConnectionHandlerPtr> handle_established_connection(const swarm::EstablishedConnection& c) override;
  void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) override;

 private:
  Config config_;
};

}  // namespace libp2p::ping
