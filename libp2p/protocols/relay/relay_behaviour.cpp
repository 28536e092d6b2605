/*
 * Runs the client side of relayed circuits as coroutines over one shared set of connections,
 * waiters and listeners. Dialling and reserving both go through connect_relay, which reuses a
 * connection or parks a waiter until on_swarm_event reports the outcome. reservation_loop then
 * obtains and renews a grant for its listener, and answer_stop hands incoming circuits to a
 * listener that holds one. The coroutines keep only a weak pointer to the member across network
 * waits and sleeps, so they must lock it again and recheck shared state afterwards.
 */
#include "libp2p/protocols/relay/relay_behaviour.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "libp2p/core/stream_deadline.hpp"
#include "libp2p/protocols/relay/relay_exchange.hpp"

namespace libp2p::relay {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<RelayConnection>;

// One wait for a connection to a relay; the first result or the timer ends it.
struct Behaviour::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  // Stays empty when the timer runs out, which is how connect_relay tells a timeout from an
  // answer.
  std::optional<Result<ConnPtr>> result;
};

namespace {

// How long to wait before renewing a reservation that expires at `expire` (UNIX seconds).
std::chrono::milliseconds renewal_delay(uint64_t expire, std::chrono::milliseconds margin) {
  using namespace std::chrono;
  auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  // Clamp before converting: the relay chooses the number.
  constexpr uint64_t kMaxExpire = uint64_t{1} << 40;
  // The cap keeps the product inside int64: 2^40 * 1000 is about 1.1e15, against a maximum of
  // about 9.2e18.
  auto at = milliseconds(static_cast<int64_t>(std::min(expire, kMaxExpire)) * 1000);
  auto delay = at - now - margin;
  // With a 60 s margin, a grant expiring in 3600 s is renewed after 3540 s. One expiring in 30 s,
  // or already expired, gives a negative delay that is raised to kMinRenewalDelay.
  return std::max<milliseconds>(delay, kMinRenewalDelay);
}

std::vector<std::string> hop_protocols() { return {std::string(kHopProtocol)}; }

Multiaddr circuit_of(const Multiaddr& relay_addr) {
  Multiaddr a = relay_addr;
  a.push(Proto::p2p_circuit);
  return a;
}

}  // namespace

Behaviour::Behaviour(PeerId local_peer, Config config) : local_peer_(std::move(local_peer)), config_(config) {}

Result<swarm::ConnectionHandlerPtr> Behaviour::handle_established_connection(const swarm::EstablishedConnection& c) {
  // Circuits are not stacked: a relay is reached directly.
  if (c.limited) return swarm::ConnectionHandlerPtr{};
  // The member and the handler share this record, so the handler sees changes to the reservation
  // count and the member sees the closed flag, whichever side sets it.
  auto conn = std::make_shared<RelayConnection>(RelayConnection{c.connection_id, c.peer, c.context});
  connections_[c.peer].push_back(conn);
  return std::make_unique<Handler>(conn);
}

// Closed connections can still be listed until their ConnectionClosed event arrives, so both the
// flag and the context are checked. Null means that the caller has to dial or wait.
ConnPtr Behaviour::usable_connection(const PeerId& relay) const {
  auto it = connections_.find(relay);
  if (it == connections_.end()) return nullptr;
  for (const auto& c : it->second)
    if (!c->closed && !c->ctx->is_closed()) return c;
  return nullptr;
}

