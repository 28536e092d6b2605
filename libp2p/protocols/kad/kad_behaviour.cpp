/*
 * Joins the Kademlia parts into one swarm behaviour. A public operation touches the local store
 * where it can, starts a query in queries_ and drives it; the query calls back into
 * closest_known(), send(), progressed() and query_finished(). Requests wait in requests_ under an
 * id until an answer, a closed connection, a failed dial or a timeout brings them to
 * on_response(). Swarm and handler events keep the routing table, address book and own addresses
 * current, and a single timer, armed again after changes, serves the deadlines of queries, pending
 * table entries and background jobs.
 */
#include "libp2p/protocols/kad/kad_behaviour.hpp"

#include <algorithm>

namespace libp2p::kad {

// jobs_ keeps a reference to config_, so config_ must be initialised before it and stay in place;
// set_mode() therefore changes it where it is.
Behaviour::Behaviour(boost::asio::any_io_executor executor, const PeerId& local, KademliaConfig config)
    : executor_(executor),
      local_(local),
      config_(std::move(config)),
      table_(local, config_.kbucket_size, config_.pending_entry_timeout, config_.max_addresses_per_peer,
             config_.entry_alive_after_disconnect),
      store_(local, config_.store),
      addresses_(local, config_.address_book_peers, config_.address_book_addresses_per_peer),
      own_{config_.address_policy, {}, {}},
      shared_(std::make_shared<HandlerShared>(config_)),
      queries_(local, config_, *this),
      server_(local, config_, table_, store_, addresses_, own_),
      jobs_(local, config_, now()),
      timer_(executor) {
  // Connection handlers reach this object through shared_, which each of them is given. The
  // function captures this, so the destructor has to clear it for handlers that outlive the
  // behaviour.
  shared_->serve = [this](const PeerId& from, const Multiaddr& remote, const KadMessage& request) {
    return serve(from, remote, request);
  };
  update_mode();
  arm_timer();
}

Behaviour::~Behaviour() {
  *alive_ = false;
  shared_->serve = nullptr;
  timer_.cancel();
}

// ---------------------------------------------------------------- operations

Result<QueryId> Behaviour::put_record(Record record, Quorum quorum) {
  const auto t = now();
  record.publisher = local_;
  if (!record.expires) record.expires = t + config_.record_ttl;
  // The record goes into our own store first; when the store refuses it, the caller gets the error
  // and no query starts.
  if (auto ok = store_.put(record); !ok) return fail(to_error(ok.error()));
  const QueryId id = queries_.start(QueryKind::put_record, record.key, true);
  Query& q = *queries_.find(id);
  q.record = std::move(record);
  // The query must have its record and quorum before drive() runs, because driving may already act
  // on them.
  q.quorum = quorum.resolve(config_.replication_factor);
  drive(id);
  return id;
}

QueryId Behaviour::get_record(Bytes key) {
  // Read before the key is moved into the query below.
  auto local = store_.get(key, now());
  const QueryId id = queries_.start(QueryKind::get_record, std::move(key), true);
  Query& q = *queries_.find(id);
  if (local) {
    // A local copy is reported at once, with no peer named as its source, and the query is still
    // driven afterwards.
    q.found_record = true;
    q.record = *local;
    queries_.report(q, query_result::GetRecord{GetRecordOk{FoundRecord{PeerRecord{std::nullopt, std::move(*local)}}}},
                    false);
  }
  drive(id);
  return id;
}

Result<QueryId> Behaviour::start_providing(Bytes key) {
  const auto t = now();
  ProviderRecord rec{key, local_, own_.advertised(), t + config_.provider_record_ttl};
  if (auto ok = store_.add_provider(std::move(rec)); !ok) return fail(to_error(ok.error()));
  // The limit counts as at least 1, or a setting of 0 would leave announcements waiting forever.
  // With a limit of 1, the first call starts its query and a second one queues its key, returning
  // an id reserved for later.
  if (running_provides_ >= std::max<size_t>(1, config_.max_running_provider_queries)) {
    const QueryId id = queries_.reserve_id();
    waiting_provides_.push_back({id, std::move(key)});
    return id;
  }
  const QueryId id = queries_.start(QueryKind::add_provider, std::move(key), true);
  ++running_provides_;
  drive(id);
  return id;
}

bool Behaviour::provide_waiting(QueryId id) const {
  // The latest announcement is the one asked about, mostly: look from the back.
  return std::any_of(waiting_provides_.rbegin(), waiting_provides_.rend(),
                     [&](const WaitingProvide& w) { return w.id == id; });
}

void Behaviour::start_waiting_provides() {
  // An announcement that ends at once ends inside drive() below: the loop here goes on with
  // the next instead of nesting a call per waiting announcement.
  if (starting_provides_) return;
  starting_provides_ = true;
  const size_t max = std::max<size_t>(1, config_.max_running_provider_queries);
  while (running_provides_ < max && !waiting_provides_.empty()) {
    WaitingProvide w = std::move(waiting_provides_.front());
    waiting_provides_.pop_front();
    // The query takes the id that start_providing() already handed out, so the caller can match
    // its events.
    queries_.start(QueryKind::add_provider, std::move(w.key), true, w.id);
    // Counted before the drive, because a query that ends inside it comes back through
    // query_finished(), which takes the count down again.
    ++running_provides_;
    emit_event(Event{ProvidingStarted{w.id}});
    queries_.drive(w.id);
  }
  starting_provides_ = false;
}

// Only the local record goes. No query starts, so peers that were sent the record are not told.
void Behaviour::stop_providing(BytesView key) { store_.remove_provider(key, local_); }

QueryId Behaviour::get_providers(Bytes key) {
  auto local = store_.providers(key, now());
  const QueryId id = queries_.start(QueryKind::get_providers, key, true);
  Query& q = *queries_.find(id);
  if (!local.empty()) {
    FoundProviders found{key, {}};
    for (const auto& p : local) {
      // Marks the providers reported from the local store as seen by this query, before any peer
      // has answered.
      q.providers_seen.insert(p.provider);
      found.providers.push_back(p.provider);
    }
    queries_.report(q, query_result::GetProviders{GetProvidersOk{std::move(found)}}, false);
  }
  drive(id);
  return id;
}

QueryId Behaviour::get_closest_peers(Bytes key) {
  const QueryId id = queries_.start(QueryKind::get_closest_peers, std::move(key), true);
  drive(id);
  return id;
}

Result<QueryId> Behaviour::bootstrap() {
  // With an empty table there is nobody to ask, so the caller gets an error instead of a query.
  if (table_.size() == 0) return fail(Errc::failed, "NoKnownPeers");
  // Our own id first, so that the peers closest to us know us; then random ids in the far
  // buckets, so that every region of the key space has entries.
  auto targets = bootstrap_targets(table_.local_key(), config_.bootstrap_random_buckets, config_.bootstrap_id_attempts);
  const QueryId id = queries_.start(QueryKind::bootstrap, local_.bytes(), true);
  Query& q = *queries_.find(id);
  q.bootstrap_target = local_;
  q.bootstrap_rest = std::move(targets);
  // Must be set before the drive: a bootstrap that ends inside it is cleared by query_finished(),
  // and setting the id afterwards would leave it standing and keep on_timer() from starting
  // another.
  running_bootstrap_ = id;
  drive(id);
  return id;
}

void Behaviour::drive(QueryId id) {
  queries_.drive(id);
  arm_timer();
}

RoutingUpdate Behaviour::add_address(const PeerId& peer, const Multiaddr& address) {
  if (peer == local_) return RoutingUpdate::failed;
  // A trailing peer id is dropped only when it names this peer, so that the same address with and
  // without it is stored once. An address ending in another peer's id stays whole.
  const Multiaddr a = address.last_peer_id() == peer ? address.without_trailing_p2p() : address;
  addresses_.remember(peer, std::span(&a, 1));
  const auto status = connections_.contains(peer) ? EntryStatus::connected : EntryStatus::disconnected;
  // Asked before the update, because an updated outcome covers two cases: a peer in the table
  // gives success, while one still waiting for a place gives pending.
  const bool was_in = table_.contains(peer);
  auto outcome = table_.update(peer, std::span(&a, 1), status, now());
  RoutingUpdate result = RoutingUpdate::failed;
  switch (outcome.kind) {
    case InsertOutcome::Kind::inserted:
      emit_event(Event{RoutingUpdated{peer, true, table_.find(peer)->addresses, std::nullopt}});
      jobs_.peers_entered(now());
      result = RoutingUpdate::success;
      break;
    case InsertOutcome::Kind::updated:
      result = was_in ? RoutingUpdate::success : RoutingUpdate::pending;
      break;
    case InsertOutcome::Kind::pending:
      emit_event(Event{PendingRoutablePeer{peer, a}});
      // The bucket is full, so its stale entry is put to the test: if the dial fails,
      // on_dial_failure() removes that entry.
      if (outcome.evict_candidate) dial(swarm::DialOpts::peer_id(*outcome.evict_candidate, addresses_of(*outcome.evict_candidate)));
      result = RoutingUpdate::pending;
      break;
    case InsertOutcome::Kind::full:
    case InsertOutcome::Kind::local:
      break;
  }
  arm_timer();
  return result;
}

bool Behaviour::remove_peer(const PeerId& peer) { return table_.remove(peer); }

void Behaviour::on_peer_protocols(const PeerId& peer, std::span<const std::string> protocols) {
  const bool speaks = std::find(protocols.begin(), protocols.end(), config_.protocol_id) != protocols.end();
  if (speaks) {
    // Without a connection the peer is left as it is; a peer that does not list our protocol
    // leaves the table either way.
    if (connections_.contains(peer)) confirm_kademlia_peer(peer);
  } else {
    kademlia_peers_.erase(peer);
    table_.remove(peer);
  }
  arm_timer();
}

void Behaviour::set_mode(std::optional<Mode> mode) {
  config_.mode = mode;
  update_mode();
}

void Behaviour::update_mode() {
  // A mode set by the caller wins. Otherwise the external addresses decide: with none confirmed we
  // are a client, the first one makes us a server, and losing the last makes us a client again.
  const Mode m = config_.mode ? *config_.mode : (own_.external.empty() ? Mode::client : Mode::server);
  // Written before the handlers are notified, so that they find the new value when ModeSwitched
  // reaches them.
  shared_->server = m == Mode::server;
  if (m != mode_) {
    mode_ = m;
    // Existing connections start (or stop) accepting the protocol too.
    for (const auto& [peer, ids] : connections_.all())
      for (auto id : ids) notify_handler(peer, id, ModeSwitched{});
    emit_event(Event{ModeChanged{m}});
  }
}

// ---------------------------------------------------------------- queries' requests

std::vector<PeerId> Behaviour::closest_known(const KadKey& target) {
  std::vector<PeerId> seeds;
  // Seeds come from the routing table only; the address book serves to reach peers, not to choose
  // them.
  for (auto& e : table_.closest(target, config_.replication_factor)) seeds.push_back(std::move(e.peer));
  return seeds;
}

// Sends over an open connection, or else parks the request and dials. False means that the request
// was not taken on: the peer is ourselves or has no known address, and no on_response() will
// follow for it.
bool Behaviour::send(const Query& q, const PeerId& peer, KadMessage message, bool expects_response, QueryPhase phase) {
  if (peer == local_) return false;
  const uint64_t rid = requests_.next_id();
  OutboundRequest r{q.id, peer, std::nullopt, phase, HandlerRequest{rid, std::move(message), expects_response}, now()};
  if (auto connection = connections_.connection_to(peer)) {
    r.connection = *connection;
    // The handler is given the message before the request is moved into requests_.
    notify_handler(peer, r.connection, r.message);
    requests_.add(std::move(r));
    return true;
  }
  auto addrs = addresses_of(peer);
  if (addrs.empty()) return false;
  // Asked before this request is added, so the answer concerns earlier ones. When two queries want
  // the same unconnected peer, the first dials and the second only joins the wait;
  // on_connection_established() then sends both.
  const bool dialing = requests_.dialing(peer);
  requests_.add(std::move(r));
  if (!dialing) dial(swarm::DialOpts::peer_id(peer, std::move(addrs)));
  return true;
}

void Behaviour::progressed(OutboundQueryProgressed progress) { emit_event(Event{std::move(progress)}); }

void Behaviour::learnt_addresses(const PeerId& peer, std::span<const Multiaddr> addresses) {
  addresses_.remember(peer, addresses);
}

KadPeer Behaviour::local_peer_info() const { return own_.as_peer(local_); }

void Behaviour::query_finished(QueryId id, QueryKind kind, bool reported) {
  if (running_bootstrap_ == id) running_bootstrap_.reset();
  // Background queries are started with reported false. The end of one frees a slot, so the next
  // waiting job can start without the timer.
  if (!reported) start_background_jobs();
  if (reported && kind == QueryKind::add_provider) {
    --running_provides_;
    start_waiting_provides();
  }
}

void Behaviour::on_response(uint64_t request_id, Result<std::optional<KadMessage>> result) {
  // Taking the request out makes its first outcome the only one: an answer that arrives after a
  // timeout or a closed connection finds nothing and is dropped.
  auto r = requests_.take(request_id);
  if (!r) return;
  queries_.on_response(r->query, r->peer, r->phase, std::move(result));
}

void Behaviour::fail_requests(const std::function<bool(const OutboundRequest&)>& which, const char* why) {
  // The ids are gathered first, because each failure may drive its query on and so change the set
  // of requests. An id settled in the meantime is ignored by on_response().
  for (auto id : requests_.select(which)) on_response(id, fail(Errc::closed, why));
}

// ---------------------------------------------------------------- serving

Result<std::optional<KadMessage>> Behaviour::serve(const PeerId& from, const Multiaddr& remote, const KadMessage& request) {
  emit_event(Event{InboundRequest{from, request.type}});
  return server_.serve(from, remote, request);
}

// ---------------------------------------------------------------- routing table

std::vector<Multiaddr> Behaviour::addresses_of(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  // The table's addresses come first, then what the address book adds: A, B from the table and B,
  // C from the book give A, B, C.
  if (auto e = table_.find(peer)) out = e->addresses;
  for (const auto& a : addresses_.find(peer)) add_unique(out, a);
  return out;
}

void Behaviour::confirm_kademlia_peer(const PeerId& peer) {
  // Noted even if the peer turns out to have no address below, so that a further connection, made
  // by dialling it, can still bring it into the table.
  kademlia_peers_.insert(peer);
  if (table_.contains(peer)) {
    // The empty address list leaves the entry's addresses alone and only renews its status.
    table_insert(peer, {}, EntryStatus::connected);
    return;
  }
  auto addrs = addresses_of(peer);
  if (addrs.empty()) {
    emit_event(Event{UnroutablePeer{peer}});
    return;
  }
  table_insert(peer, addrs, EntryStatus::connected);
}

// Puts a connected peer into the table and reports what came of it. An entry that was merely
// updated, or a bucket with no room, raises no event.
void Behaviour::table_insert(const PeerId& peer, std::span<const Multiaddr> addresses, EntryStatus status) {
  auto outcome = table_.update(peer, addresses, status, now());
  if (outcome.kind == InsertOutcome::Kind::inserted) {
    emit_event(Event{RoutingUpdated{peer, true, table_.find(peer)->addresses, std::nullopt}});
    jobs_.peers_entered(now());
  } else if (outcome.kind == InsertOutcome::Kind::pending && outcome.evict_candidate) {
    emit_event(Event{PendingRoutablePeer{peer, addresses.empty() ? Multiaddr{} : addresses.front()}});
    // The stale entry keeps its place only if it answers a dial in time.
    dial(swarm::DialOpts::peer_id(*outcome.evict_candidate, addresses_of(*outcome.evict_candidate)));
  }
}

void Behaviour::apply_pending_entries() {
  for (const auto& p : table_.apply_pending(now()))
    if (auto e = table_.find(p)) emit_event(Event{RoutingUpdated{p, true, e->addresses, std::nullopt}});
}

// ---------------------------------------------------------------- swarm

Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                             const std::optional<PeerId>& peer,
                                                                             std::span<const Multiaddr> addresses) {
  std::vector<Multiaddr> out;
  if (!peer) return out;
  // Adds only addresses that the dial does not have yet, so none is tried twice.
  for (auto& a : addresses_of(*peer))
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) out.push_back(std::move(a));
  return out;
}

