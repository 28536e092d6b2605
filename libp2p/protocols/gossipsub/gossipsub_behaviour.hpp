#pragma once
// The gossipsub member of a swarm: the router plus one handler per connection and the
// heartbeat timer. Call it on the swarm strand, like every member.

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "libp2p/protocols/gossipsub/gossipsub_router.hpp"
#include "libp2p/swarm/network_behaviour.hpp"

namespace libp2p::gossipsub {

class GossipsubBehaviour final : public swarm::NetworkBehaviour {
 public:
  // Events leave the swarm as GossipsubEvent.
  GossipsubBehaviour(GossipsubConfig config, MessageAuthor author);
  ~GossipsubBehaviour() override;

  bool subscribe(const TopicId& topic);
  bool unsubscribe(const TopicId& topic);
  std::expected<MessageId, PublishError> publish(const TopicId& topic, Bytes data);
  void add_explicit_peer(const PeerId& peer);
  void remove_explicit_peer(const PeerId& peer);
  bool report_validation(const MessageId& id, MessageAcceptance acceptance);

  GossipsubRouter& router() noexcept { return router_; }

  Result<swarm::ConnectionHandlerPtr> handle_established_connection(const swarm::EstablishedConnection& c) override;
  void on_swarm_event(const swarm::FromSwarm& event) override;
  void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) override;

 private:
  void start_heartbeat(boost::asio::any_io_executor ex);
  void schedule_heartbeat(std::chrono::milliseconds after);
  void flush();
  ValidationReport report_for(const MessageId& id);

  GossipsubRouter router_;
  std::unique_ptr<boost::asio::steady_timer> heartbeat_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace libp2p::gossipsub
