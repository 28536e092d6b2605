#pragma once
// The swarm's state and the parts that work on it (internal to the swarm). Each part lives
// in a file of its own and says there on which strand it runs:
//   swarm.cpp               the façade, the event queue and the members' outboxes
//   listening.cpp           listeners, accept pacing and inbound admission
//   dialing.cpp             dials: conditions, joining, attempts and deadlines
//   connection_pool.cpp     established connections: limits, one per peer, idleness, trim
//   stream_negotiation.cpp  protocol routes and multistream-select on every stream
//   handler_context.cpp     what a handler holds of its connection
// All the state below belongs to the swarm strand; a dial's run and a connection's streams
// are shared with its connection strand as their comments say.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "libp2p/swarm/connection.hpp"
#include "libp2p/swarm/connection_manager.hpp"
#include "libp2p/swarm/dial_queue.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/transport/upgrader.hpp"

namespace libp2p::swarm {

class Swarm::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using Clock = std::chrono::steady_clock;

  Impl(boost::asio::any_io_executor executor, crypto::Ed25519Keypair identity, std::vector<NetworkBehaviourPtr> members,
       SwarmConfig config, std::vector<TransportPtr> transports);
  void start();
  void shutdown();

  // ---- state (swarm strand only)
  struct ListenerState {
    ListenerId id;
    ListenerPtr listener;
    std::vector<Multiaddr> addresses;
    bool closed = false;
  };
  // One dial on its connection strand: the addresses it tries at once, the attempts that
  // failed. Its fields other than `queue` are touched on that strand only.
  struct DialRun {
    ConnectionId id;
    std::optional<PeerId> peer;
    bool as_listener = false;
    size_t concurrency = 1;  // attempts at once
    boost::asio::any_io_executor strand;
    std::shared_ptr<DialQueue> queue;
    std::shared_ptr<const Upgrader> upgrader;
    std::vector<TransportPtr> transports;
    size_t running = 0;
    size_t running_direct = 0;
    bool won = false;
    std::vector<std::pair<size_t, AddressError>> failed;  // with the address's place
  };
  struct PendingDial {
    std::optional<PeerId> peer;
    bool joinable = false;  // its condition asked for no other dial of the peer
    std::shared_ptr<DialRun> run;
  };

  boost::asio::any_io_executor base_;
  boost::asio::any_io_executor strand_;
  PeerId local_peer_;
  SwarmConfig config_;
  std::set<PeerId> relayed_only_;  // peers dialled through relays only (Swarm::dial_only_through_relays)
  std::shared_ptr<const Upgrader> upgrader_;
  std::vector<TransportPtr> transports_;
  std::vector<NetworkBehaviourPtr> members_;
  ConnectionManager manager_;
  std::shared_ptr<const std::vector<std::string>> background_protocols_;
  boost::asio::steady_timer trim_timer_;
  std::unordered_map<ListenerId, std::shared_ptr<ListenerState>> listeners_;
  std::vector<ListenerId> listener_order_;
  std::unordered_map<ConnectionId, PendingDial> pending_dials_;
  size_t pending_inbound_ = 0;
  std::vector<std::shared_ptr<Connection>> connections_;  // in order of establishment
  std::vector<Multiaddr> external_;
  std::deque<SwarmEvent> events_;
  boost::asio::experimental::channel<void(boost::system::error_code)> wake_;
  uint64_t next_id_ = 1;
  bool draining_ = false;
  bool drain_posted_ = false;
  bool held_back_ = false;  // drain() stopped at max_pending_events; the owner's next read resumes it
  // The owner took an event: a drain held back by the event bound may go on.
  void event_taken();
  bool stopped_ = false;

  // ---- event queue and outboxes (swarm.cpp)
  uint64_t next_id() { return next_id_++; }
  boost::asio::any_io_executor new_connection_strand();
  void push_event(SwarmEvent ev);
  void tell_members(const FromSwarm& ev);
  template <class E>
  void report(E ev) {  // to every member in order, then out
    tell_members(FromSwarm(ev));
    push_event(SwarmEvent(std::move(ev)));
  }
  void schedule_drain();
  void drain();
  void handle_action(size_t member, ToSwarm item);
  void notify_handler(size_t member, const PeerId& peer, std::optional<ConnectionId> id, std::any event);
  void add_external(const Multiaddr& a);
  void remove_external(const Multiaddr& a);
  Transport* transport_for(const Multiaddr& a) const;

