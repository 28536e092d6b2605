// The swarm's façade and its event loop: the queue of events for the owner, the members'
// outboxes drained in member order, external addresses, start and shutdown.
//
// Strand: the swarm strand, all of it.

#include "libp2p/swarm/swarm.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/swarm/swarm_impl.hpp"
#include "libp2p/transport/tcp_transport.hpp"

namespace libp2p::swarm {

namespace asio = boost::asio;

// Two executors are kept: strand_ serialises the swarm's own state, while base_ is what
// new_connection_strand() builds further strands on, so connections do not queue behind the swarm
// strand.
Swarm::Impl::Impl(asio::any_io_executor executor, crypto::Ed25519Keypair identity,
                  std::vector<NetworkBehaviourPtr> members, SwarmConfig config, std::vector<TransportPtr> transports)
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
  // With no transport passed in, TCP becomes the first entry, ahead of whatever add_transport
  // appends later.
  if (transports_.empty()) transports_.push_back(std::make_shared<TcpTransport>(strand_, config_.tcp));
}

// Separate from the constructor because weak_from_this() yields an empty pointer until a
// shared_ptr owns the object; wakers made there would never drain anything.
void Swarm::Impl::start() {
  for (auto& m : members_) {
    m->set_swarm_executor(strand_);
    // The waker holds the swarm weakly, since a member may outlive it and must not keep it alive.
    m->set_outbox_waker([w = weak_from_this()] {
      if (auto self = w.lock()) self->schedule_drain();
    });
  }
}

asio::any_io_executor Swarm::Impl::new_connection_strand() { return asio::make_strand(base_); }

void Swarm::Impl::push_event(SwarmEvent ev) {
  events_.push_back(std::move(ev));
  // The channel holds one token. When one is already stored this send fails, and that is harmless:
  // next_event checks the queue itself, so one token can stand for several events.
  wake_.try_send(boost::system::error_code{});
}

void Swarm::Impl::tell_members(const FromSwarm& ev) {
  for (auto& m : members_) m->on_swarm_event(ev);
}

// ---- outbox draining: member order, first member first, one item at a time
void Swarm::Impl::schedule_drain() {
  // A running drain rescans the outboxes and finds the new item by itself, and a posted one will
  // find it too, so ten pushes in a row cost a single post.
  if (draining_ || drain_posted_ || stopped_) return;
  drain_posted_ = true;
  asio::post(strand_, [w = weak_from_this()] {
    if (auto self = w.lock()) {
      // Cleared before draining; left set, it would make schedule_drain() ignore every later push.
      self->drain_posted_ = false;
      self->drain();
    }
  });
}

// Handling an item can lead back here, for example through listener_closed. The nested call
// returns at once and the outer loop picks up what was queued, so items are never handled inside
// one another.
void Swarm::Impl::drain() {
  if (draining_ || stopped_) return;
  draining_ = true;
  for (;;) {
    // Checked before an item is taken, so held-back items stay in their outboxes in order. This
    // bounds only the draining: push_event itself has no limit, and reports from other inputs can
    // take the queue past it. A configured 0 counts as 1, otherwise nothing would ever drain.
    if (events_.size() >= std::max<size_t>(1, config_.max_pending_events)) {
      held_back_ = true;
      break;
    }
    bool found = false;
    for (size_t i = 0; i < members_.size() && !stopped_; ++i) {
      if (auto item = members_[i]->take_pending()) {
        handle_action(i, std::move(*item));
        found = true;
        // Starts again from the first member, so anything this item made member 0 queue goes ahead
        // of the next item of member 1.
        break;
      }
    }
    if (!found || stopped_) break;
  }
  draining_ = false;
}

void Swarm::Impl::event_taken() {
  // With a limit of 2 and 2 events queued, drain() stops; taking one leaves 1, which is below the
  // limit, and draining is scheduled again. Without this call the held-back items would wait for
  // some unrelated input.
  if (!held_back_ || events_.size() >= std::max<size_t>(1, config_.max_pending_events)) return;
  held_back_ = false;
  schedule_drain();
}

void Swarm::Impl::handle_action(size_t member, ToSwarm item) {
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
            // The connection must belong to the named peer; a mismatched or unknown id is ignored.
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
          // A failed listen_on returns no listener id, so the error is reported under a fresh one
          // that matches no listener.
          if (auto r = listen_on(a.address); !r) report(ListenerError{ListenerId{next_id()}, std::move(r).error()});
        }
      },
      item);
}

void Swarm::Impl::notify_handler(size_t member, const PeerId& peer, std::optional<ConnectionId> id, std::any event) {
  // Any one connection: the one both sides keep (prefers()), so a notice never starts work
  // on a duplicate about to close.
  std::shared_ptr<Connection> target;
  // With an id, only that open connection will do, and there is no fallback to another one of the
  // same peer. Without an id, the whole list is compared to find the preferred connection.
  for (const auto& c : connections_) {
    if (c->peer != peer || c->closed) continue;
    if (id) {
      if (c->id != *id) continue;
      target = c;
      break;
    }
    if (!target || prefers(*c, *target, false)) target = c;
  }
  // A peer that went away meanwhile: the notice has nobody to go to.
  if (!target || member >= target->handlers.size() || !target->handlers[member]) return;
  target->handlers[member]->on_behaviour_event(std::move(event));
  refresh_idle(target);
}

