#include "libp2p/swarm/swarm.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <unordered_map>

#include "libp2p/multistream/multistream.hpp"
#include "libp2p/swarm/connection.hpp"
#include "libp2p/swarm/dial_queue.hpp"
#include "libp2p/transport/tcp_transport.hpp"

namespace libp2p::swarm {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

Error dial_error(const std::optional<PeerId>& peer, const std::vector<AddressError>& attempts) {
  std::string target = peer ? peer->to_string() : attempts.empty() ? std::string("?") : attempts[0].address.to_string();
  if (attempts.size() == 1) {
    Error e = attempts[0].error;
    return std::move(e.context("failed to dial " + target));
  }
  std::string detail;
  for (const auto& a : attempts) {
    if (!detail.empty()) detail += "; ";
    detail += a.address.to_string() + ": " + a.error.full();
  }
  Errc code = attempts.empty() ? Errc::failed : attempts.back().error.code();
  Error e(code, detail);
  return std::move(e.context("failed to dial " + target + ": all " + std::to_string(attempts.size()) +
                             " addresses failed"));
}

// Runs `op` on the current executor, resetting `stream` if it has not finished in time.
template <class T>
awaitable<Result<T>> with_stream_timeout(ByteStream& stream, std::chrono::milliseconds timeout,
                                         awaitable<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto expire = [&]() -> awaitable<void> {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) stream.reset();
  };
  auto r = co_await (std::move(op) || expire());
  if (r.index() == 1) co_return fail(Errc::timeout, "protocol negotiation timed out");
  co_return std::move(std::get<0>(r));
}

}  // namespace