void Behaviour::wake_waiters(const PeerId& relay, const Result<ConnPtr>& r) {
  auto it = waiters_.find(relay);
  if (it == waiters_.end()) return;
  // The list leaves the map before anyone is woken, so a later connect_relay finds no waiters and
  // starts a dial of its own.
  auto list = std::move(it->second);
  waiters_.erase(it);
  for (auto& w : list) {
    // The result must be set before the cancel, because the resumed coroutine decides by the
    // result and ignores how its timer ended.
    w->result = r;
    w->timer.cancel();
  }
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
  if (auto* e = std::get_if<swarm::ConnectionEstablished>(&event)) {
    // A limited connection was never recorded, so unless another connection is usable the waiters
    // go on waiting.
    if (auto c = usable_connection(e->peer)) wake_waiters(e->peer, c);
  } else if (auto* e = std::get_if<swarm::OutgoingConnectionError>(&event)) {
    // A failed attempt doesn't matter to the waiters while another connection to the same relay is
    // usable.
    if (!e->deferred && e->peer && waiters_.contains(*e->peer) && !usable_connection(*e->peer))
      wake_waiters(*e->peer, fail(Error(e->error).context("connecting to relay " + e->peer->to_string())));
  } else if (auto* e = std::get_if<swarm::ConnectionClosed>(&event)) {
    auto it = connections_.find(e->peer);
    if (it == connections_.end()) return;
    ConnPtr gone;
    // The record is copied out before it is erased, since the listeners below are matched against
    // it by pointer.
    std::erase_if(it->second, [&](const ConnPtr& c) {
      if (c->id != e->connection_id) return false;
      gone = c;
      return true;
    });
    if (it->second.empty()) connections_.erase(it);
    if (!gone) return;
    gone->closed = true;
    // Reservations live on their connection; the listeners behind this one end.
    for (auto& l : listeners_) {
      auto q = l.queue.lock();
      // A listener without a grant has a null conn and is skipped here; its reservation_loop
      // reports the failure instead. That is also why the event below can always say that this was
      // a renewal.
      if (!q || l.conn != gone || q->finished()) continue;
      Error err(Errc::closed, "connection to relay " + e->peer.to_string() + " closed");
      emit_event(Event{ReservationFailed{e->peer, true, err}});
      q->push(ListenerEvent{ListenerAddressExpired{q->listen_addr()}});
      q->push(fail(std::move(err)));
      // Finishing the queue also keeps reservation_loop from reporting the same loss again, as it
      // checks finished() before it looks at its grant.
      q->finish();
    }
  }
}

void Behaviour::on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) {
  auto* stop = std::any_cast<InboundStopStream>(&event);
  if (!stop) return;
  auto it = connections_.find(peer);
  ConnPtr conn;
  if (it != connections_.end())
    for (auto& c : it->second)
      if (c->id == connection) conn = c;
  if (!conn) {
    // The connection was removed before its stream got here, so no listener can take the circuit.
    stop->stream->stream->reset();
    return;
  }
  asio::co_spawn(conn->ctx->executor(), answer_stop(weak_from_this(), conn, std::move(stop->stream)), asio::detached);
}

awaitable<Result<ConnPtr>> Behaviour::connect_relay(std::weak_ptr<Behaviour> weak, CircuitAddress relay) {
  auto self = weak.lock();
  if (!self) co_return fail(Errc::closed, "relay client stopped");
  if (auto c = self->usable_connection(relay.relay)) co_return c;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  auto& list = self->waiters_[relay.relay];
  // Must be read before the push below, or the list would never be empty and nobody would dial.
  bool dial_now = list.empty();  // a dial of ours is under way otherwise
  list.push_back(waiter);
  if (dial_now) {
    swarm::DialOpts opts;
    opts.peer = relay.relay;
    // An address of one component adds nothing to the peer id, so the dial is then given the peer
    // alone.
    if (relay.relay_addr.components().size() > 1) opts.addresses.push_back(relay.relay_addr);
    opts.condition = swarm::PeerCondition::always;
    self->dial(std::move(opts));
  }
  waiter->timer.expires_after(self->config_.request_timeout);
  // Waiting with a strong pointer would keep the member alive for up to the whole request timeout.
  self.reset();
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter->result) co_return std::move(*waiter->result);
  if (auto s = weak.lock()) {
    auto it = s->waiters_.find(relay.relay);
    if (it != s->waiters_.end()) {
      // A waiter left behind would make the next caller believe a dial is under way and wait
      // without starting one.
      std::erase(it->second, waiter);
      if (it->second.empty()) s->waiters_.erase(it);
    }
  }
  co_return fail(Errc::timeout, "connecting to relay " + relay.relay.to_string() + " timed out");
}

