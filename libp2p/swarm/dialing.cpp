// Dials: the dial's condition against the connections and dials there are, joining a dial
// of the same peer under way, the members' refusals and extra addresses, then the attempts
// (up to SwarmConfig::dial_concurrency at once, direct addresses before relayed ones) until
// the first connection, the last failure or the dial's deadline.
//
// Strands: dial(), start_dial() and the bookkeeping of dials under way run on the swarm
// strand; pump(), attempt() and connect() run on the dial's connection strand and post the
// outcome back. The DialQueue is what the two share.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/swarm/swarm_impl.hpp"

namespace libp2p::swarm {

namespace asio = boost::asio;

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

}  // namespace

bool Swarm::Impl::dialing(const PeerId& p) const {
  for (const auto& [id, d] : pending_dials_)
    if (d.peer == p) return true;
  return false;
}

// Dials still trying; one that has just ended is not, though its record is not gone yet.
size_t Swarm::Impl::dials_under_way() const {
  size_t n = 0;
  for (const auto& [id, d] : pending_dials_) n += !d.run->queue->finished();
  return n;
}

bool Swarm::Impl::non_joinable_dial(const PeerId& p) const {
  for (const auto& [id, d] : pending_dials_)
    if (!d.joinable && d.peer == p && !d.run->queue->finished()) return true;
  return false;
}

Result<ConnectionId> Swarm::Impl::dial(DialOpts opts) {
  ConnectionId id{next_id()};
  bool deferred = false;
  auto r = start_dial(id, opts, deferred);
  if (!r) {
    // Members hear of a dial that could not even start, the owner learns it from the result.
    tell_members(FromSwarm(OutgoingConnectionError{id, opts.peer, r.error(), {}, deferred}));
    schedule_drain();
  }
  return r;
}

Result<ConnectionId> Swarm::Impl::start_dial(ConnectionId id, DialOpts& opts, bool& deferred) {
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
  // Joining a dial under way: held first, so that the dial cannot fail before the members
  // have been asked, and they hear the id of the dial that runs. A dial that has just failed
  // is not joined: this one starts on its own, under its own id and within the limits.
  std::shared_ptr<DialRun> joined;
  if (join) {
    for (auto& [run_id, d] : pending_dials_) {
      if (!d.joinable || d.peer != opts.peer) continue;
      auto held = d.run->queue->hold();
      if (held == DialQueue::Joined::connected) return run_id;  // its connection is on its way
      if (held == DialQueue::Joined::yes) {
        joined = d.run;
        id = run_id;
        break;
      }
    }
  }
  auto let_go = [&] {
    if (!joined) return;
    joined->queue->release();
    asio::post(joined->strand, [weak = weak_from_this(), run = joined] { pump(weak, run); });
  };
  // A dial of the peer that others may not join (one of its own kind, a hole punch say)
  // is left alone; its connection serves this dial's caller too.
  if (join && !joined && non_joinable_dial(*opts.peer)) {
    deferred = true;
    return fail(Errc::failed, "dial condition not met: already dialing " + opts.peer->to_string());
  }
  if (!joined && config_.limits.max_pending_outgoing && dials_under_way() >= *config_.limits.max_pending_outgoing)
    return fail(Errc::limit_reached, "too many pending outbound connections");

  std::vector<Multiaddr> addrs = opts.addresses;
  for (auto& m : members_) {
    auto more = m->handle_pending_outbound_connection(id, opts.peer, addrs);
    if (!more) {
      let_go();
      return fail(std::move(more).error().context("dial refused"));
    }
    if (opts.peer && opts.extend_addresses_through_behaviour)
      addrs.insert(addrs.end(), more->begin(), more->end());
  }
  if (opts.peer && relayed_only_.contains(*opts.peer)) {
    std::erase_if(addrs, [](const Multiaddr& a) { return !a.is_circuit(); });
    if (addrs.empty() && !joined)
      return fail(Errc::invalid_input, "no relayed address for " + opts.peer->to_string() + ", which is dialled through relays only");
  }
  // Each dial's addresses are tried within its own time, joined or not.
  DialQueue::Deadline deadline;
  if (config_.dial_timeout) deadline = Clock::now() + *config_.dial_timeout;
  if (joined) {
    // The dial under way tries these too, after its own. Held, it cannot have failed.
    joined->queue->join(addrs, deadline);
    asio::post(joined->strand, [weak = weak_from_this(), run = joined] { pump(weak, run); });
    return id;
  }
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
  run->concurrency = std::max<size_t>(1, config_.dial_concurrency);
  run->queue = std::make_shared<DialQueue>(std::move(unique), deadline);
  run->upgrader = upgrader_;
  run->transports = transports_;
  pending_dials_[id] = PendingDial{opts.peer, join, run};
  push_event(Dialing{opts.peer, id});
  asio::post(run->strand, [weak = weak_from_this(), run] { pump(weak, run); });
  return id;
}

// Connection strand: starts attempts while addresses wait, up to the dial's concurrency at
// once; reports the dial's failure once nothing runs and nothing waits.
void Swarm::Impl::pump(std::weak_ptr<Impl> weak, std::shared_ptr<DialRun> run) {
  // Pumped again after its end (a joiner let go as it ended): its outcome is out already.
  if (run->queue->finished()) return;
  for (;;) {
    while (!run->won && run->running < run->concurrency && !weak.expired()) {
      auto next = run->queue->take(run->running_direct == 0);
      if (!next) break;
      ++run->running;
      if (!next->address.is_circuit()) ++run->running_direct;
      asio::co_spawn(run->strand, attempt(weak, run, std::move(*next)), asio::detached);
    }
    if (run->won || run->running > 0) return;
    if (!weak.expired() && !run->queue->finish_if_empty()) {
      if (run->queue->held()) return;  // the joiner pumps once it has joined or let go
      continue;
    }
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
awaitable<void> Swarm::Impl::attempt(std::weak_ptr<Impl> weak, std::shared_ptr<DialRun> run, DialQueue::Next next) {
  const size_t index = next.index;
  Multiaddr addr = std::move(next.address);
  auto up = co_await connect(*run, addr, next.deadline);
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

awaitable<Result<MuxedConnection>> Swarm::Impl::connect(const DialRun& run, const Multiaddr& addr,
                                                        DialQueue::Deadline deadline) {
  if (deadline && Clock::now() >= *deadline) co_return fail(Errc::timeout, "dial timed out");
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
  if (deadline)
    raw = co_await dial_before(*transport, addr, run.strand, *deadline);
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
awaitable<Result<RawConnection>> Swarm::Impl::dial_before(Transport& transport, const Multiaddr& addr,
                                                          asio::any_io_executor strand, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(strand, deadline);
  auto r = co_await (transport.dial(addr, strand) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return fail(Errc::timeout, "dial timed out");
  co_return std::move(std::get<0>(r));
}

}  // namespace libp2p::swarm
