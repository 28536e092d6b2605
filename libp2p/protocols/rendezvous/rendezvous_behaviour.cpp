/*
 * Registers, unregisters and discovers namespaces at rendezvous points, and reports the results as
 * events. A request waits in `requests_` under its id and goes out on an existing connection or
 * once a dial succeeds. The handler's outcome comes back through on_connection_handler_event() to
 * finish(); a lost connection or failed dial goes to fail_request(). Registrations to renew and
 * discovered peers to expire share one timer, which arm_timer() sets to the earliest of them.
 */
#include "libp2p/protocols/rendezvous/rendezvous_behaviour.hpp"

#include <algorithm>

#include "libp2p/core/peer_record.hpp"

namespace libp2p::rendezvous {

namespace {

uint64_t wall_clock_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Joins name and text, as in \"InvalidTtl: too long\"; with an empty text the name stands alone.
std::string status_reason(ErrorCode code, const std::string& text) {
  std::string r(error_code_name(code));
  if (!text.empty()) r += ": " + text;
  return r;
}

// Far enough for any ttl a point may grant, near enough not to overflow time_point.
constexpr uint64_t kMaxTrackedTtl = 10ull * 365 * 24 * 3600;

}  // namespace

Behaviour::Behaviour(boost::asio::any_io_executor executor, crypto::Ed25519Keypair key, Config config)
    : key_(key), config_(config), timer_(std::move(executor)) {}

// The timer's handler holds `this`. Cancelling does not stop a handler that is already queued with
// success, so the shared flag tells it that the object is gone.
Behaviour::~Behaviour() {
  *alive_ = false;
  timer_.cancel();
}

// Fails at once, sending nothing, when there is no address to advertise. Later failures arrive as
// RegisterFailed. The record is sealed with the addresses known now, so a change reaches the point
// only with the next registration.
Result<void> Behaviour::register_namespace(const Namespace& ns, const PeerId& rendezvous_node,
                                           std::optional<uint64_t> ttl) {
  const auto addresses = advertised_addresses(config_.address_policy, external_addrs_);
  if (addresses.empty()) return fail(Errc::failed, "NoExternalAddresses");
  // Later records must carry a larger seq, even when the clock stands still or steps back.
  last_seq_ = std::max(last_seq_ + 1, wall_clock_ms());
  auto signer = [this](BytesView msg) {
    auto sig = key_.sign(msg);
    return Bytes(sig.begin(), sig.end());
  };
  Bytes record = PeerRecord::seal(key_.public_key(), signer, last_seq_, addresses, config_.record_form);

  pb::Message m;
  m.set_type(static_cast<uint32_t>(MessageType::Register));
  auto* reg = m.mutable_register_();
  reg->set_ns(ns.str());
  reg->set_signedpeerrecord(std::string(record.begin(), record.end()));
  if (ttl) reg->set_ttl(*ttl);
  send(rendezvous_node, std::move(m));
  return {};
}

void Behaviour::unregister_namespace(const Namespace& ns, const PeerId& rendezvous_node) {
  // The renewal is dropped before the message goes out, so the timer won't renew this entry even
  // if the message is lost.
  renewals_.erase({rendezvous_node, ns});
  pb::Message m;
  m.set_type(static_cast<uint32_t>(MessageType::Unregister));
  m.mutable_unregister()->set_ns(ns.str());
  send(rendezvous_node, std::move(m));
}

// Values not given are left out of the message rather than sent as empty or zero. The result
// arrives as Discovered or DiscoverFailed.
void Behaviour::discover(std::optional<Namespace> ns, std::optional<Bytes> cookie, std::optional<uint64_t> limit,
                         const PeerId& rendezvous_node) {
  pb::Message m;
  m.set_type(static_cast<uint32_t>(MessageType::Discover));
  auto* d = m.mutable_discover();
  if (ns) d->set_ns(ns->str());
  if (cookie) d->set_cookie(std::string(cookie->begin(), cookie->end()));
  if (limit) d->set_limit(*limit);
  send(rendezvous_node, std::move(m));
}

void Behaviour::send(const PeerId& node, pb::Message message) {
  uint64_t id = next_request_id_++;
  // Stored before it is sent or dialled for, so that the outcome or the connection event can find
  // it.
  auto& p = requests_.emplace(id, Pending{id, node, std::move(message), std::nullopt}).first->second;
  if (auto connection = connections_.connection_to(node)) {
    dispatch(p, *connection);
    return;
  }
  // Names only the peer; handle_pending_outbound_connection() adds the addresses learnt by
  // discovery. The request keeps an empty `connection` until on_swarm_event() dispatches it.
  dial(swarm::DialOpts::peer_id(node));
}

void Behaviour::dispatch(Pending& p, swarm::ConnectionId connection) {
  // Ties the request to this connection: it fails if the connection closes, and no later
  // connection sends it again.
  p.connection = connection;
  bool answered = message_type(p.message) != MessageType::Unregister;
  notify_handler(p.node, connection, OutboundRequest{p.id, p.message, answered});
}

Result<swarm::ConnectionHandlerPtr> Behaviour::handle_established_connection(const swarm::EstablishedConnection& c) {
  return std::make_unique<Handler>(c.context, config_);
}

Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                             const std::optional<PeerId>& peer,
                                                                             std::span<const Multiaddr>) {
  std::vector<Multiaddr> out;
  if (!peer) return out;
  // Keys sort by peer and then by namespace, so a peer's entries are adjacent. The walk ends at
  // the first key of another peer, and an address known under several namespaces is offered once.
  for (auto it = discovered_.lower_bound({*peer, *Namespace::make("")}); it != discovered_.end() && it->first.first == *peer;
       ++it)
    for (const auto& a : it->second.addresses)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
  if (auto* e = std::get_if<swarm::ConnectionEstablished>(&event)) {
    connections_.add(e->peer, e->connection_id, e->preferred);
    // Sends everything that was waiting for this peer; requests already on another connection stay
    // there.
    for (auto& [id, p] : requests_)
      if (p.node == e->peer && !p.connection) dispatch(p, e->connection_id);
  } else if (auto* c = std::get_if<swarm::ConnectionClosed>(&event)) {
    connections_.remove(c->peer, c->connection_id);
    // Ids are gathered first, because extracting an entry inside the loop would invalidate its
    // iterator.
    std::vector<uint64_t> lost;
    for (auto& [id, p] : requests_)
      if (p.connection == c->connection_id) lost.push_back(id);
    for (auto id : lost) {
      auto node = requests_.extract(id);
      fail_request(std::move(node.mapped()), ErrorCode::Unavailable, "connection closed");
    }
  } else if (auto* o = std::get_if<swarm::OutgoingConnectionError>(&event)) {
    // While another connection to the peer is open, a failed dial decides nothing.
    if (!o->peer || connections_.contains(*o->peer)) return;
    // Our dial was skipped because another one to the point is under way; that one's
    // outcome decides.
    if (o->attempts.empty() && o->error.message().starts_with("dial condition not met")) return;
    std::vector<uint64_t> unreachable;
    // Only requests not yet sent depend on the dial.
    for (auto& [id, p] : requests_)
      if (p.node == *o->peer && !p.connection) unreachable.push_back(id);
    for (auto id : unreachable) {
      auto node = requests_.extract(id);
      fail_request(std::move(node.mapped()), ErrorCode::Unavailable, "dial failed: " + o->error.full());
    }
  } else if (auto* a = std::get_if<swarm::ExternalAddrConfirmed>(&event)) {
    if (std::find(external_addrs_.begin(), external_addrs_.end(), a->address) == external_addrs_.end())
      external_addrs_.push_back(a->address);
  } else if (auto* x = std::get_if<swarm::ExternalAddrExpired>(&event)) {
    std::erase(external_addrs_, x->address);
  }
}