Result<swarm::ConnectionHandlerPtr> Behaviour::handle_established_connection(const swarm::EstablishedConnection& c) {
  return swarm::ConnectionHandlerPtr(std::make_unique<Handler>(c.context, shared_));
}

std::vector<PeerId> Behaviour::peers_worth_keeping() const {
  std::vector<PeerId> out;
  // Names the peers nearest our own key, at most a bucket's worth.
  for (auto& e : table_.closest(table_.local_key(), config_.kbucket_size)) out.push_back(std::move(e.peer));
  return out;
}

void Behaviour::on_connection_established(const swarm::ConnectionEstablished& e) {
  connections_.add(e.peer, e.connection_id, e.preferred);
  std::vector<Multiaddr> dialed;
  // Only an address we dialled ourselves is known to work for dialling. An incoming connection
  // shows the port the peer happened to call from, and a circuit address leads through a relay.
  if (e.endpoint.is_dialer() && !e.endpoint.remote_addr.is_circuit()) {
    dialed.push_back(e.endpoint.remote_addr.without_trailing_p2p());
    addresses_.remember(e.peer, dialed);
  }
  // An entry keeps its own addresses and gains the one that just worked; the address book
  // (filled by what other peers say) only seeds a new entry.
  if (table_.contains(e.peer)) {
    table_insert(e.peer, dialed, EntryStatus::connected);
  } else if (kademlia_peers_.contains(e.peer)) {
    auto addrs = addresses_of(e.peer);
    table_insert(e.peer, addrs, EntryStatus::connected);
  }
  // Requests that waited for this connection go out now.
  requests_.attach(e.peer, e.connection_id,
                   [&](const HandlerRequest& request) { notify_handler(e.peer, e.connection_id, request); });
}

