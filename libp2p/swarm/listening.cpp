// Listeners and inbound admission: a task per listener takes its events, an accepted
// connection is counted and admitted (pending limit, the connection manager's counts and
// rates, the members) before its handshake, and the accept loop pauses while the inbound
// rate has no room, so a flood waits in the system's backlog.
//
// Strands: the listener tasks and admission run on the swarm strand; the upgrade of an
// admitted connection runs on a connection strand of its own and posts its outcome back.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/swarm/swarm_impl.hpp"

namespace libp2p::swarm {

namespace asio = boost::asio;

Result<ListenerId> Swarm::Impl::listen_on(const Multiaddr& addr) {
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

awaitable<void> Swarm::Impl::listener_task(std::weak_ptr<Impl> weak, std::shared_ptr<ListenerState> st) {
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
    for (auto wait = self->manager_.inbound_rate_wait(); wait > Clock::duration::zero();
         wait = self->manager_.inbound_rate_wait()) {
      asio::steady_timer pause(self->strand_, std::min<Clock::duration>(wait, self->config_.accept_pause_step));
      self.reset();
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      self = weak.lock();
      if (!self || self->stopped_ || st->closed) co_return;
    }
  }
}

void Swarm::Impl::listener_closed(const std::shared_ptr<ListenerState>& st, std::optional<Error> reason) {
  if (st->closed) return;
  st->closed = true;
  st->listener->close();
  listeners_.erase(st->id);
  std::erase(listener_order_, st->id);
  for (const auto& a : st->addresses) report(ExpiredListenAddr{st->id, a});
  report(ListenerClosed{st->id, st->addresses, std::move(reason)});
  drain();
}

bool Swarm::Impl::remove_listener(ListenerId id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return false;
  auto st = it->second;  // listener_closed erases the map's copy
  listener_closed(st, std::nullopt);
  return true;
}

void Swarm::Impl::incoming(RawConnection raw) {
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

// Connection strand: the upgrade; its outcome is posted to the swarm strand.
awaitable<void> Swarm::Impl::inbound_task(std::weak_ptr<Impl> weak, std::shared_ptr<const Upgrader> upgrader,
                                          ConnectionId id, RawConnection raw, asio::any_io_executor strand,
                                          InboundAdmission admission) {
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

}  // namespace libp2p::swarm