void Behaviour::on_connection_handler_event(const PeerId&, swarm::ConnectionId, std::any event) {
  // The pointer form of any_cast gives null for another type instead of throwing.
  auto* outcome = std::any_cast<RequestOutcome>(&event);
  if (!outcome) return;
  auto it = requests_.find(outcome->id);
  if (it == requests_.end()) return;  // already failed when its connection closed
  // Taken out of the map before finish(), so each request is settled once.
  auto p = std::move(it->second);
  requests_.erase(it);
  finish(std::move(p), std::move(outcome->response));
}

// An answer counts only if its type fits the request; a wrong type is reported as Unavailable,
// like a transport error.
void Behaviour::finish(Pending p, Result<pb::Message> response) {
  if (!response) {
    fail_request(std::move(p), ErrorCode::Unavailable, response.error().full());
    return;
  }
  switch (message_type(p.message)) {
    case MessageType::Register:
      if (message_type(*response) != MessageType::RegisterResponse)
        return fail_request(std::move(p), ErrorCode::Unavailable, "rendezvous: unexpected answer to REGISTER");
      return on_registered(p, *response);
    case MessageType::Discover:
      if (message_type(*response) != MessageType::DiscoverResponse)
        return fail_request(std::move(p), ErrorCode::Unavailable, "rendezvous: unexpected answer to DISCOVER");
      return on_discovered(p, *response);
    default:
      return;  // UNREGISTER has no answer
  }
}

void Behaviour::fail_request(Pending p, ErrorCode code, std::string reason) {
  switch (message_type(p.message)) {
    case MessageType::Register: {
      // The text was taken from a valid Namespace when the request was built, so make() can't
      // refuse it here.
      auto ns = Namespace::make(p.message.register_().ns());
      // A failed renewal ends the cycle: nothing is retried until the caller registers again.
      renewals_.erase({p.node, *ns});
      emit_event(Event{RegisterFailed{p.node, std::move(*ns), code, std::move(reason)}});
      break;
    }
    case MessageType::Discover: {
      std::optional<Namespace> ns;
      if (p.message.discover().has_ns()) ns = *Namespace::make(p.message.discover().ns());
      emit_event(Event{DiscoverFailed{p.node, std::move(ns), code, std::move(reason)}});
      break;
    }
    default:
      break;  // a lost UNREGISTER leaves a registration to expire on its own
  }
}

