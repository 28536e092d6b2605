#pragma once
// Identify on one connection: asks the peer at once and then every interval, answers the
// peer's requests, takes its pushes, and pushes our information when told to.

#include <memory>

#include "libp2p/core/ip_budgets.hpp"
#include "libp2p/protocols/identify/local_info.hpp"
#include "libp2p/swarm/connection_handler.hpp"

namespace libp2p::identify {

// Sent by the behaviour to have the handler push our information.
struct PushRequest {};

class Handler final : public swarm::ConnectionHandler {
 public:
  // `pushes_per_ip`: the pushes the peer's IP may still send, shared by its connections; null
  // for none.
  Handler(swarm::HandlerContextPtr context, std::shared_ptr<const LocalInfo> local,
          IpBudgets* pushes_per_ip = nullptr);
  ~Handler() override;

  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(swarm::NegotiatedStream stream) override;
  void on_behaviour_event(std::any event) override;
  void on_local_protocols_changed() override;
  void on_connection_closed() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace libp2p::identify
