#pragma once
// The client's half on one connection: each request gets its own outbound stream, which
// carries the request and, except for UNREGISTER, the answer.

#include <memory>

#include "libp2p/protocols/rendezvous/rendezvous_codec.hpp"
#include "libp2p/protocols/rendezvous/rendezvous_config.hpp"
#include "libp2p/swarm/connection_handler.hpp"

namespace libp2p::rendezvous {

// Behaviour -> handler.
struct OutboundRequest {
  uint64_t id = 0;
  pb::Message message;
  bool expects_response = true;
};

// Handler -> behaviour; for UNREGISTER the response is an empty message.
struct RequestOutcome {
  uint64_t id = 0;
  Result<pb::Message> response;
};

class Handler final : public swarm::ConnectionHandler {
 public:
  Handler(swarm::HandlerContextPtr context, Config config);
  ~Handler() override;

  void on_behaviour_event(std::any event) override;
  bool keep_alive() const override;
  void on_connection_closed() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace libp2p::rendezvous
