#pragma once
// Ping on one connection: pings the peer every interval, each time on a stream of its own,
// and echoes the peer's pings.

#include <memory>

#include "libp2p/protocols/ping/ping_config.hpp"
#include "libp2p/swarm/connection_handler.hpp"

namespace libp2p::ping {

class Handler final : public swarm::ConnectionHandler {
 public:
  Handler(swarm::HandlerContextPtr context, Config config);
  ~Handler() override;

  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(swarm::NegotiatedStream stream) override;
  void on_connection_closed() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace libp2p::ping