class Swarm::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, crypto::Ed25519Keypair identity, std::vector<NetworkBehaviourPtr> members,
       SwarmConfig config, std::vector<TransportPtr> transports)
      : base_(executor),
        strand_(asio::make_strand(executor)),
        local_peer_(PeerId::from_public_key(identity.public_key())),
        config_(config),
        upgrader_(std::make_shared<const Upgrader>(identity, config.upgrade)),
        transports_(std::move(transports)),
        members_(std::move(members)),
        manager_(config_.manager),
        background_protocols_(std::make_shared<const std::vector<std::string>>(config_.manager.background_protocols)),
        trim_timer_(strand_),
        wake_(strand_, 1) {
    if (transports_.empty()) transports_.push_back(std::make_shared<TcpTransport>(strand_, config_.tcp));
  }

  void start() {
    for (auto& m : members_) {
      m->set_swarm_executor(strand_);
      m->set_outbox_waker([w = weak_from_this()] {
        if (auto self = w.lock()) self->schedule_drain();
      });
    }
  }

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
    asio::any_io_executor strand;
    std::shared_ptr<DialQueue> queue;
    std::optional<Clock::time_point> deadline;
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

  asio::any_io_executor base_;
  asio::any_io_executor strand_;
  PeerId local_peer_;
  SwarmConfig config_;
  std::shared_ptr<const Upgrader> upgrader_;
  std::vector<TransportPtr> transports_;
  std::vector<NetworkBehaviourPtr> members_;
  ConnectionManager manager_;
  std::shared_ptr<const std::vector<std::string>> background_protocols_;
  asio::steady_timer trim_timer_;
  std::unordered_map<ListenerId, std::shared_ptr<ListenerState>> listeners_;
  std::vector<ListenerId> listener_order_;
  std::unordered_map<ConnectionId, PendingDial> pending_dials_;
  size_t pending_inbound_ = 0;
  std::vector<std::shared_ptr<Connection>> connections_;  // in order of establishment
  std::vector<Multiaddr> external_;
  std::deque<SwarmEvent> events_;
  asio::experimental::channel<void(boost::system::error_code)> wake_;
  uint64_t next_id_ = 1;
  bool draining_ = false;
  bool drain_posted_ = false;
  bool stopped_ = false;

  // ---- helpers
  uint64_t next_id() { return next_id_++; }
  asio::any_io_executor new_connection_strand() { return asio::make_strand(base_); }

  void push_event(SwarmEvent ev) {
    events_.push_back(std::move(ev));
    wake_.try_send(boost::system::error_code{});
  }
  void tell_members(const FromSwarm& ev) {
    for (auto& m : members_) m->on_swarm_event(ev);
  }
  template <class E>
  void report(E ev) {  // to every member in order, then out
    tell_members(FromSwarm(ev));
    push_event(SwarmEvent(std::move(ev)));
  }

  std::shared_ptr<Connection> find(ConnectionId id) const {
    for (const auto& c : connections_)
      if (c->id == id) return c;
    return nullptr;
  }
  uint32_t established_with(const PeerId& p) const {
    uint32_t n = 0;
    for (const auto& c : connections_) n += c->peer == p;
    return n;
  }
  // A connection that a dial of `addresses` would not improve on: a direct one, or a
  // relayed one when the dial offers only relayed addresses.
  bool connected_for(const PeerId& p, std::span<const Multiaddr> addresses) const {
    const bool only_relayed = !addresses.empty() && std::all_of(addresses.begin(), addresses.end(),
                                                                [](const Multiaddr& a) { return a.is_circuit(); });
    for (const auto& c : connections_)
      if (c->peer == p && (!c->limited || only_relayed)) return true;
    return false;
  }
  bool dialing(const PeerId& p) const {
    for (const auto& [id, d] : pending_dials_)
      if (d.peer == p) return true;
    return false;
  }
  // A dial of `p` that others may join.
  PendingDial* joinable_dial(const PeerId& p) {
    for (auto& [id, d] : pending_dials_)
      if (d.joinable && d.peer == p) return &d;
    return nullptr;
  }

  // ---- outbox draining: member order, first member first, one item at a time
  void schedule_drain() {
    if (draining_ || drain_posted_ || stopped_) return;
    drain_posted_ = true;
    asio::post(strand_, [w = weak_from_this()] {
      if (auto self = w.lock()) {
        self->drain_posted_ = false;
        self->drain();
      }
    });
  }

  void drain() {
    if (draining_ || stopped_) return;
    draining_ = true;
    for (;;) {
      bool found = false;
      for (size_t i = 0; i < members_.size() && !stopped_; ++i) {
        if (auto item = members_[i]->take_pending()) {
          handle_action(i, std::move(*item));
          found = true;
          break;
        }
      }
      if (!found || stopped_) break;
    }
    draining_ = false;
  }

  void handle_action(size_t member, ToSwarm item) {
    std::visit(
        [&](auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, to_swarm::GenerateEvent>) {
            push_event(BehaviourEvent{member, std::move(a.event)});
          } else if constexpr (std::is_same_v<T, to_swarm::Dial>) {
            (void)dial(std::move(a.opts));
          } else if constexpr (std::is_same_v<T, to_swarm::NotifyHandler>) {
            notify_handler(member, a.peer, a.connection, std::move(a.event));
          } else if constexpr (std::is_same_v<T, to_swarm::CloseConnection>) {
            if (a.connection) {
              if (auto c = find(*a.connection); c && c->peer == a.peer) close(c, std::nullopt);
            } else {
              disconnect(a.peer);
            }
          } else if constexpr (std::is_same_v<T, to_swarm::NewExternalAddrCandidate>) {
            report(NewExternalAddrCandidate{std::move(a.address)});
          } else if constexpr (std::is_same_v<T, to_swarm::ExternalAddrConfirmed>) {
            add_external(a.address);
          } else if constexpr (std::is_same_v<T, to_swarm::ExternalAddrExpired>) {
            remove_external(a.address);
          } else if constexpr (std::is_same_v<T, to_swarm::ListenOn>) {
            if (auto r = listen_on(a.address); !r)
              report(ListenerError{ListenerId{next_id()}, std::move(r).error()});
          }
        },
        item);
  }

  void notify_handler(size_t member, const PeerId& peer, std::optional<ConnectionId> id, std::any event) {
    std::shared_ptr<Connection> target;
    for (const auto& c : connections_) {
      if (c->peer == peer && (!id || c->id == *id)) {
        target = c;
        break;
      }
    }
    // A peer that went away meanwhile: the notice has nobody to go to.
    if (!target || member >= target->handlers.size() || !target->handlers[member]) return;
    target->handlers[member]->on_behaviour_event(std::move(event));
    refresh_idle(target);
  }

  // ---- external addresses
  void add_external(const Multiaddr& a) {
    if (std::find(external_.begin(), external_.end(), a) != external_.end()) return;
    external_.push_back(a);
    report(ExternalAddrConfirmed{a});
  }
  void remove_external(const Multiaddr& a) {
    auto it = std::find(external_.begin(), external_.end(), a);
    if (it == external_.end()) return;
    external_.erase(it);
    report(ExternalAddrExpired{a});
  }

  Transport* transport_for(const Multiaddr& a) const {
    for (const auto& t : transports_)
      if (t->can_handle(a)) return t.get();
    return nullptr;
  }

  // ---- listening
  Result<ListenerId> listen_on(const Multiaddr& addr) {
    if (stopped_) return fail(Errc::closed, "swarm stopped");
    auto* t = transport_for(addr);
    if (!t) return fail(Errc::unsupported, "no transport for " + addr.to_string());
    LIBP2P_TRY(auto listener, t->listen(addr));
    auto st = std::make_shared<ListenerState>();
    st->id = ListenerId{next_id()};
    st->listener = std::move(listener);
    listeners_[st->id] = st;
    listener_order_.push_back(st->id);
    asio::co_spawn(strand_, listener_task(weak_from_this(), st), asio::detached);
    return st->id;
  }

  static awaitable<void> listener_task(std::weak_ptr<Impl> weak, std::shared_ptr<ListenerState> st) {
    for (;;) {
      auto ev = co_await st->listener->next();
      auto self = weak.lock();
      if (!self || self->stopped_) co_return;
      if (st->closed) co_return;  // remove_listener reported it
      if (!ev) {
        if (ev.error().is(Errc::closed)) {
          self->listener_closed(st, std::nullopt);
          co_return;
        }
        self->report(ListenerError{st->id, ev.error()});
        self->drain();
        continue;
      }
      std::visit(
          [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ListenerNewAddress>) {
              st->addresses.push_back(e.address);
              self->report(NewListenAddr{st->id, std::move(e.address)});
            } else if constexpr (std::is_same_v<T, ListenerAddressExpired>) {
              std::erase(st->addresses, e.address);
              self->report(ExpiredListenAddr{st->id, std::move(e.address)});
            } else {
              self->incoming(std::move(e));
            }
          },
          *ev);
      self->drain();
      // Past the inbound rate the next connections wait in the system's backlog.
      for (auto wait = self->manager_.inbound_rate_wait(); wait > std::chrono::steady_clock::duration::zero();
           wait = self->manager_.inbound_rate_wait()) {
        asio::steady_timer pause(self->strand_, std::min<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(250)));
        self.reset();
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        self = weak.lock();
        if (!self || self->stopped_ || st->closed) co_return;
      }
    }
  }

  void listener_closed(const std::shared_ptr<ListenerState>& st, std::optional<Error> reason) {
    if (st->closed) return;
    st->closed = true;
    st->listener->close();
    listeners_.erase(st->id);
    std::erase(listener_order_, st->id);
    for (const auto& a : st->addresses) report(ExpiredListenAddr{st->id, a});
    report(ListenerClosed{st->id, st->addresses, std::move(reason)});
    drain();
  }

  bool remove_listener(ListenerId id) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return false;
    auto st = it->second;  // listener_closed erases the map's copy
    listener_closed(st, std::nullopt);
    return true;
  }

  // ---- inbound
  void incoming(RawConnection raw) {
    ConnectionId id{next_id()};
    Multiaddr local = raw.local_addr, remote = raw.remote_addr;
    auto refuse = [&](Error e) {
      raw.stream->reset();
      report(IncomingConnectionError{id, local, remote, std::move(e), std::nullopt});
    };
    if (config_.limits.max_pending_incoming && pending_inbound_ >= *config_.limits.max_pending_incoming)
      return refuse(Error(Errc::limit_reached, "too many pending inbound connections"));
    // Counted from here, before any handshake: a refusal costs one accept and one close.
    auto admission = manager_.admit_inbound(remote);
    if (!admission) return refuse(std::move(admission).error());
    for (auto& m : members_) {
      if (auto r = m->handle_pending_inbound_connection(id, local, remote); !r) {
        manager_.release(*admission);
        return refuse(std::move(r).error().context("inbound connection refused"));
      }
    }
    push_event(IncomingConnection{id, local, remote});
    ++pending_inbound_;
    auto strand = new_connection_strand();
    asio::co_spawn(strand, inbound_task(weak_from_this(), upgrader_, id, std::move(raw), strand, std::move(*admission)),
                   asio::detached);
  }

  static awaitable<void> inbound_task(std::weak_ptr<Impl> weak, std::shared_ptr<const Upgrader> upgrader, ConnectionId id, RawConnection raw,
                                      asio::any_io_executor strand, InboundAdmission admission) {
    Multiaddr local = raw.local_addr, remote = raw.remote_addr;
    auto up = co_await upgrader->upgrade_inbound(std::move(raw), strand);
    auto self = weak.lock();
    if (!self) {
      if (up) up->session->close();
      co_return;
    }
    asio::post(self->strand_, [weak, id, local, remote, strand, up = std::move(up), admission]() mutable {
      auto self = weak.lock();
      if (!self) {
        if (up) close_session(strand, up->session);
        return;
      }
      --self->pending_inbound_;
      if (!up) {
        self->manager_.release(admission);
        self->report(IncomingConnectionError{id, local, remote, std::move(up).error(), std::nullopt});
        self->drain();
        return;
      }
      self->established(id, std::move(*up), Endpoint{Role::listener, local, remote}, strand, std::move(admission));
    });
  }

  // ---- outbound
  Result<ConnectionId> dial(DialOpts opts) {
    ConnectionId id{next_id()};
    auto r = start_dial(id, opts);
    if (!r) {
      // Members hear of a dial that could not even start, the owner learns it from the result.
      tell_members(FromSwarm(OutgoingConnectionError{id, opts.peer, r.error(), {}}));
      schedule_drain();
    }
    return r;
  }

  Result<ConnectionId> start_dial(ConnectionId id, DialOpts& opts) {
    if (stopped_) return fail(Errc::closed, "swarm stopped");
    if (opts.peer && *opts.peer == local_peer_) return fail(Errc::invalid_input, "cannot dial the local peer");
    bool join = false;
    if (opts.peer) {
      const auto& p = *opts.peer;
      auto c = opts.condition;
      bool need_disconnected = c == PeerCondition::disconnected || c == PeerCondition::disconnected_and_not_dialing;
      join = c == PeerCondition::not_dialing || c == PeerCondition::disconnected_and_not_dialing;
      if (need_disconnected && connected_for(p, opts.addresses))
        return fail(Errc::failed, "dial condition not met: already connected to " + p.to_string());
    }
    PendingDial* under_way = join ? joinable_dial(*opts.peer) : nullptr;
    if (under_way) id = under_way->run->id;
    // A dial of the peer that others may not join (one of its own kind, a hole punch say)
    // is left alone; its connection serves this dial's caller too.
    if (join && !under_way && dialing(*opts.peer))
      return fail(Errc::failed, "dial condition not met: already dialing " + opts.peer->to_string());
    if (!under_way && config_.limits.max_pending_outgoing &&
        pending_dials_.size() >= *config_.limits.max_pending_outgoing)
      return fail(Errc::limit_reached, "too many pending outbound connections");

    std::vector<Multiaddr> addrs = opts.addresses;
    for (auto& m : members_) {
      auto more = m->handle_pending_outbound_connection(id, opts.peer, addrs);
      if (!more) return fail(std::move(more).error().context("dial refused"));
      if (opts.peer && opts.extend_addresses_through_behaviour)
        addrs.insert(addrs.end(), more->begin(), more->end());
    }
    // The dial under way tries these too, after its own; it may just have ended, and then
    // this dial starts on its own.
    if (under_way) {
      switch (under_way->run->queue->join(addrs)) {
        case DialQueue::Joined::yes:
          asio::post(under_way->run->strand, [weak = weak_from_this(), run = under_way->run] { pump(weak, run); });
          return id;
        case DialQueue::Joined::connected:
          return id;
        case DialQueue::Joined::failed:
          break;
      }
    }
    if (under_way) id = ConnectionId{next_id()};
    // Same address twice is one attempt.
    std::vector<Multiaddr> unique;
    for (auto& a : addrs)
      if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(std::move(a));
    if (unique.empty())
      return fail(Errc::invalid_input, opts.peer ? "no addresses known for " + opts.peer->to_string()
                                                 : std::string("no address to dial"));

    auto run = std::make_shared<DialRun>();
    run->id = id;
    run->peer = opts.peer;
    run->as_listener = opts.upgrade_as_listener;
    run->strand = new_connection_strand();
    run->queue = std::make_shared<DialQueue>(std::move(unique));
    if (config_.dial_timeout) run->deadline = Clock::now() + *config_.dial_timeout;
    run->upgrader = upgrader_;
    run->transports = transports_;
    pending_dials_[id] = PendingDial{opts.peer, join, run};
    push_event(Dialing{opts.peer, id});
    asio::post(run->strand, [weak = weak_from_this(), run] { pump(weak, run); });
    return id;
  }

  // Connection strand: starts attempts while addresses wait, up to kDialConcurrency at once;
  // reports the dial's failure once nothing runs and nothing waits.
  static constexpr size_t kDialConcurrency = 8;
  static void pump(std::weak_ptr<Impl> weak, std::shared_ptr<DialRun> run) {
    for (;;) {
      while (!run->won && run->running < kDialConcurrency && !weak.expired()) {
        auto next = run->queue->take(run->running_direct == 0);
        if (!next) break;
        ++run->running;
        if (!next->address.is_circuit()) ++run->running_direct;
        asio::co_spawn(run->strand, attempt(weak, run, next->index, std::move(next->address)), asio::detached);
      }
      if (run->won || run->running > 0) return;
      if (!weak.expired() && !run->queue->finish_if_empty()) continue;
      run->queue->finish(false);
      auto self = weak.lock();
      if (!self) return;
      std::sort(run->failed.begin(), run->failed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<AddressError> attempts;
      for (auto& [i, e] : run->failed) attempts.push_back(std::move(e));
      asio::post(self->strand_, [weak, id = run->id, peer = run->peer, attempts = std::move(attempts)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->pending_dials_.erase(id);
        Error e = dial_error(peer, attempts);
        self->report(OutgoingConnectionError{id, peer, std::move(e), std::move(attempts)});
        self->drain();
      });
      return;
    }
  }

  // Connection strand: one address of a dial. The first connection made wins; one made after
  // it is closed at once.
  static awaitable<void> attempt(std::weak_ptr<Impl> weak, std::shared_ptr<DialRun> run, size_t index, Multiaddr addr) {
    auto up = co_await connect(*run, addr);
    --run->running;
    if (!addr.is_circuit()) --run->running_direct;
    if (!up) {
      run->failed.emplace_back(index, AddressError{std::move(addr), std::move(up).error()});
      pump(weak, run);
      co_return;
    }
    auto self = weak.lock();
    if (!self || run->won) {
      up->session->close();
      co_return;
    }
    run->won = true;
    run->queue->finish(true);
    Endpoint endpoint{Role::dialer, up->local_addr, addr};
    asio::post(self->strand_, [weak, id = run->id, endpoint, strand = run->strand, up = std::move(*up)]() mutable {
      auto self = weak.lock();
      if (!self) return close_session(strand, up.session);
      self->pending_dials_.erase(id);
      self->established(id, std::move(up), endpoint, strand);
    });
  }

  static awaitable<Result<MuxedConnection>> connect(const DialRun& run, const Multiaddr& addr) {
    if (run.deadline && Clock::now() >= *run.deadline) co_return fail(Errc::timeout, "dial timed out");
    // An address naming another peer than the dial's cannot succeed.
    auto named = addr.last_peer_id();
    if (named && run.peer && *named != *run.peer)
      co_return fail(Errc::peer_id_mismatch, "address names peer " + named->to_string());
    TransportPtr transport;
    for (const auto& t : run.transports)
      if (t->can_handle(addr)) {
        transport = t;
        break;
      }
    if (!transport) co_return fail(Errc::unsupported, "no transport for " + addr.to_string());
    // Plain statements: g++ 12 miscompiles co_await inside ?:.
    Result<RawConnection> raw = fail(Errc::failed, "not dialled");
    if (run.deadline)
      raw = co_await dial_before(*transport, addr, run.strand, *run.deadline);
    else
      raw = co_await transport->dial(addr, run.strand);
    if (!raw) co_return fail(std::move(raw).error());
    auto expected = run.peer ? run.peer : named;
    Result<MuxedConnection> up = fail(Errc::failed, "not upgraded");
    if (run.as_listener)
      up = co_await run.upgrader->upgrade_outbound_as_listener(std::move(*raw), expected, run.strand);
    else
      up = co_await run.upgrader->upgrade_outbound(std::move(*raw), expected, run.strand);
    co_return up;
  }

  // The transport's dial, cut at `deadline`.
  static awaitable<Result<RawConnection>> dial_before(Transport& transport, const Multiaddr& addr,
                                                      asio::any_io_executor strand, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(strand, deadline);
    auto r = co_await (transport.dial(addr, strand) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return fail(Errc::timeout, "dial timed out");
    co_return std::move(std::get<0>(r));
  }

  static void close_session(const asio::any_io_executor& strand, std::shared_ptr<yamux::Session> s) {
    asio::post(strand, [s = std::move(s)] { s->close(); });
  }

  // ---- established
  void established(ConnectionId id, MuxedConnection up, Endpoint endpoint, asio::any_io_executor strand,
                   std::optional<InboundAdmission> admission = std::nullopt) {
    bool inbound = endpoint.role == Role::listener;
    auto refuse = [&](Error e) {
      if (admission) manager_.release(*admission);
      close_session(strand, up.session);
      if (inbound)
        report(IncomingConnectionError{id, endpoint.local_addr, endpoint.remote_addr, std::move(e), up.remote_peer});
      else {
        std::vector<AddressError> attempts{{endpoint.remote_addr, e}};
        report(OutgoingConnectionError{id, up.remote_peer, std::move(e), std::move(attempts)});
      }
      drain();
    };
    if (stopped_) return close_session(strand, up.session);
    if (auto e = check_established_limits(up.remote_peer, inbound)) return refuse(std::move(*e));

    auto conn = std::make_shared<Connection>(id, up.remote_peer, endpoint, up.limited, strand, up.session);
    conn->streams->background_protocols = background_protocols_;
    conn->handlers.resize(members_.size());
    for (size_t i = 0; i < members_.size(); ++i) {
      EstablishedConnection info{id, conn->peer, endpoint, conn->limited, make_context(conn, i)};
      auto h = inbound ? members_[i]->handle_established_inbound_connection(info)
                       : members_[i]->handle_established_outbound_connection(info);
      if (!h) {
        conn->closed = true;  // contexts handed out so far now refuse everything
        conn->handlers.clear();
        return refuse(std::move(h).error().context("connection refused"));
      }
      conn->handlers[i] = std::move(*h);
    }
    update_routes(*conn);
    conn->streams->on_all_closed = [w = weak_from_this(), id, s = strand_] {
      asio::post(s, [w, id] {
        if (auto self = w.lock())
          if (auto c = self->find(id)) self->refresh_idle(c);
      });
    };
    conn->idle_timer = std::make_unique<asio::steady_timer>(strand_);
    conn->use_timer = std::make_unique<asio::steady_timer>(strand_);
    conn->admission = std::move(admission);
    connections_.push_back(conn);

    report(ConnectionEstablished{conn->peer, id, endpoint, established_with(conn->peer), conn->limited});
    asio::co_spawn(strand,
                   accept_streams(weak_from_this(), strand_, conn, conn->session, conn->streams, strand, config_),
                   asio::detached);
    refresh_idle(conn);
    arm_use_timer(conn);
    if (redundant(*conn)) arm_redundancy_timer(conn);
    trim();
    drain();
  }

  // ---- one connection per peer
  // True when `c` is a duplicate that this side closes: an older connection to its peer does
  // as well (a direct one, or a relayed one beside a relayed `c`), and our peer id is the
  // greater, so the other side, which closes nothing, keeps the same connection.
  bool redundant(const Connection& c) const {
    if (!(c.peer < local_peer_)) return false;
    for (const auto& o : connections_) {
      if (o.get() == &c) return false;  // the rest are newer
      if (o->peer == c.peer && !o->closed && (!o->limited || c.limited)) return true;
    }
    return false;
  }

  void arm_redundancy_timer(const std::shared_ptr<Connection>& c) {
    if (!c->redundancy_timer) c->redundancy_timer = std::make_unique<asio::steady_timer>(strand_);
    c->redundancy_timer->expires_after(config_.redundant_connection_grace);
    c->redundancy_timer->async_wait([w = weak_from_this(), wc = std::weak_ptr<Connection>(c)](boost::system::error_code ec) {
      if (ec) return;
      auto self = w.lock();
      auto c = wc.lock();
      if (!self || !c || c->closed || !self->redundant(*c)) return;
      if (c->streams->in_use.load() > 0) return self->arm_redundancy_timer(c);  // looked at again later
      self->close(c, std::nullopt);
    });
  }

  std::optional<Error> check_established_limits(const PeerId& peer, bool inbound) const {
    const auto& l = config_.limits;
    if (l.max_established_per_peer && established_with(peer) >= *l.max_established_per_peer)
      return Error(Errc::limit_reached, "too many connections to " + peer.to_string());
    if (l.max_established_total && connections_.size() >= *l.max_established_total)
      return Error(Errc::limit_reached, "too many established connections");
    size_t in = 0;
    for (const auto& c : connections_) in += c->endpoint.role == Role::listener;
    if (inbound && l.max_established_incoming && in >= *l.max_established_incoming)
      return Error(Errc::limit_reached, "too many established inbound connections");
    if (!inbound && l.max_established_outgoing && connections_.size() - in >= *l.max_established_outgoing)
      return Error(Errc::limit_reached, "too many established outbound connections");
    return std::nullopt;
  }

  class Context;
  HandlerContextPtr make_context(const std::shared_ptr<Connection>& c, size_t member);

  // Asks every handler for its inbound protocols again; when several list a protocol, the
  // earlier member gets it. True when the set changed.
  static bool update_routes(Connection& c) {
    std::vector<ProtocolRoute> routes;
    for (size_t i = 0; i < c.handlers.size(); ++i) {
      if (!c.handlers[i]) continue;
      for (auto& p : c.handlers[i]->inbound_protocols()) {
        bool taken = std::any_of(routes.begin(), routes.end(), [&](const ProtocolRoute& r) { return r.protocol == p; });
        if (!taken) routes.push_back({std::move(p), i});
      }
    }
    auto old = c.streams->routes();
    bool changed = old->size() != routes.size() ||
                   !std::equal(routes.begin(), routes.end(), old->begin(), [](const ProtocolRoute& a, const ProtocolRoute& b) {
                     return a.protocol == b.protocol && a.member == b.member;
                   });
    if (changed) c.streams->set_routes(std::move(routes));
    return changed;
  }

  // Swarm strand: a handler's protocols changed.
  void protocols_changed(const std::shared_ptr<Connection>& c) {
    if (c->closed || stopped_ || !update_routes(*c)) return;
    for (auto& h : c->handlers)
      if (h) h->on_local_protocols_changed();
    drain();
  }

  std::vector<std::string> accepted_protocols(const Connection& c) const {
    std::vector<std::string> out;
    for (const auto& r : *c.streams->routes()) out.push_back(r.protocol);
    return out;
  }

  // Connection strand: hands each inbound stream, once a protocol is agreed, to its handler.
  // None of these coroutines holds the session or the connection record while it waits on
  // it: the session holds the waiting coroutine, and a cycle would outlive a destroyed
  // io_context.
  static awaitable<void> accept_streams(std::weak_ptr<Impl> weak, asio::any_io_executor swarm_strand,
                                        std::weak_ptr<Connection> conn, std::weak_ptr<yamux::Session> session,
                                        std::shared_ptr<ConnectionStreams> streams, asio::any_io_executor strand,
                                        SwarmConfig config) {
    std::optional<Error> cause;
    for (;;) {
      auto live = session.lock();
      if (!live) co_return;  // the swarm dropped the connection
      auto next = live->accept_stream();
      live.reset();
      auto s = co_await std::move(next);
      if (!s) {
        cause = std::move(s).error();
        break;
      }
      if (streams->negotiating.load() >= config.max_negotiating_inbound_streams) {
        (*s)->reset();  // a flood of streams that never negotiate costs nothing more
        continue;
      }
      streams->negotiating.fetch_add(1);
      auto link = streams->link(std::move(*s));
      asio::co_spawn(strand, negotiate_inbound(weak, swarm_strand, conn, streams, std::move(link), config),
                     asio::detached);
    }
    asio::post(swarm_strand, [weak, conn, cause = std::move(cause)]() mutable {
      auto self = weak.lock();
      auto c = conn.lock();
      if (self && c) self->close(c, std::move(cause));
    });
  }

  static awaitable<void> negotiate_inbound(std::weak_ptr<Impl> weak, asio::any_io_executor swarm_strand,
                                           std::weak_ptr<Connection> conn, std::shared_ptr<ConnectionStreams> streams,
                                           std::shared_ptr<StreamLink> link, SwarmConfig config) {
    auto routes = streams->routes();
    std::vector<std::string> supported;
    for (const auto& r : *routes) supported.push_back(r.protocol);
    LinkedStream stream(link, nullptr);
    auto chosen = co_await with_stream_timeout(stream, config.stream_negotiation_timeout,
                                               multistream::select_inbound(stream, supported));
    streams->negotiating.fetch_sub(1);
    if (!chosen) {
      stream.reset();
      co_return;
    }
    size_t member = 0;
    for (const auto& r : *routes)
      if (r.protocol == *chosen) member = r.member;
    NegotiatedStream ns{std::make_unique<LinkedStream>(std::move(link), streams, *chosen), *chosen};
    asio::post(swarm_strand, [weak, conn, member, ns = std::move(ns)]() mutable {
      auto self = weak.lock();
      auto c = conn.lock();
      if (!self || !c || c->closed || member >= c->handlers.size() || !c->handlers[member]) return;
      c->handlers[member]->on_inbound_stream(std::move(ns));
      self->refresh_idle(c);
      self->drain();
    });
  }

  // ---- closing
  void close(const std::shared_ptr<Connection>& c, std::optional<Error> cause) {
    if (c->closed) return;
    c->closed = true;
    std::erase(connections_, c);
    if (c->idle_timer) c->idle_timer->cancel();
    if (c->use_timer) c->use_timer->cancel();
    if (c->redundancy_timer) c->redundancy_timer->cancel();
    if (c->admission) manager_.release(*c->admission);
    c->admission.reset();
    close_session(c->strand, c->session);
    for (auto& h : c->handlers)
      if (h) h->on_connection_closed();
    c->handlers.clear();
    report(ConnectionClosed{c->peer, c->id, c->endpoint, established_with(c->peer), std::move(cause)});
    drain();
  }

  bool disconnect(const PeerId& peer) {
    std::vector<std::shared_ptr<Connection>> to_close;
    for (const auto& c : connections_)
      if (c->peer == peer) to_close.push_back(c);
    for (const auto& c : to_close) close(c, std::nullopt);
    return !to_close.empty();
  }

  // ---- idleness
  bool busy(const Connection& c) const {
    if (c.streams->open.load() > 0) return true;
    return std::any_of(c.handlers.begin(), c.handlers.end(), [](const auto& h) { return h && h->keep_alive(); });
  }

  void refresh_idle(const std::shared_ptr<Connection>& c) {
    if (c->closed) return;
    if (busy(*c)) {
      c->idle_since.reset();
      // While busy the timer keeps polling, so a keep-alive that drops without notice is seen.
      if (!timer_armed(*c)) arm_idle_timer(c, Clock::now() + config_.idle_connection_timeout);
      return;
    }
    if (!c->idle_since) {
      c->idle_since = Clock::now();
      arm_idle_timer(c, *c->idle_since + config_.idle_connection_timeout);
    }
  }

  static bool timer_armed(const Connection& c) { return c.idle_timer->expiry() > Clock::now(); }

  void arm_idle_timer(const std::shared_ptr<Connection>& c, Clock::time_point at) {
    c->idle_timer->expires_at(at);
    c->idle_timer->async_wait([w = weak_from_this(), wc = std::weak_ptr<Connection>(c)](boost::system::error_code ec) {
      if (ec) return;
      auto self = w.lock();
      auto c = wc.lock();
      if (!self || !c || c->closed) return;
      self->on_idle_timer(c);
    });
  }

  void on_idle_timer(const std::shared_ptr<Connection>& c) {
    auto now = Clock::now();
    if (busy(*c)) {
      c->idle_since.reset();
      arm_idle_timer(c, now + config_.idle_connection_timeout);
      return;
    }
    if (!c->idle_since) {
      c->idle_since = now;
      arm_idle_timer(c, now + config_.idle_connection_timeout);
      return;
    }
    if (now - *c->idle_since >= config_.idle_connection_timeout) {
      close(c, std::nullopt);
      return;
    }
    arm_idle_timer(c, *c->idle_since + config_.idle_connection_timeout);
  }

  // ---- the connection manager's rules: idle connections whatever their handlers say, and
  // trimming above the high water mark
  ConnectionUse use_of(const Connection& c) const {
    const bool in_use = c.streams->in_use.load() > 0;
    return ConnectionUse{c.id, c.peer, c.endpoint.role, c.established_at, c.streams->last_use_time(), in_use};
  }

  void arm_use_timer(const std::shared_ptr<Connection>& c) {
    const auto& timeout = manager_.config().idle_timeout;
    if (!timeout || c->closed) return;
    // In use or protected: looked at again one idle time later.
    auto at = manager_.idle_deadline(use_of(*c)).value_or(Clock::now() + *timeout);
    c->use_timer->expires_at(at);
    c->use_timer->async_wait([w = weak_from_this(), wc = std::weak_ptr<Connection>(c)](boost::system::error_code ec) {
      if (ec) return;
      auto self = w.lock();
      auto c = wc.lock();
      if (!self || !c || c->closed) return;
      auto deadline = self->manager_.idle_deadline(self->use_of(*c));
      if (deadline && Clock::now() >= *deadline) return self->close(c, std::nullopt);
      self->arm_use_timer(c);
    });
  }

  void trim() {
    if (stopped_ || !manager_.over_high_water(connections_.size())) return;
    std::vector<ConnectionUse> uses;
    uses.reserve(connections_.size());
    for (const auto& c : connections_) uses.push_back(use_of(*c));
    for (auto id : manager_.select_for_trim(uses, Clock::now()))
      if (auto c = find(id)) close(c, std::nullopt);
    if (!manager_.over_high_water(connections_.size())) return;
    // Too few could go (in use, protected, young): try again later.
    if (trim_timer_.expiry() > Clock::now()) return;
    trim_timer_.expires_after(manager_.config().trim_retry);
    trim_timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->trim();
    });
  }

  // ---- handler events
  void handler_event(const std::shared_ptr<Connection>& c, size_t member, std::any event) {
    if (c->closed || stopped_) return;
    members_[member]->on_connection_handler_event(c->peer, c->id, std::move(event));
    refresh_idle(c);
    drain();
  }

  void shutdown() {
    if (stopped_) return;
    trim_timer_.cancel();
    auto conns = connections_;
    for (const auto& c : conns) close(c, std::nullopt);
    // Whatever still waits on a stream (a handler's coroutine, say) lets go of the session,
    // so the session can go even if its closing never runs.
    for (const auto& c : conns) c->streams->sever_all();
    std::vector<std::shared_ptr<ListenerState>> ls;
    for (auto& [id, st] : listeners_) ls.push_back(st);
    for (auto& st : ls) {
      st->closed = true;
      st->listener->close();
    }
    listeners_.clear();
    stopped_ = true;
    for (auto& m : members_) {
      m->set_outbox_waker(nullptr);
      m->set_swarm_executor({});
    }
    wake_.close();
  }
};