awaitable<Result<RawConnection>> Behaviour::open_circuit(std::weak_ptr<Behaviour> weak, Multiaddr full_addr) {
  auto parsed = parse_circuit_address(full_addr);
  if (!parsed) co_return fail(std::move(parsed).error());
  if (!parsed->target) co_return fail(Errc::invalid_input, "cannot dial " + full_addr.to_string() + ": no target peer");
  const CircuitAddress addr = std::move(*parsed);
  const PeerId target = *addr.target;
  std::string what = "circuit to " + target.to_string() + " via relay " + addr.relay.to_string();
  // Copied so that the exchange still has its settings if the member is destroyed during a wait.
  Config config;
  {
    auto self = weak.lock();
    if (!self) co_return fail(Errc::closed, "relay client stopped");
    config = self->config_;
  }
  auto conn = co_await connect_relay(weak, addr);
  if (!conn) co_return fail(std::move(conn).error().context(what));
  auto opened = co_await (*conn)->ctx->open_stream(hop_protocols());
  if (!opened) co_return fail(std::move(opened).error().context(what));
  auto& s = *opened->stream;
  auto limit = co_await with_deadline(s, config.request_timeout, connect(s, target, config), "circuit");
  if (!limit) {
    s.reset();
    co_return fail(std::move(limit).error().context(what));
  }
  // The member may have gone during the exchange; the circuit is then reset, as there is nobody
  // left to report it.
  auto self = weak.lock();
  if (!self) {
    s.reset();
    co_return fail(Errc::closed, "relay client stopped");
  }
  self->emit_event(Event{OutboundCircuitEstablished{addr.relay, *limit}});
  RawConnection raw;
  raw.stream = std::move(opened->stream);
  raw.local_addr = circuit_of(addr.relay_addr);
  raw.remote_addr = std::move(full_addr);
  raw.limited = true;
  co_return raw;
}

// The entry refers to the queue weakly while the coroutine owns a share of it, so the queue lives
// at least as long as its reservation loop.
void Behaviour::start_listening(std::shared_ptr<CircuitQueue> queue, asio::any_io_executor executor) {
  std::erase_if(listeners_, [](const ListenerEntry& l) { return l.queue.expired(); });
  listeners_.push_back(ListenerEntry{queue, nullptr});
  asio::co_spawn(executor, reservation_loop(weak_from_this(), std::move(queue)), asio::detached);
}

// The pointer is into listeners_ and is invalid once that vector changes, so use it before any
// suspension. `q` must not be null, because an expired entry also locks to null and would match.
Behaviour::ListenerEntry* Behaviour::entry_of(const std::shared_ptr<CircuitQueue>& q) {
  for (auto& l : listeners_)
    if (l.queue.lock() == q) return &l;
  return nullptr;
}

void Behaviour::set_listener_connection(const std::shared_ptr<CircuitQueue>& q, ConnPtr conn) {
  auto* e = entry_of(q);
  // A renewal on the same connection stops here, so each listener counts once however often it
  // renews.
  if (!e || e->conn == conn) return;
  if (e->conn) {
    // The count is what the handler's keep_alive() reads, so it has to change before the context
    // is told to ask again. A null `conn` only releases the old connection.
    --e->conn->reservations;
    if (!e->conn->closed) e->conn->ctx->keep_alive_changed();
  }
  e->conn = std::move(conn);
  if (e->conn) {
    ++e->conn->reservations;
    e->conn->ctx->keep_alive_changed();
  }
}