void Behaviour::on_registered(const Pending& p, const pb::Message& response) {
  const auto& r = response.registerresponse();
  auto ns = *Namespace::make(p.message.register_().ns());
  if (auto code = error_code_from_wire(r.status())) {
    renewals_.erase({p.node, ns});
    emit_event(Event{RegisterFailed{p.node, std::move(ns), *code, status_reason(*code, r.statustext())}});
    return;
  }
  const auto& asked = p.message.register_();
  // The point's ttl wins, then the one asked for, then the default: asked 7200 and granted 3600
  // gives 3600.
  uint64_t ttl = r.has_ttl() ? r.ttl() : (asked.has_ttl() ? asked.ttl() : kDefaultTtl);
  if (config_.renew_registrations && ttl > 0) {
    // Keeps the ttl that was asked for, not the one granted, so that a renewal repeats the
    // original request.
    std::optional<uint64_t> asked_ttl;
    if (asked.has_ttl()) asked_ttl = asked.ttl();
    // The ttl is in seconds, so times 500 gives half of it in milliseconds: 7200 s becomes
    // 3,600,000 ms, one hour. The cap comes before the multiplication, which could otherwise
    // overflow.
    auto half = std::chrono::milliseconds(std::min(ttl, kMaxTrackedTtl) * 500);
    renewals_[{p.node, ns}] = Renewal{asked_ttl, std::chrono::steady_clock::now() + half};
    arm_timer();
  }
  emit_event(Event{Registered{p.node, std::move(ns), ttl}});
}

void Behaviour::on_discovered(const Pending& p, const pb::Message& response) {
  const auto& r = response.discoverresponse();
  if (auto code = error_code_from_wire(r.status())) {
    std::optional<Namespace> ns;
    if (p.message.discover().has_ns()) ns = *Namespace::make(p.message.discover().ns());
    emit_event(Event{DiscoverFailed{p.node, std::move(ns), *code, status_reason(*code, r.statustext())}});
    return;
  }
  Discovered out{p.node, {}, Bytes(r.cookie().begin(), r.cookie().end()), {}};
  auto now = std::chrono::steady_clock::now();
  for (const auto& reg : r.registrations()) {
    // Only what the peer signed itself counts; a point may be careless or hostile.
    auto record = PeerRecord::open(as_bytes(reg.signedpeerrecord()));
    // A bad record costs only itself: its reason goes to `dropped` and the loop goes on.
    if (!record) {
      out.dropped.push_back({record.error().full()});
      continue;
    }
    auto ns = Namespace::make(reg.ns());
    if (!ns) {
      out.dropped.push_back({"peer " + record->peer_id.to_string() + ": " + ns.error().full()});
      continue;
    }
    uint64_t ttl = reg.has_ttl() ? reg.ttl() : kDefaultTtl;
    auto& known = discovered_[{record->peer_id, *ns}];
    // Copied here because the record is moved into the result below. A newer registration replaces
    // the older addresses and expiry.
    known.addresses = record->addresses;
    known.expires = now + std::chrono::seconds(std::min(ttl, kMaxTrackedTtl));
    out.registrations.push_back(Registration{std::move(*ns), std::move(record->peer_id), std::move(record->addresses), ttl});
  }
  arm_timer();
  emit_event(Event{std::move(out)});
}

void Behaviour::arm_timer() {
  std::optional<std::chrono::steady_clock::time_point> next;
  auto consider = [&](std::chrono::steady_clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [key, known] : discovered_) consider(known.expires);
  for (const auto& [key, renewal] : renewals_) consider(renewal.due);
  // With nothing to track, any wait still pending is left alone; when it fires, on_timer() finds
  // nothing due.
  if (!next) return;
  // Setting a new time cancels the earlier wait, whose handler then returns on its error code, so
  // one wait at most is in force.
  timer_.expires_at(*next);
  timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive) return;
    on_timer();
  });
}

void Behaviour::on_timer() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = discovered_.begin(); it != discovered_.end();) {
    if (it->second.expires <= now) {
      // Emitted before the erase, as it reads the key. The event names only the peer, so a peer
      // known under two namespaces can give two events.
      emit_event(Event{Expired{it->first.first}});
      it = discovered_.erase(it);
    } else {
      ++it;
    }
  }
  // Due renewals leave the map before they are sent, and on_registered() puts them back with a new
  // time. Left in, their past due time would make arm_timer() fire again at once.
  std::vector<std::pair<std::pair<PeerId, Namespace>, Renewal>> due;
  for (auto it = renewals_.begin(); it != renewals_.end();) {
    if (it->second.due <= now) {
      due.emplace_back(it->first, it->second);
      it = renewals_.erase(it);
    } else {
      ++it;
    }
  }
  // Without an external address there is nothing to renew with; the registration lapses.
  for (auto& [key, renewal] : due) (void)register_namespace(key.second, key.first, renewal.ttl);
  arm_timer();
}

}  // namespace libp2p::rendezvous
