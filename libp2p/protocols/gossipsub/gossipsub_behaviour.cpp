/*
 * Connects the gossipsub router to the swarm. Calls from the application, connection changes and
 * handler events go into router_, and flush() then carries out what the router queued: events for
 * the owner and peers to dial. The heartbeat timer, created with the first connection, drives the
 * router's periodic work the same way. Callbacks that may outlive this object share the alive_
 * flag and test it before touching members.
 */
#include "libp2p/protocols/gossipsub/gossipsub_behaviour.hpp"

#include <boost/asio/post.hpp>

#include "libp2p/protocols/gossipsub/gossipsub_handler.hpp"

namespace libp2p::gossipsub {

GossipsubBehaviour::GossipsubBehaviour(GossipsubConfig config, MessageAuthor author)
    : router_(std::move(config), std::move(author)) {}

// The flag is cleared before the cancel because cancelling can't recall a timer handler that is
// already queued with success; that handler still runs and must find false.
GossipsubBehaviour::~GossipsubBehaviour() {
  *alive_ = false;
  if (heartbeat_) heartbeat_->cancel();
}

bool GossipsubBehaviour::subscribe(const TopicId& topic) {
  bool r = router_.subscribe(topic);
  flush();
  return r;
}

bool GossipsubBehaviour::unsubscribe(const TopicId& topic) {
  bool r = router_.unsubscribe(topic);
  flush();
  return r;
}

std::expected<MessageId, PublishError> GossipsubBehaviour::publish(const TopicId& topic, Bytes data) {
  auto r = router_.publish(topic, std::move(data));
  flush();
  return r;
}

void GossipsubBehaviour::add_explicit_peer(const PeerId& peer) {
  router_.add_explicit_peer(peer);
  flush();
}

void GossipsubBehaviour::remove_explicit_peer(const PeerId& peer) { router_.remove_explicit_peer(peer); }

bool GossipsubBehaviour::report_validation(const MessageId& id, MessageAcceptance acceptance) {
  bool r = router_.report_validation(id, acceptance);
  flush();
  return r;
}

// Dereferences heartbeat_, so the timer must exist; flush() checks that before calling.
ValidationReport GossipsubBehaviour::report_for(const MessageId& id) {
  // The verdict may come from any thread; it is applied on the swarm strand, where the
  // heartbeat runs, and not at all once this member is gone.
  return ValidationReport([this, weak = std::weak_ptr<bool>(alive_), ex = heartbeat_->get_executor(),
                           id](MessageAcceptance a) {
    auto alive = weak.lock();
    if (!alive) return;
    // The flag is tested again inside the posted task, since the destructor may run between the
    // post and its execution. Holding `alive` keeps only the flag readable, not this object.
    boost::asio::post(ex, [this, alive, id, a] {
      if (*alive) report_validation(id, a);
    });
  });
}

Result<swarm::ConnectionHandlerPtr> GossipsubBehaviour::handle_established_connection(
    const swarm::EstablishedConnection& c) {
  const bool outbound = c.endpoint.role == swarm::Role::dialer;
  auto ex = c.context->executor();
  // The swarm strand is first known here; the heartbeat runs on it.
  if (!heartbeat_) start_heartbeat(ex);
  // The router and the handler share this queue: the router gets it here, and the handler's write
  // loop takes batches from it.
  auto queue = std::make_shared<RpcQueue>(ex, router_.config().send_queue_size, router_.config().send_queue_bytes,
                                          router_.send_budget());
  router_.add_connection(c.peer, c.connection_id.value, outbound, queue, c.endpoint.remote_addr);
  flush();
  // Holds the flag weakly and answers false once this object is gone, so a handler that outlives
  // it never reaches router_.
  auto ignored = [this, alive = std::weak_ptr<bool>(alive_), peer = c.peer] {
    auto a = alive.lock();
    return a && *a && router_.graylisted(peer);
  };
  return swarm::ConnectionHandlerPtr(std::make_unique<GossipsubHandler>(c.context, router_.config(), queue, ignored));
}

void GossipsubBehaviour::on_swarm_event(const swarm::FromSwarm& event) {
  if (auto* e = std::get_if<swarm::ConnectionClosed>(&event)) {
    router_.remove_connection(e->peer, e->connection_id.value);
    flush();
  }
}

// An event of another type makes the any_cast return null and is skipped. A batch of RPCs is
// handled in full before the single flush, and the handler's read loop waits for this turn before
// reading more.
void GossipsubBehaviour::on_connection_handler_event(const PeerId& peer, swarm::ConnectionId, std::any event) {
  auto* e = std::any_cast<HandlerEvent>(&event);
  if (!e) return;
  if (auto* received = std::get_if<RpcsReceived>(e)) {
    for (const auto& rpc : received->rpcs) router_.handle_rpc(peer, rpc);
  } else if (auto* n = std::get_if<ProtocolNegotiated>(e)) {
    router_.set_peer_kind(peer, n->kind);
  }
  flush();
}

void GossipsubBehaviour::start_heartbeat(boost::asio::any_io_executor ex) {
  heartbeat_ = std::make_unique<boost::asio::steady_timer>(ex);
  schedule_heartbeat(router_.config().heartbeat_initial_delay);
}

// Each run arms the next one, so the interval counts from the end of the heartbeat's work. By
// default the first wait is 100 ms and later ones 1 s. A cancelled wait arrives with an error and
// ends the chain.
void GossipsubBehaviour::schedule_heartbeat(std::chrono::milliseconds after) {
  heartbeat_->expires_after(after);
  heartbeat_->async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive) return;
    router_.heartbeat();
    flush();
    schedule_heartbeat(router_.config().heartbeat_interval);
  });
}

void GossipsubBehaviour::flush() {
  while (auto e = router_.next_event()) {
    // The verdict callback is attached before the event is moved out, and only when validation is
    // on and there is a timer whose executor it can post to.
    if (auto* m = std::get_if<MessageEvent>(&*e); m && router_.config().validate_messages && heartbeat_)
      m->validation = report_for(m->message_id);
    emit_event(std::move(*e));
  }
  for (auto& p : router_.take_dial_requests()) dial(swarm::DialOpts::peer_id(std::move(p)));
}

}  // namespace libp2p::gossipsub