void Behaviour::on_connection_closed(const swarm::ConnectionClosed& e) {
  connections_.remove(e.peer, e.connection_id);
  // While another connection to the peer is open, it stays connected and confirmed. After the last
  // one closes, it must be confirmed again before a new connection can add it to the table.
  if (e.num_established == 0) {
    table_.set_status(e.peer, EntryStatus::disconnected, now());
    kademlia_peers_.erase(e.peer);
  }
  const auto conn = e.connection_id;
  // Requests still waiting for a dial have no connection set, so they are not touched here.
  fail_requests([&](const OutboundRequest& r) { return r.connection == conn; }, "connection closed");
}

void Behaviour::on_dial_failure(const swarm::OutgoingConnectionError& e) {
  // A dial left to another under way: that one's outcome decides.
  if (e.deferred || !e.peer || connections_.contains(*e.peer)) return;
  const PeerId peer = *e.peer;
  // An entry nobody can reach any more makes room for live ones.
  if (auto entry = table_.find(peer); entry && entry->status == EntryStatus::disconnected) table_.remove(peer);
  // The addresses go before the requests fail: a query driven on by the failure that tries this
  // peer again then finds no address, and send() refuses instead of dialling once more.
  addresses_.forget(peer);
  fail_requests([&](const OutboundRequest& r) { return r.peer == peer && !r.connection; }, "dial failed");
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, swarm::ConnectionEstablished>) {
          on_connection_established(e);
        } else if constexpr (std::is_same_v<T, swarm::ConnectionClosed>) {
          on_connection_closed(e);
        } else if constexpr (std::is_same_v<T, swarm::OutgoingConnectionError>) {
          on_dial_failure(e);
        } else if constexpr (std::is_same_v<T, swarm::NewListenAddr>) {
          // Listen addresses do not bear on the mode; only the external ones below call
          // update_mode().
          add_unique(own_.listen, e.address);
        } else if constexpr (std::is_same_v<T, swarm::ExpiredListenAddr>) {
          std::erase(own_.listen, e.address);
        } else if constexpr (std::is_same_v<T, swarm::ExternalAddrConfirmed>) {
          add_unique(own_.external, e.address);
          update_mode();
        } else if constexpr (std::is_same_v<T, swarm::ExternalAddrExpired>) {
          std::erase(own_.external, e.address);
          update_mode();
        }
      },
      event);
  arm_timer();
}

