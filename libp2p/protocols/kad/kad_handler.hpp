#pragma once
// Kademlia on one connection: serves the peer's requests on its inbound streams (several
// per stream, one at a time, within the connection's InboundBudget; the answers come from
// the member's RequestServer) and sends our requests, a bounded number of streams at once,
// each stream carrying one request after another while requests keep coming.
//
// Threads: the swarm strand, like its member.

#include <functional>
#include <memory>
#include <optional>

#include "libp2p/core/ip_budgets.hpp"
#include "libp2p/core/token_bucket.hpp"
#include "libp2p/protocols/kad/inbound_budget.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_message.hpp"
#include "libp2p/swarm/connection_handler.hpp"

namespace libp2p::kad {

// State the member shares with its handlers; touched on the swarm strand only.
struct HandlerShared {
  explicit HandlerShared(const KademliaConfig& member_config) : config(member_config) {}

  // The member's settings as it was built: the handlers' limits are read here (protocol id,
  // message size, request time-out, streams at once, stream reuse, inbound budget).
  const KademliaConfig config;
  bool server = false;  // offers the protocol on inbound streams
  // The budget all connections' serving shares (config.inbound_budget_total); each
  // connection has its own beside it (config.inbound_budget_per_connection).
  std::optional<TokenBucket> budget_total =
      config.inbound_budget_total ? std::optional<TokenBucket>(*config.inbound_budget_total) : std::nullopt;
  // The connections' budgets and allowances shared per IP (config.inbound_budget_ips).
  std::optional<IpBudgets> budget_per_ip =
      config.inbound_budget_per_connection
          ? std::optional<IpBudgets>(std::in_place, *config.inbound_budget_per_connection, config.inbound_budget_ips)
          : std::nullopt;
  IpBudgets allowance_per_ip{config.inbound_allowance_per_connection.per_second > 0
                                 ? config.inbound_allowance_per_connection
                                 : RateLimit{1, 0},
                             config.inbound_budget_ips};
  // Answers one request from `peer`: the response to write, nullopt for a request that has
  // none (ADD_PROVIDER), or an error that refuses it (its stream is reset). Cleared when the
  // member goes away, so late streams find nobody to ask.
  std::function<Result<std::optional<KadMessage>>(const PeerId& peer, const Multiaddr& remote,
                                                  const KadMessage& request)>
      serve;
};

// Member to handler: send `message` on a new stream.
struct HandlerRequest {
  uint64_t id = 0;
  KadMessage message;
  bool expects_response = true;  // ADD_PROVIDER has no answer
};

// Member to handler: the mode changed, so the protocols it accepts did too.
struct ModeSwitched {};

// Handler to member.
struct HandlerResponse {
  uint64_t id = 0;
  Result<std::optional<KadMessage>> result;  // nullopt for a request without answer
};
// The peer accepted a Kademlia stream from us: it serves the protocol.
struct ProtocolConfirmed {};
// The peer refused the protocol.
struct ProtocolUnsupported {};

class Handler final : public swarm::ConnectionHandler {
 public:
  Handler(swarm::HandlerContextPtr context, std::shared_ptr<HandlerShared> shared);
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

}  // namespace libp2p::kad