// What a handler holds: works while its connection lives, refuses quietly afterwards.
class Swarm::Impl::Context final : public HandlerContext {
 public:
  Context(std::weak_ptr<Swarm::Impl> swarm, std::shared_ptr<Connection> c, size_t member, asio::any_io_executor strand,
          std::chrono::milliseconds negotiation_timeout)
      : swarm_(std::move(swarm)),
        conn_(c),
        member_(member),
        id_(c->id),
        peer_(c->peer),
        endpoint_(c->endpoint),
        limited_(c->limited),
        strand_(std::move(strand)),
        negotiation_timeout_(negotiation_timeout) {}

  ConnectionId connection_id() const override { return id_; }
  const PeerId& peer() const override { return peer_; }
  const Endpoint& endpoint() const override { return endpoint_; }
  bool limited() const override { return limited_; }
  asio::any_io_executor executor() const override { return strand_; }

  awaitable<Result<NegotiatedStream>> open_stream(std::vector<std::string> protocols) override {
    asio::any_io_executor strand;
    std::weak_ptr<yamux::Session> session;
    std::shared_ptr<ConnectionStreams> streams;
    {
      auto c = conn_.lock();  // not held while waiting (see accept_streams)
      if (!c || c->closed) co_return fail(Errc::closed, "connection closed");
      strand = c->strand;
      session = c->session;
      streams = c->streams;
    }
    if (protocols.empty()) co_return fail(Errc::invalid_input, "no protocol to open a stream for");
    co_return co_await asio::co_spawn(
        strand, open_on_connection(std::move(session), std::move(streams), std::move(protocols), negotiation_timeout_),
        asio::use_awaitable);
  }

