#pragma once
// The request-response member of a swarm, generic over its codec. send_request dials the
// peer when it is not connected; each exchange gets a fresh stream on a connection to the
// peer and ends in exactly one event: a response or an outbound failure for requests we
// sent; an inbound request (with its response channel) followed by a response-sent or an
// inbound failure for requests we received. A request refused by the inbound budget ends in
// no event: it is answered with the busy response, when the protocol has one, or its stream
// is reset. A request we send has one deadline, the request time-out counted from
// send_request: waiting for a dial or for a free stream counts too.

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "libp2p/protocols/request_response/request_response_event.hpp"
#include "libp2p/protocols/request_response/request_response_handler.hpp"
#include "libp2p/swarm/network_behaviour.hpp"
#include "libp2p/swarm/peer_connections.hpp"

namespace libp2p::request_response {

template <class Req, class Resp>
class Behaviour final : public swarm::NetworkBehaviour {
 public:
  using EventType = Event<Req, Resp>;
  using Msg = HandlerMessages<Req, Resp>;

  // `busy_response` answers a request that the inbound budget refuses; without one the
  // refused request's stream is reset.
  Behaviour(CodecPtr<Req, Resp> codec, RequestResponseConfig config, std::optional<Resp> busy_response = std::nullopt)
      : codec_(std::move(codec)),
        config_(std::move(config)),
        budget_(InboundBudget::create(config_.inbound_budget)),
        busy_response_(std::make_shared<const std::optional<Resp>>(std::move(busy_response))) {
    if (config_.abandoned_responses)
      abandoned_per_ip_ = std::make_shared<IpBudgets>(*config_.abandoned_responses, config_.abandoned_response_ips);
  }

  const RequestResponseConfig& config() const noexcept { return config_; }
  // What inbound exchanges hold now and have held at most; read on the swarm strand.
  const InboundBudget& inbound_budget() const noexcept { return *budget_; }

  OutboundRequestId send_request(const PeerId& peer, Req request) {
    OutboundRequestId id{next_outbound_++};
    const auto deadline = Clock::now() + config_.request_timeout;
    if (auto c = connections_.connection_to(peer)) {
      dispatch(peer, *c, id, std::move(request), deadline);
    } else {
      auto& waiting = pending_dial_[peer];
      bool dial_needed = waiting.empty();
      waiting.push_back({id, std::move(request), deadline});
      arm_dial_wait_timer();
      if (dial_needed) {
        // Joins a dial of the peer already under way.
        dial(swarm::DialOpts::peer_id(peer));
      }
    }
    return id;
  }

  // Answers an inbound request; gives the response back when the requester can no longer
  // receive it (stream failed or timed out, connection gone).
  std::optional<Resp> send_response(ResponseChannel<Resp>& channel, Resp response) {
    return channel.send(std::move(response));
  }

  // Addresses offered when dialling `peer` for a request.
  void add_address(const PeerId& peer, Multiaddr addr) {
    auto& v = addresses_[peer];
    if (std::find(v.begin(), v.end(), addr) == v.end()) v.push_back(std::move(addr));
  }
  void remove_address(const PeerId& peer, const Multiaddr& addr) {
    if (auto it = addresses_.find(peer); it != addresses_.end()) std::erase(it->second, addr);
  }

  bool is_connected(const PeerId& peer) const { return connections_.contains(peer); }
  bool is_pending_outbound(const OutboundRequestId& id) const {
    if (outbound_.contains(id)) return true;
    for (const auto& [_, v] : pending_dial_)
      for (const auto& p : v)
        if (p.id == id) return true;
    return false;
  }

  // --- NetworkBehaviour
  Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId,
                                                                    const std::optional<PeerId>& peer,
                                                                    std::span<const Multiaddr>) override {
    if (!peer) return std::vector<Multiaddr>{};
    auto it = addresses_.find(*peer);
    return it == addresses_.end() ? std::vector<Multiaddr>{} : it->second;
  }
  Result<swarm::ConnectionHandlerPtr> handle_established_connection(const swarm::EstablishedConnection& c) override {
    return swarm::ConnectionHandlerPtr(std::make_unique<Handler<Req, Resp>>(
        c.context, codec_, config_, next_inbound_, budget_, busy_response_, abandoned_per_ip_));
  }

  void on_swarm_event(const swarm::FromSwarm& event) override {
    if (auto* e = std::get_if<swarm::ConnectionEstablished>(&event)) {
      connections_.add(e->peer, e->connection_id, e->preferred);
      flush_pending(e->peer);
    } else if (auto* e = std::get_if<swarm::ConnectionClosed>(&event)) {
      connection_closed(e->peer, e->connection_id);
    } else if (auto* e = std::get_if<swarm::OutgoingConnectionError>(&event)) {
      // A dial left to another under way: the requests wait for that one's outcome.
      if (!e->peer || e->deferred) return;
      if (is_connected(*e->peer)) return flush_pending(*e->peer);
      auto it = pending_dial_.find(*e->peer);
      if (it == pending_dial_.end()) return;
      auto waiting = std::move(it->second);
      pending_dial_.erase(it);
      for (auto& p : waiting)
        emit_event(EventType(OutboundFailureEvent{*e->peer, std::nullopt, p.id, OutboundFailure::dial_failure()}));
    }
  }

