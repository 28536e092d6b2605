/*
 * Gives each established connection its own ping Handler and forwards the Events those handlers
 * emit.
 */
#include "libp2p/protocols/ping/ping_behaviour.hpp"

#include "libp2p/protocols/ping/ping_handler.hpp"

namespace libp2p::ping {

Result<swarm::ConnectionHandlerPtr> Behaviour::handle_established_connection(const swarm::EstablishedConnection& c) {
  return std::make_unique<Handler>(c.context, config_);
}

void Behaviour::on_connection_handler_event(const PeerId&, swarm::ConnectionId, std::any event) {
  // The pointer form of any_cast yields null for another type, so such events are dropped without
  // throwing.
  if (auto* e = std::any_cast<Event>(&event)) emit_event(std::move(*e));
}

}  // namespace libp2p::ping