  // Connection strand.
  static awaitable<Result<NegotiatedStream>> open_on_connection(std::weak_ptr<yamux::Session> session,
                                                                std::shared_ptr<ConnectionStreams> streams,
                                                                std::vector<std::string> protocols,
                                                                std::chrono::milliseconds timeout) {
    auto live = session.lock();
    if (!live) co_return fail(Errc::closed, "connection closed");
    auto opening = live->open_stream();
    live.reset();
    auto s = co_await std::move(opening);
    if (!s) co_return fail(std::move(s).error().context("opening a stream"));
    auto link = streams->link(std::move(*s));
    LinkedStream stream(link, nullptr);
    auto chosen = co_await with_stream_timeout(stream, timeout, multistream::select_outbound(stream, protocols));
    if (!chosen) {
      stream.reset();
      co_return fail(std::move(chosen).error().context("negotiating a stream protocol"));
    }
    co_return NegotiatedStream{std::make_unique<LinkedStream>(std::move(link), std::move(streams), *chosen), *chosen};
  }

  void emit(std::any event) override {
    // Posted, so a handler never re-enters its member from inside a call the swarm made.
    asio::post(strand_, [w = swarm_, wc = conn_, m = member_, event = std::move(event)]() mutable {
      auto self = w.lock();
      auto c = wc.lock();
      if (self && c) self->handler_event(c, m, std::move(event));
    });
  }