// ---- external addresses
void Swarm::Impl::add_external(const Multiaddr& a) {
  // Adding a known address again reports nothing, so members hear one confirmation until it is
  // removed.
  if (std::find(external_.begin(), external_.end(), a) != external_.end()) return;
  external_.push_back(a);
  report(ExternalAddrConfirmed{a});
}

void Swarm::Impl::remove_external(const Multiaddr& a) {
  auto it = std::find(external_.begin(), external_.end(), a);
  if (it == external_.end()) return;
  external_.erase(it);
  report(ExternalAddrExpired{a});
}

Transport* Swarm::Impl::transport_for(const Multiaddr& a) const {
  // The first transport that accepts the address wins, so the order of transports_ matters.
  for (const auto& t : transports_)
    if (t->can_handle(a)) return t.get();
  return nullptr;
}

void Swarm::Impl::shutdown() {
  if (stopped_) return;
  trim_timer_.cancel();
  // Iterates over a copy, so closing a connection may change connections_ during the loop.
  auto conns = connections_;
  for (const auto& c : conns) close(c, std::nullopt);
  // Whatever still waits on a stream (a handler's coroutine, say) lets go of the session,
  // so the session can go even if its closing never runs.
  for (const auto& c : conns) c->streams->sever_all();
  std::vector<std::shared_ptr<ListenerState>> ls;
  for (auto& [id, st] : listeners_) ls.push_back(st);
  for (auto& st : ls) {
    // Marked before close(), so a listener_task that wakes up afterwards ends without reporting.
    st->closed = true;
    st->listener->close();
  }
  listeners_.clear();
  // Set only after the connections are closed, because drain() and schedule_drain() do nothing
  // from here on.
  stopped_ = true;
  for (auto& m : members_) {
    // The waker goes first: taking the executor back runs on_swarm_detached(), and whatever a
    // member pushes there must not call into the stopped swarm.
    m->set_outbox_waker(nullptr);
    m->set_swarm_executor({});
  }
  // Ends a next_event() that is still waiting; its await then throws instead of hanging.
  wake_.close();
}

// ---- Swarm

Swarm::Swarm(asio::any_io_executor executor, crypto::Ed25519Keypair identity, std::vector<NetworkBehaviourPtr> members,
             SwarmConfig config, std::vector<TransportPtr> transports)
    : impl_(std::make_shared<Impl>(std::move(executor), identity, std::move(members), config, std::move(transports))) {
  impl_->start();
}

Swarm::~Swarm() {
  // Needed explicitly because a suspended next_event() shares ownership of impl_, so destroying
  // the Swarm need not destroy the Impl.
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
  // Follows listener_order_, so addresses come out in the order the listeners were added.
  for (auto id : impl_->listener_order_) {
    auto& st = impl_->listeners_.at(id);
    out.insert(out.end(), st->addresses.begin(), st->addresses.end());
  }
  return out;
}

Result<ConnectionId> Swarm::dial(DialOpts opts) { return impl_->dial(std::move(opts)); }

void Swarm::add_external_address(const Multiaddr& addr) {
  impl_->add_external(addr);
  // Handles what members queued in response right away, as far as the event queue has room,
  // instead of in a later posted drain.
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

void Swarm::dial_only_through_relays(const PeerId& peer) {
  // The set outlasts this call, while the loop below deals with dials to the peer that are already
  // pending.
  impl_->relayed_only_.insert(peer);
  for (auto& [id, d] : impl_->pending_dials_)
    if (d.peer == peer) d.run->queue->drop_waiting_direct();
}

bool Swarm::close_connection(ConnectionId id) {
  auto c = impl_->find(id);
  if (!c) return false;
  impl_->close(c, std::nullopt);
  return true;
}

size_t Swarm::member_count() const { return impl_->members_.size(); }
// The index is the one BehaviourEvent carries; one out of range throws std::out_of_range.
NetworkBehaviour& Swarm::member(size_t index) { return *impl_->members_.at(index); }

awaitable<SwarmEvent> Swarm::next_event() {
  // The local copy keeps the Impl alive across the wait. The queue is checked again after each
  // wake-up because try_next_event() takes events without consuming the token, which can leave one
  // behind for an empty queue.
  auto impl = impl_;
  while (impl->events_.empty()) co_await impl->wake_.async_receive(asio::use_awaitable);
  SwarmEvent ev = std::move(impl->events_.front());
  impl->events_.pop_front();
  // Must follow the pop, since it compares the remaining size with the limit.
  impl->event_taken();
  co_return ev;
}

std::optional<SwarmEvent> Swarm::try_next_event() {
  if (impl_->events_.empty()) return std::nullopt;
  SwarmEvent ev = std::move(impl_->events_.front());
  impl_->events_.pop_front();
  impl_->event_taken();
  return ev;
}

}  // namespace libp2p::swarm