awaitable<void> Behaviour::reservation_loop(std::weak_ptr<Behaviour> weak, std::shared_ptr<CircuitQueue> queue) {
  Config config;
  {
    auto self = weak.lock();
    if (!self) co_return;
    config = self->config_;
  }
  const PeerId relay = queue->relay().relay;
  bool renewal = false;
  for (;;) {
    // Looked up again for each renewal: if the old connection is no longer usable, the reservation
    // moves to another one.
    auto conn = co_await connect_relay(weak, queue->relay());
    Result<ReservationGrant> grant = fail(Errc::failed, "no connection to the relay");
    if (conn) {
      auto opened = co_await (*conn)->ctx->open_stream(hop_protocols());
      if (opened) {
        auto& s = *opened->stream;
        grant = co_await with_deadline(s, config.request_timeout, reserve(s, config), "reservation");
        if (!grant) s.reset();
      } else {
        grant = fail(std::move(opened).error());
      }
    } else {
      grant = fail(std::move(conn).error());
    }
    auto self = weak.lock();
    if (!self) co_return;
    // Comes before the grant check: a listener that finished during the exchange gets no further
    // events, whether the relay granted or refused.
    if (queue->finished()) break;
    if (!grant) {
      Error err = std::move(grant).error().context("reservation on relay " + relay.to_string());
      self->emit_event(Event{ReservationFailed{relay, renewal, err}});
      // Only a listener that was granted before has announced its address, so only then is there
      // one to expire.
      if (renewal) queue->push(ListenerEvent{ListenerAddressExpired{queue->listen_addr()}});
      queue->push(fail(std::move(err)));
      queue->finish();
      break;
    }
    self->set_listener_connection(queue, *conn);
    if (!renewal) queue->push(ListenerEvent{ListenerNewAddress{queue->listen_addr()}});
    self->emit_event(Event{ReservationAccepted{relay, renewal, grant->limit}});
    renewal = true;
    auto delay = renewal_delay(grant->reservation.expire, config.renewal_margin);
    // The sleep can last for hours, and a strong pointer held here would keep the member alive
    // throughout.
    self.reset();
    if (!co_await queue->sleep(delay)) break;
  }
  // Every break ends here, releasing the connection's reservation count before the entry that
  // records it is erased.
  if (auto self = weak.lock()) {
    self->set_listener_connection(queue, nullptr);
    std::erase_if(self->listeners_, [&](const ListenerEntry& l) { return l.queue.expired() || l.queue.lock() == queue; });
  }
}

awaitable<void> Behaviour::answer_stop(std::weak_ptr<Behaviour> weak, ConnPtr conn,
                                       std::shared_ptr<swarm::NegotiatedStream> stream) {
  Config config;
  {
    auto self = weak.lock();
    if (!self) co_return stream->stream->reset();
    config = self->config_;
  }
  auto& s = *stream->stream;
  auto req = co_await with_deadline(s, config.request_timeout, read_stop_connect(s, config), "stop");
  if (!req) co_return s.reset();

  auto find_listener = [&]() -> std::shared_ptr<CircuitQueue> {
    auto self = weak.lock();
    if (!self) return nullptr;
    for (auto& l : self->listeners_) {
      auto q = l.queue.lock();
      // Matched by relay peer, not by connection, since the relay may open the stop stream on a
      // different connection from the one holding the reservation. A null conn means no grant yet.
      if (q && !q->finished() && l.conn && l.conn->peer == conn->peer) return q;
    }
    return nullptr;
  };
  if (!find_listener()) {
    (void)co_await write_stop_status(s, Status::no_reservation);
    co_return s.reset();
  }
  auto ok = co_await with_deadline(s, config.request_timeout, write_stop_status(s, Status::ok), "stop");
  // Looked up a second time because the listener may have finished, or the member gone, while the
  // status was being written.
  auto queue = find_listener();
  auto self = weak.lock();
  if (!ok || !queue || !self) co_return s.reset();

  RawConnection raw;
  raw.stream = std::move(stream->stream);
  raw.local_addr = queue->listen_addr();
  // The dialler's address is built from the relay's: relay address, then /p2p-circuit, then /p2p/
  // and the source peer id.
  raw.remote_addr = circuit_of(queue->relay().relay_addr).with_p2p(req->src.id);
  raw.limited = true;
  queue->push(ListenerEvent{std::move(raw)});
  self->emit_event(Event{InboundCircuitEstablished{req->src.id, conn->peer, std::move(req->limit)}});
}

}  // namespace libp2p::relay
