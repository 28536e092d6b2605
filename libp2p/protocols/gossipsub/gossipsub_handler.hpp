#pragma once
// Gossipsub on one connection: one long-lived outbound stream carries our RPCs (opened
// when there is first something to send); every inbound stream is read in bursts of RPCs. A
// peer that sends an oversized or malformed RPC loses that stream only.

#include <functional>
#include <memory>
#include <variant>

#include "libp2p/protocols/gossipsub/gossipsub_config.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_router.hpp"
#include "libp2p/protocols/gossipsub/rpc_queue.hpp"
#include "libp2p/swarm/connection_handler.hpp"

namespace libp2p::gossipsub {

// Handler -> behaviour.
// The RPCs that arrived together on one stream, in order.
struct RpcsReceived {
  std::vector<pb::RPC> rpcs;
};
struct ProtocolNegotiated {
  PeerKind kind;
};
using HandlerEvent = std::variant<RpcsReceived, ProtocolNegotiated>;

class GossipsubHandler final : public swarm::ConnectionHandler {
 public:
  // `ignored` says, on the swarm strand, whether everything the peer sends is being ignored
  // (it is graylisted): its streams are then reset rather than read or left to fill.
  GossipsubHandler(swarm::HandlerContextPtr ctx, const GossipsubConfig& config, std::shared_ptr<RpcQueue> queue,
                   std::function<bool()> ignored = {});
  ~GossipsubHandler() override;

  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(swarm::NegotiatedStream stream) override;
  bool keep_alive() const override;
  void on_connection_closed() override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace libp2p::gossipsub