  void keep_alive_changed() override {
    asio::post(strand_, [w = swarm_, wc = conn_] {
      auto self = w.lock();
      auto c = wc.lock();
      if (self && c) self->refresh_idle(c);
    });
  }

  void inbound_protocols_changed() override {
    // Posted: the handler may be inside a call the swarm made, maybe inbound_protocols().
    asio::post(strand_, [w = swarm_, wc = conn_] {
      auto self = w.lock();
      auto c = wc.lock();
      if (self && c) self->protocols_changed(c);
    });
  }

  std::vector<std::string> local_protocols() const override {
    auto self = swarm_.lock();
    auto c = conn_.lock();
    if (!self || !c || c->closed) return {};
    return self->accepted_protocols(*c);
  }

  void close_connection() override {
    auto self = swarm_.lock();
    auto c = conn_.lock();
    if (!self || !c || c->closed) return;
    // Deferred: the handler asking may be running inside the swarm right now.
    asio::post(strand_, [w = swarm_, c] {
      if (auto self = w.lock()) self->close(c, std::nullopt);
    });
  }

  bool is_closed() const override {
    auto c = conn_.lock();
    return !c || c->closed;
  }

 private:
  std::weak_ptr<Swarm::Impl> swarm_;
  std::weak_ptr<Connection> conn_;
  size_t member_;
  ConnectionId id_;
  PeerId peer_;
  Endpoint endpoint_;
  bool limited_;
  asio::any_io_executor strand_;
  std::chrono::milliseconds negotiation_timeout_;
};