void Behaviour::on_connection_handler_event(const PeerId& peer, swarm::ConnectionId, std::any event) {
  if (auto* r = std::any_cast<HandlerResponse>(&event)) {
    on_response(r->id, std::move(r->result));
  } else if (std::any_cast<ProtocolConfirmed>(&event)) {
    confirm_kademlia_peer(peer);
  } else if (std::any_cast<ProtocolUnsupported>(&event)) {
    kademlia_peers_.erase(peer);
    table_.remove(peer);
  }
  arm_timer();
}

// ---------------------------------------------------------------- timer

void Behaviour::arm_timer() {
  Clock::time_point next = jobs_.next_due();
  if (auto q = queries_.next_wakeup()) next = std::min(next, *q);
  if (auto p = table_.next_pending_deadline()) next = std::min(next, *p);
  // The timer already stands at this moment, so the frequent calls from events and operations cost
  // no new wait.
  if (timer_at_ && *timer_at_ == next) return;
  timer_at_ = next;
  // Moving the expiry cancels the wait in progress, whose handler then runs with an error and
  // returns without acting.
  timer_.expires_at(next);
  // The handler may run after the behaviour is gone, so it looks at alive_ before it touches any
  // member.
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
    auto a = alive.lock();
    if (ec || !a || !*a) return;
    // Cleared first, or arm_timer() could find the same deadline again and take the spent timer
    // for an armed one.
    timer_at_.reset();
    on_timer();
  });
}