  // ---- listeners and inbound admission (listening.cpp)
  Result<ListenerId> listen_on(const Multiaddr& addr);
  static awaitable<void> listener_task(std::weak_ptr<Impl> weak, std::shared_ptr<ListenerState> st);
  void listener_closed(const std::shared_ptr<ListenerState>& st, std::optional<Error> reason);
  bool remove_listener(ListenerId id);
  void incoming(RawConnection raw);
  static awaitable<void> inbound_task(std::weak_ptr<Impl> weak, std::shared_ptr<const Upgrader> upgrader,
                                      ConnectionId id, RawConnection raw, boost::asio::any_io_executor strand,
                                      InboundAdmission admission);

  // ---- dials (dialing.cpp)
  Result<ConnectionId> dial(DialOpts opts);
  // `deferred`: set when the dial is refused because another dial of the peer, one it may
  // not join, runs.
  Result<ConnectionId> start_dial(ConnectionId id, DialOpts& opts, bool& deferred);
  bool dialing(const PeerId& p) const;
  bool non_joinable_dial(const PeerId& p) const;
  size_t dials_under_way() const;
  static void pump(std::weak_ptr<Impl> weak, std::shared_ptr<DialRun> run);
  static awaitable<void> attempt(std::weak_ptr<Impl> weak, std::shared_ptr<DialRun> run, DialQueue::Next next);
  static awaitable<Result<MuxedConnection>> connect(const DialRun& run, const Multiaddr& addr,
                                                    DialQueue::Deadline deadline);
  static awaitable<Result<RawConnection>> dial_before(Transport& transport, const Multiaddr& addr,
                                                      boost::asio::any_io_executor strand, Clock::time_point deadline);

  // ---- the connection pool (connection_pool.cpp)
  std::shared_ptr<Connection> find(ConnectionId id) const;
  uint32_t established_with(const PeerId& p) const;
  bool connected_for(const PeerId& p, std::span<const Multiaddr> addresses) const;
  void established(ConnectionId id, MuxedConnection up, Endpoint endpoint, boost::asio::any_io_executor strand,
                   std::optional<InboundAdmission> admission = std::nullopt);
  std::optional<Error> check_established_limits(const PeerId& peer, bool inbound) const;
  bool prefers(const Connection& a, const Connection& b, bool a_older) const;
  bool redundant(const Connection& c) const;
  void arm_redundancy_timer(const std::shared_ptr<Connection>& c);
  void close(const std::shared_ptr<Connection>& c, std::optional<Error> cause);
  bool disconnect(const PeerId& peer);
  bool busy(const Connection& c) const;
  void refresh_idle(const std::shared_ptr<Connection>& c);
  void arm_idle_timer(const std::shared_ptr<Connection>& c, Clock::time_point at);
  void on_idle_timer(const std::shared_ptr<Connection>& c);
  ConnectionUse use_of(const Connection& c) const;
  std::vector<ConnectionUse> credited_uses(const std::optional<std::string>& group) const;
  ConnectionUse credited_use_of(const Connection& c) const;
  void arm_use_timer(const std::shared_ptr<Connection>& c);
  void trim();
  static void close_session(const boost::asio::any_io_executor& strand, std::shared_ptr<yamux::Session> s);

  // ---- stream negotiation (stream_negotiation.cpp)
  static bool update_routes(Connection& c);
  void protocols_changed(const std::shared_ptr<Connection>& c);
  std::vector<std::string> accepted_protocols(const Connection& c) const;
  static awaitable<void> accept_streams(std::weak_ptr<Impl> weak, boost::asio::any_io_executor swarm_strand,
                                        std::weak_ptr<Connection> conn, std::weak_ptr<yamux::Session> session,
                                        std::shared_ptr<ConnectionStreams> streams, boost::asio::any_io_executor strand,
                                        SwarmConfig config);
  static awaitable<void> negotiate_inbound(std::weak_ptr<Impl> weak, boost::asio::any_io_executor swarm_strand,
                                           std::weak_ptr<Connection> conn, std::shared_ptr<ConnectionStreams> streams,
                                           std::shared_ptr<StreamLink> link, SwarmConfig config);
  static awaitable<Result<NegotiatedStream>> open_on_connection(std::weak_ptr<yamux::Session> session,
                                                                std::shared_ptr<ConnectionStreams> streams,
                                                                std::vector<std::string> protocols,
                                                                std::chrono::milliseconds timeout);

  // ---- the handler context (handler_context.cpp)
  class Context;
  HandlerContextPtr make_context(const std::shared_ptr<Connection>& c, size_t member);
  void handler_event(const std::shared_ptr<Connection>& c, size_t member, std::any event);
};

}  // namespace libp2p::swarm