HandlerContextPtr Swarm::Impl::make_context(const std::shared_ptr<Connection>& c, size_t member) {
  return std::make_shared<Context>(weak_from_this(), c, member, strand_, config_.stream_negotiation_timeout);
}

// ---- Swarm

Swarm::Swarm(asio::any_io_executor executor, crypto::Ed25519Keypair identity, std::vector<NetworkBehaviourPtr> members,
             SwarmConfig config, std::vector<TransportPtr> transports)
    : impl_(std::make_shared<Impl>(std::move(executor), identity, std::move(members), config, std::move(transports))) {
  impl_->start();
}

Swarm::~Swarm() {
  impl_->shutdown();
}

const PeerId& Swarm::local_peer_id() const { return impl_->local_peer_; }
asio::any_io_executor Swarm::executor() const { return impl_->strand_; }
const SwarmConfig& Swarm::config() const { return impl_->config_; }
void Swarm::add_transport(TransportPtr transport) { impl_->transports_.push_back(std::move(transport)); }

Result<ListenerId> Swarm::listen_on(const Multiaddr& addr) { return impl_->listen_on(addr); }
bool Swarm::remove_listener(ListenerId id) { return impl_->remove_listener(id); }

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (auto id : impl_->listener_order_) {
    auto& st = impl_->listeners_.at(id);
    out.insert(out.end(), st->addresses.begin(), st->addresses.end());
  }
  return out;
}