void Behaviour::on_timer() {
  const auto t = now();
  // Pending entries are settled first, so that the queries and the bootstrap below see the table
  // as it now stands.
  apply_pending_entries();
  // A dial that never reported back (refused before it started) must not hold requests forever.
  fail_requests([&](const OutboundRequest& r) { return !r.connection && t - r.sent_at >= config_.request_timeout; },
                "no connection");
  queries_.drive_due(t);
  // bootstrap_due() is asked first because it also moves the deadline on. If a running bootstrap
  // or an empty table cut the test short before it, the deadline would stay in the past and the
  // timer would fire again at once.
  if (jobs_.bootstrap_due(t) && !running_bootstrap_ && table_.size() > 0) (void)bootstrap();
  if (jobs_.maintenance_due(t)) {
    jobs_.collect(now(), store_, own_);
    start_background_jobs();
  }
  arm_timer();
}

void Behaviour::start_background_jobs() {
  // A job may end inside drive() below and come back here through query_finished(); the loop
  // already running picks up the next job instead of nesting a call for each.
  if (starting_background_jobs_) return;
  starting_background_jobs_ = true;
  // Resets the flag however the function is left, an exception included; a flag left set would
  // stop background work for good.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{starting_background_jobs_};
  // The running count is read anew on each turn. With a limit of 2 and five jobs waiting, two
  // start and three stay in line until query_finished() calls again.
  while (auto job = jobs_.next(queries_.background_running())) {
    // The key is read before the record is moved out of the job, since it may be the record's own.
    const QueryId id = queries_.start(job->kind, job->key(), false);
    Query& q = *queries_.find(id);
    q.record = std::move(job->record);
    q.quorum = 1;
    queries_.drive(id);
  }
}

}  // namespace libp2p::kad
