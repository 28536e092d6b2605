#pragma once
// DCUtR on one relayed connection. As the side that was dialled over the relay it runs
// the exchange and asks its member to dial half a round trip after SYNC; as the side that
// dialled, it answers the exchange and asks to dial as soon as SYNC arrives.

#include <functional>
#include <memory>

#include "libp2p/protocols/dcutr/dcutr_config.hpp"
#include "libp2p/swarm/connection_handler.hpp"

namespace libp2p::dcutr {

// Handler to member.
struct DialRequest {
  std::vector<Multiaddr> addrs;  // the remote's, to dial now
};
struct ExchangeFailed {
  Error error;
};
// Member to handler: run the exchange again (initiating side only).
struct RetryAttempt {};

enum class HandlerRole { initiator, responder };

class Handler final : public swarm::ConnectionHandler {
 public:
  using AddressSource = std::function<std::vector<Multiaddr>()>;

  Handler(swarm::HandlerContextPtr context, HandlerRole role, Config config, AddressSource our_addrs);
  ~Handler() override;

  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(swarm::NegotiatedStream stream) override;
  void on_behaviour_event(std::any event) override;
  bool keep_alive() const override;
  void on_connection_closed() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace libp2p::dcutr
