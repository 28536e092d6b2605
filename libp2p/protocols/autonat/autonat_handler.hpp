#pragma once
// AutoNAT on one connection: sends our dial request when the member asks for a probe, and
// reads a client's request, hands it to the member and writes back the member's answer.

#include <memory>

#include "libp2p/protocols/autonat/autonat_config.hpp"
#include "libp2p/protocols/autonat/autonat_events.hpp"
#include "libp2p/swarm/connection_handler.hpp"

namespace libp2p::autonat {

// Member to handler.
struct StartProbe {
  ProbeId probe_id;
  DialRequest request;
};
struct AnswerDial {
  uint64_t token = 0;
  DialResponse response;
};

// Handler to member.
struct ProbeOutcome {
  ProbeId probe_id;
  Result<DialResponse> response;
};
struct DialRequestReceived {
  uint64_t token = 0;  // names the stream waiting for AnswerDial
  DialRequest request;
  Multiaddr observed;  // the client's address as this connection sees it
  bool limited = false;
};

class Handler final : public swarm::ConnectionHandler {
 public:
  Handler(swarm::HandlerContextPtr context, const Config& config);
  ~Handler() override;

  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(swarm::NegotiatedStream stream) override;
  void on_behaviour_event(std::any event) override;
  void on_connection_closed() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace libp2p::autonat