Result<ConnectionId> Swarm::dial(DialOpts opts) { return impl_->dial(std::move(opts)); }

void Swarm::add_external_address(const Multiaddr& addr) {
  impl_->add_external(addr);
  impl_->drain();
}
void Swarm::remove_external_address(const Multiaddr& addr) {
  impl_->remove_external(addr);
  impl_->drain();
}
std::vector<Multiaddr> Swarm::external_addresses() const { return impl_->external_; }

bool Swarm::is_connected(const PeerId& peer) const { return impl_->established_with(peer) > 0; }
bool Swarm::is_dialing(const PeerId& peer) const { return impl_->dialing(peer); }

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& c : impl_->connections_)
    if (std::find(out.begin(), out.end(), c->peer) == out.end()) out.push_back(c->peer);
  return out;
}

size_t Swarm::connection_count() const { return impl_->connections_.size(); }
bool Swarm::disconnect_peer(const PeerId& peer) { return impl_->disconnect(peer); }
void Swarm::protect_peer(const PeerId& peer) { impl_->manager_.protect(peer); }
void Swarm::unprotect_peer(const PeerId& peer) { impl_->manager_.unprotect(peer); }

bool Swarm::close_connection(ConnectionId id) {
  auto c = impl_->find(id);
  if (!c) return false;
  impl_->close(c, std::nullopt);
  return true;
}

size_t Swarm::member_count() const { return impl_->members_.size(); }
NetworkBehaviour& Swarm::member(size_t index) { return *impl_->members_.at(index); }

awaitable<SwarmEvent> Swarm::next_event() {
  auto impl = impl_;
  while (impl->events_.empty()) co_await impl->wake_.async_receive(asio::use_awaitable);
  SwarmEvent ev = std::move(impl->events_.front());
  impl->events_.pop_front();
  co_return ev;
}

std::optional<SwarmEvent> Swarm::try_next_event() {
  if (impl_->events_.empty()) return std::nullopt;
  SwarmEvent ev = std::move(impl_->events_.front());
  impl_->events_.pop_front();
  return ev;
}

}  // namespace libp2p::swarm
