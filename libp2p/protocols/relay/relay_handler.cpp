/*
 * Passes each incoming stop stream to the member as an event; hop streams are opened by the member
 * itself.
 */
#include "libp2p/protocols/relay/relay_handler.hpp"

#include "libp2p/protocols/relay/relay_messages.hpp"

namespace libp2p::relay {

std::vector<std::string> Handler::inbound_protocols() const { return {std::string(kStopProtocol)}; }

void Handler::on_inbound_stream(swarm::NegotiatedStream stream) {
  conn_->ctx->emit(InboundStopStream{std::make_shared<swarm::NegotiatedStream>(std::move(stream))});
}

}  // namespace libp2p::relay