  void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId conn, std::any event) override {
    auto* m = std::any_cast<typename Msg::FromHandler>(&event);
    if (!m) return;
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, typename Msg::Received>) {
            inbound_[conn].insert(e.id);
            emit_event(EventType(InboundRequest<Req, Resp>{peer, conn, e.id, std::move(e.request), std::move(e.channel)}));
          } else if constexpr (std::is_same_v<T, typename Msg::Responded>) {
            if (!outbound_.erase(e.id)) return;
            emit_event(EventType(ResponseReceived<Resp>{peer, conn, e.id, std::move(e.response)}));
          } else if constexpr (std::is_same_v<T, typename Msg::OutboundFailed>) {
            if (!outbound_.erase(e.id)) return;
            emit_event(EventType(OutboundFailureEvent{peer, conn, e.id, std::move(e.error)}));
          } else if constexpr (std::is_same_v<T, typename Msg::InboundFailed>) {
            if (auto it = inbound_.find(conn); it != inbound_.end()) it->second.erase(e.id);
            emit_event(EventType(InboundFailureEvent{peer, conn, e.id, std::move(e.error)}));
          } else if constexpr (std::is_same_v<T, typename Msg::Sent>) {
            if (auto it = inbound_.find(conn); it != inbound_.end()) it->second.erase(e.id);
            emit_event(EventType(ResponseSentEvent{peer, conn, e.id}));
          }
        },
        *m);
  }

 protected:
  void on_swarm_detached() override {
    dial_wait_timer_.reset();
    dial_wait_armed_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    OutboundRequestId id;
    Req request;
    Clock::time_point deadline;
  };
  struct InFlight {
    PeerId peer;
    swarm::ConnectionId connection;
  };

  void dispatch(const PeerId& peer, swarm::ConnectionId conn, OutboundRequestId id, Req request,
                Clock::time_point deadline) {
    outbound_.emplace(id, InFlight{peer, conn});
    notify_handler(peer, conn, typename Msg::SendRequest{id, std::move(request), deadline});
  }

  // Requests still waiting for a connection fail as timed out at their deadline; one timer
  // for the earliest of them.
  void arm_dial_wait_timer() {
    if (!swarm_executor()) return;  // not in a swarm: nothing can be dialled either
    std::optional<Clock::time_point> earliest;
    for (const auto& [_, v] : pending_dial_)
      for (const auto& w : v)
        if (!earliest || w.deadline < *earliest) earliest = w.deadline;
    if (!earliest) return;
    if (!dial_wait_timer_) dial_wait_timer_.emplace(swarm_executor());
    if (dial_wait_armed_ && dial_wait_timer_->expiry() <= *earliest) return;
    dial_wait_armed_ = true;
    dial_wait_timer_->expires_at(*earliest);
    dial_wait_timer_->async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code& ec) {
      if (ec || !alive.lock()) return;
      dial_wait_armed_ = false;
      expire_dial_waits();
    });
  }

  void expire_dial_waits() {
    const auto now = Clock::now();
    for (auto it = pending_dial_.begin(); it != pending_dial_.end();) {
      const PeerId peer = it->first;
      auto& v = it->second;
      std::vector<OutboundRequestId> expired;
      std::erase_if(v, [&](const Waiting& w) {
        if (w.deadline > now) return false;
        expired.push_back(w.id);
        return true;
      });
      it = v.empty() ? pending_dial_.erase(it) : std::next(it);
      for (const auto& id : expired)
        emit_event(EventType(OutboundFailureEvent{peer, std::nullopt, id, OutboundFailure::timeout()}));
    }
    arm_dial_wait_timer();
  }

  void flush_pending(const PeerId& peer) {
    auto it = pending_dial_.find(peer);
    auto c = connections_.connection_to(peer);
    if (it == pending_dial_.end() || !c) return;
    auto waiting = std::move(it->second);
    pending_dial_.erase(it);
    for (auto& p : waiting) dispatch(peer, *c, p.id, std::move(p.request), p.deadline);
  }

  void connection_closed(const PeerId& peer, swarm::ConnectionId conn) {
    connections_.remove(peer, conn);
    std::vector<OutboundRequestId> lost;
    for (const auto& [id, f] : outbound_)
      if (f.connection == conn) lost.push_back(id);
    for (const auto& id : lost) {
      outbound_.erase(id);
      emit_event(EventType(OutboundFailureEvent{peer, conn, id, OutboundFailure::connection_closed()}));
    }
    if (auto it = inbound_.find(conn); it != inbound_.end()) {
      auto ids = std::move(it->second);
      inbound_.erase(it);
      for (const auto& id : ids)
        emit_event(EventType(InboundFailureEvent{peer, conn, id, InboundFailure::connection_closed()}));
    }
  }

  CodecPtr<Req, Resp> codec_;
  RequestResponseConfig config_;
  InboundBudgetPtr budget_;
  std::shared_ptr<const std::optional<Resp>> busy_response_;
  std::shared_ptr<IpBudgets> abandoned_per_ip_;  // answers left unread, per IP
  uint64_t next_outbound_ = 1;
  std::shared_ptr<uint64_t> next_inbound_ = std::make_shared<uint64_t>(1);
  swarm::PeerConnections connections_;
  std::unordered_map<PeerId, std::vector<Waiting>> pending_dial_;
  std::map<OutboundRequestId, InFlight> outbound_;
  std::unordered_map<swarm::ConnectionId, std::set<InboundRequestId>> inbound_;
  std::unordered_map<PeerId, std::vector<Multiaddr>> addresses_;
  std::optional<boost::asio::steady_timer> dial_wait_timer_;
  bool dial_wait_armed_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // the timer's callback checks it
};

}  // namespace libp2p::request_response
