// The connection pool: the established connections (in order of establishment), the limits
// checked when one joins, one connection per peer (a duplicate closed after its grace), and
// the rules that close connections: the keep-alive rule (SwarmConfig::idle_connection_timeout),
// and the connection manager's (ConnectionManagerConfig: unused connections and trimming above
// the high water mark).
//
// Strand: the swarm strand, all of it. Sessions are closed on their connection strand.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "libp2p/swarm/swarm_impl.hpp"

namespace libp2p::swarm {

namespace asio = boost::asio;

namespace {

bool timer_armed(const Connection& c) { return c.idle_timer->expiry() > std::chrono::steady_clock::now(); }
bool redundancy_timer_armed(const Connection& c) {
  return c.redundancy_timer && c.redundancy_timer->expiry() > std::chrono::steady_clock::now();
}

}  // namespace

std::shared_ptr<Connection> Swarm::Impl::find(ConnectionId id) const {
  for (const auto& c : connections_)
    if (c->id == id) return c;
  return nullptr;
}
uint32_t Swarm::Impl::established_with(const PeerId& p) const {
  uint32_t n = 0;
  for (const auto& c : connections_) n += c->peer == p;
  return n;
}
// A connection that a dial of `addresses` would not improve on: a direct one, or a
// relayed one when the dial offers only relayed addresses.
bool Swarm::Impl::connected_for(const PeerId& p, std::span<const Multiaddr> addresses) const {
  const bool only_relayed = !addresses.empty() && std::all_of(addresses.begin(), addresses.end(),
                                                              [](const Multiaddr& a) { return a.is_circuit(); });
  for (const auto& c : connections_)
    if (c->peer == p && (!c->limited || only_relayed)) return true;
  return false;
}

void Swarm::Impl::close_session(const asio::any_io_executor& strand, std::shared_ptr<yamux::Session> s) {
  asio::post(strand, [s = std::move(s)] { s->close(); });
}

// ---- established
void Swarm::Impl::established(ConnectionId id, MuxedConnection up, Endpoint endpoint, asio::any_io_executor strand,
                              std::optional<InboundAdmission> admission) {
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
  conn->use_group = manager_.use_group(endpoint.remote_addr);
  // Preferred over every connection to the peer there is: the one both sides keep.
  bool preferred = true;
  for (const auto& o : connections_)
    if (o->peer == conn->peer && !o->closed && !prefers(*conn, *o, false)) preferred = false;
  connections_.push_back(conn);

  report(ConnectionEstablished{conn->peer, id, endpoint, established_with(conn->peer), conn->limited,
                               preferred && established_with(conn->peer) > 1});
  asio::co_spawn(strand,
                 accept_streams(weak_from_this(), strand_, conn, conn->session, conn->streams, strand, config_),
                 asio::detached);
  refresh_idle(conn);
  arm_use_timer(conn);
  // This one may be the duplicate, or it may be the one kept and an older one the duplicate.
  for (const auto& o : std::vector(connections_))
    if (o->peer == conn->peer && !redundancy_timer_armed(*o) && redundant(*o)) arm_redundancy_timer(o);
  trim();
  drain();
}

// ---- one connection per peer
// Of two connections to one peer, the one both sides keep, as both can tell without a word:
// a direct one over a relayed one; of two dialled by different sides, the one the side with
// the smaller peer id dialled; else the older (`a_older`: a was made first).
bool Swarm::Impl::prefers(const Connection& a, const Connection& b, bool a_older) const {
  if (a.limited != b.limited) return !a.limited;
  if (a.endpoint.role != b.endpoint.role) {
    const Role smaller_dialled = local_peer_ < a.peer ? Role::dialer : Role::listener;
    return a.endpoint.role == smaller_dialled;
  }
  return a_older;
}

// True when `c` is a duplicate that this side closes: another connection to its peer is
// preferred over it (see prefers(); a relayed one only when it came first), and our peer id
// is the greater, so the other side, which closes nothing, keeps the same connection. The
// other side's members use the kept one as soon as both are there (ConnectionEstablished::
// preferred), so what the closing side waits for (no stream in use on `c`, either way) comes.
bool Swarm::Impl::redundant(const Connection& c) const {
  if (!(c.peer < local_peer_) || c.closed) return false;
  bool older = true;
  for (const auto& o : connections_) {
    if (o.get() == &c) {
      older = false;
      continue;
    }
    if (o->peer != c.peer || o->closed) continue;
    // Of a relayed and a direct connection only the later can be a duplicate: a direct one
    // beside an older relayed one is what hole punching makes, and the relayed one stays.
    if (o->limited != c.limited && !older) continue;
    if (prefers(*o, c, older)) return true;
  }
  return false;
}

void Swarm::Impl::arm_redundancy_timer(const std::shared_ptr<Connection>& c) {
  if (!c->redundancy_timer) c->redundancy_timer = std::make_unique<asio::steady_timer>(strand_);
  c->redundancy_timer->expires_after(config_.redundant_connection_grace);
  c->redundancy_timer->async_wait([w = weak_from_this(), wc = std::weak_ptr<Connection>(c)](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    auto c = wc.lock();
    if (!self || !c || c->closed || !self->redundant(*c)) return;
    // Either side's requests finish on it first; looked at again later.
    if (c->streams->in_use.load() > 0 || c->streams->inbound_in_use.load() > 0) return self->arm_redundancy_timer(c);
    self->close(c, std::nullopt);
  });
}

std::optional<Error> Swarm::Impl::check_established_limits(const PeerId& peer, bool inbound) const {
  const auto& l = config_.limits;
  if (l.max_established_per_peer && established_with(peer) >= *l.max_established_per_peer)
    return Error(Errc::limit_reached, "too many connections to " + peer.to_string());
  if (l.max_established_total && connections_.size() >= *l.max_established_total)
    return Error(Errc::limit_reached, "too many established connections");
  // Inbound connections were counted at accept (ConnectionManagerConfig::max_inbound).
  size_t in = 0;
  for (const auto& c : connections_) in += c->endpoint.role == Role::listener;
  if (!inbound && l.max_established_outgoing && connections_.size() - in >= *l.max_established_outgoing)
    return Error(Errc::limit_reached, "too many established outbound connections");
  return std::nullopt;
}

// ---- closing
void Swarm::Impl::close(const std::shared_ptr<Connection>& c, std::optional<Error> cause) {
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

bool Swarm::Impl::disconnect(const PeerId& peer) {
  std::vector<std::shared_ptr<Connection>> to_close;
  for (const auto& c : connections_)
    if (c->peer == peer) to_close.push_back(c);
  for (const auto& c : to_close) close(c, std::nullopt);
  return !to_close.empty();
}

// ---- idleness
bool Swarm::Impl::busy(const Connection& c) const {
  if (c.streams->open.load() > 0) return true;
  return std::any_of(c.handlers.begin(), c.handlers.end(), [](const auto& h) { return h && h->keep_alive(); });
}

void Swarm::Impl::refresh_idle(const std::shared_ptr<Connection>& c) {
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

void Swarm::Impl::arm_idle_timer(const std::shared_ptr<Connection>& c, Clock::time_point at) {
  c->idle_timer->expires_at(at);
  c->idle_timer->async_wait([w = weak_from_this(), wc = std::weak_ptr<Connection>(c)](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    auto c = wc.lock();
    if (!self || !c || c->closed) return;
    self->on_idle_timer(c);
  });
}

void Swarm::Impl::on_idle_timer(const std::shared_ptr<Connection>& c) {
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
ConnectionUse Swarm::Impl::use_of(const Connection& c) const {
  ConnectionUse u{c.id, c.peer, c.endpoint.role, c.established_at, c.streams->last_use_time(),
                  c.streams->in_use.load() > 0};
  u.last_inbound_use = c.streams->last_inbound_use_time();
  u.inbound_in_use = c.streams->inbound_in_use.load() > 0;
  u.use_group = c.use_group;
  return u;
}

// Every connection's use, the remote's credited within its bound; those of `group` only
// when one is given.
std::vector<ConnectionUse> Swarm::Impl::credited_uses(const std::optional<std::string>& group) const {
  std::vector<ConnectionUse> uses;
  uses.reserve(group ? 4 : connections_.size());
  for (const auto& c : connections_)
    if (!group || c->use_group == group) uses.push_back(use_of(*c));
  manager_.credit_inbound_use(uses);
  return uses;
}

ConnectionUse Swarm::Impl::credited_use_of(const Connection& c) const {
  if (!c.use_group) {
    std::vector<ConnectionUse> one{use_of(c)};
    manager_.credit_inbound_use(one);
    return one.front();
  }
  for (auto& u : credited_uses(c.use_group))
    if (u.id == c.id) return u;
  return use_of(c);  // not listed any more: closed
}

void Swarm::Impl::arm_use_timer(const std::shared_ptr<Connection>& c) {
  const auto& timeout = manager_.config().unused_connection_timeout;
  if (!timeout || c->closed) return;
  // In use or protected: looked at again one idle time later.
  auto at = manager_.unused_deadline(credited_use_of(*c)).value_or(Clock::now() + *timeout);
  c->use_timer->expires_at(at);
  c->use_timer->async_wait([w = weak_from_this(), wc = std::weak_ptr<Connection>(c)](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    auto c = wc.lock();
    if (!self || !c || c->closed) return;
    auto deadline = self->manager_.unused_deadline(self->credited_use_of(*c));
    if (deadline && Clock::now() >= *deadline) return self->close(c, std::nullopt);
    self->arm_use_timer(c);
  });
}

void Swarm::Impl::trim() {
  if (stopped_ || !manager_.over_high_water(connections_.size())) return;
  auto uses = credited_uses(std::nullopt);
  std::set<PeerId> kept;
  for (const auto& m : members_)
    for (auto& p : m->peers_worth_keeping()) kept.insert(std::move(p));
  for (auto& u : uses) u.kept = kept.contains(u.peer);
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

}  // namespace libp2p::swarm
