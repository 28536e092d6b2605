#pragma once
// The part of a protocol that holds its state for all peers. A member of the swarm decides
// on connections, makes a handler for each, hears every swarm event, and queues what it
// wants done in its outbox; the swarm drains the outboxes after every input, in member
// order and starting with the first member each time, one item at a time.

#include <any>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "libp2p/swarm/connection_handler.hpp"
#include "libp2p/swarm/dial_opts.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace libp2p::swarm {

// What a handler factory learns about a new connection.
struct EstablishedConnection {
  ConnectionId connection_id;
  PeerId peer;
  Endpoint endpoint;
  bool limited = false;
  HandlerContextPtr context;  // give it to the handler
};

// Items of the outbox.
namespace to_swarm {
struct GenerateEvent {  // leaves the swarm as BehaviourEvent
  std::any event;
};
struct Dial {
  DialOpts opts;
};
// To the member's handler on `connection`, or on any one connection to `peer`.
struct NotifyHandler {
  PeerId peer;
  std::optional<ConnectionId> connection;
  std::any event;
};
// `connection`, or every connection to `peer`.
struct CloseConnection {
  PeerId peer;
  std::optional<ConnectionId> connection;
};
struct NewExternalAddrCandidate {
  Multiaddr address;
};
struct ExternalAddrConfirmed {
  Multiaddr address;
};
struct ExternalAddrExpired {
  Multiaddr address;
};
struct ListenOn {
  Multiaddr address;
};
}  // namespace to_swarm

using ToSwarm = std::variant<to_swarm::GenerateEvent, to_swarm::Dial, to_swarm::NotifyHandler,
                             to_swarm::CloseConnection, to_swarm::NewExternalAddrCandidate,
                             to_swarm::ExternalAddrConfirmed, to_swarm::ExternalAddrExpired, to_swarm::ListenOn>;

class NetworkBehaviour {
 public:
  virtual ~NetworkBehaviour() = default;

  // An inbound connection before its upgrade; an error refuses it.
  virtual Result<void> handle_pending_inbound_connection(ConnectionId id, const Multiaddr& local_addr,
                                                         const Multiaddr& send_back_addr) {
    (void)id, (void)local_addr, (void)send_back_addr;
    return {};
  }
  // An outbound dial before it starts: more addresses to try for `peer` (appended after
  // the dial's own, member by member), or an error to refuse the dial.
  virtual Result<std::vector<Multiaddr>> handle_pending_outbound_connection(ConnectionId id,
                                                                            const std::optional<PeerId>& peer,
                                                                            std::span<const Multiaddr> addresses) {
    (void)id, (void)peer, (void)addresses;
    return std::vector<Multiaddr>{};
  }
  // The established connection's handler for this member, whichever side dialled
  // (c.endpoint.role says which); nullptr for none, an error refuses the connection. By
  // default a member has no handler.
  virtual Result<ConnectionHandlerPtr> handle_established_connection(const EstablishedConnection& c) {
    (void)c;
    return ConnectionHandlerPtr{};
  }
  // The swarm asks these; by default both are handle_established_connection. A member
  // overrides them only when the two sides get different handlers.
  virtual Result<ConnectionHandlerPtr> handle_established_inbound_connection(const EstablishedConnection& c) {
    return handle_established_connection(c);
  }
  virtual Result<ConnectionHandlerPtr> handle_established_outbound_connection(const EstablishedConnection& c) {
    return handle_established_connection(c);
  }

  // Peers whose connections the connection manager's trim leaves open (Kademlia: its
  // closest routing-table members). Asked at each trim, on the swarm strand.
  virtual std::vector<PeerId> peers_worth_keeping() const { return {}; }

  virtual void on_swarm_event(const FromSwarm& event) { (void)event; }
  // An event that this member's handler on `connection` emitted.
  virtual void on_connection_handler_event(const PeerId& peer, ConnectionId connection, std::any event) {
    (void)peer, (void)connection, (void)event;
  }

  // --- outbox; read by the swarm
  bool has_pending() const noexcept { return !outbox_.empty(); }
  std::optional<ToSwarm> take_pending() {
    if (outbox_.empty()) return std::nullopt;
    ToSwarm t = std::move(outbox_.front());
    outbox_.pop_front();
    return t;
  }
  // The swarm's wake-up, called on every push so that items queued outside an input
  // (from a timer, or by the owner calling the member) are drained too.
  void set_outbox_waker(std::function<void()> waker) { waker_ = std::move(waker); }
  // The swarm's strand, given when the member joins a swarm, before any other call, and
  // taken back when the swarm stops (the member may outlive the io_context).
  void set_swarm_executor(boost::asio::any_io_executor executor) {
    swarm_executor_ = std::move(executor);
    if (!swarm_executor_) on_swarm_detached();
  }

 protected:
  // Where a member keeps its timers; empty until the member joins a swarm.
  const boost::asio::any_io_executor& swarm_executor() const noexcept { return swarm_executor_; }
  // The swarm stopped: drop every timer made on swarm_executor().
  virtual void on_swarm_detached() {}

  void push(ToSwarm item) {
    outbox_.push_back(std::move(item));
    if (waker_) waker_();
  }
  void emit_event(std::any event) { push(to_swarm::GenerateEvent{std::move(event)}); }
  void dial(DialOpts opts) { push(to_swarm::Dial{std::move(opts)}); }
  void notify_handler(PeerId peer, std::optional<ConnectionId> connection, std::any event) {
    push(to_swarm::NotifyHandler{std::move(peer), connection, std::move(event)});
  }
  void close_connection(PeerId peer, std::optional<ConnectionId> connection = std::nullopt) {
    push(to_swarm::CloseConnection{std::move(peer), connection});
  }

 private:
  std::deque<ToSwarm> outbox_;
  std::function<void()> waker_;
  boost::asio::any_io_executor swarm_executor_;
};

using NetworkBehaviourPtr = std::shared_ptr<NetworkBehaviour>;

}  // namespace libp2p::swarm
