#include "libp2p/protocols/kad/kad_behaviour.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "libp2p/core/multihash.hpp"

namespace libp2p::kad {

namespace {

// Peers kept in the address book for peers outside the routing table.
constexpr size_t kAddressBookPeers = 4'096;
constexpr size_t kAddressesPerPeer = 8;
// Republication runs in the background a few queries at a time.
constexpr size_t kBackgroundQueries = 8;
constexpr auto kMaintenanceInterval = std::chrono::seconds(60);
// Bootstrap looks up random keys only in the far buckets, where random ids are quick to find.
constexpr size_t kBootstrapRandomBuckets = 4;
constexpr int kBootstrapIdAttempts = 64;

void add_unique(std::vector<Multiaddr>& into, const Multiaddr& a) {
  if (std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
}

std::vector<PeerId> sorted_by_distance(std::vector<PeerId> peers, BytesView key) {
  const auto target = KadKey::from_bytes(key);
  std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
    return KadKey::from_peer(a).distance(target) < KadKey::from_peer(b).distance(target);
  });
  return peers;
}

// The receive time other stacks put into records they hand out, in their format
// ("2024-05-01T12:00:00.000Z").
std::string time_received_now() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
  return buf;
}

PeerId random_peer_id() {
  uint8_t seed[32];
  RAND_bytes(seed, sizeof seed);
  return *PeerId::from_bytes(multihash::encode(multihash::kSha2_256, BytesView(seed, sizeof seed)));
}

}  // namespace

Behaviour::Behaviour(boost::asio::any_io_executor executor, const PeerId& local, KademliaConfig config)
    : executor_(executor),
      local_(local),
      config_(std::move(config)),
      table_(local, config_.kbucket_size, config_.pending_entry_timeout, config_.max_addresses_per_peer),
      store_(local, config_.store),
      shared_(std::make_shared<HandlerShared>()),
      timer_(executor) {
  shared_->protocol_id = config_.protocol_id;
  shared_->max_message_size = config_.max_message_size;
  shared_->request_timeout = config_.request_timeout;
  shared_->max_inbound_streams = config_.max_inbound_streams;
  shared_->max_inbound_waiting = config_.max_inbound_waiting;
  shared_->budget_per_connection = config_.inbound_budget_per_connection;
  if (config_.inbound_budget_total) shared_->budget_total.emplace(*config_.inbound_budget_total);
  shared_->request_floor = config_.inbound_request_floor;
  shared_->max_outbound_streams = std::max<size_t>(1, config_.max_outbound_streams);
  shared_->outbound_stream_reuse = config_.outbound_stream_reuse;
  shared_->serve = [this](const PeerId& from, const Multiaddr& remote, const KadMessage& request) {
    return serve(from, remote, request);
  };
  const auto t = now();
  bootstrap_at_ = t + config_.bootstrap_interval;
  maintenance_at_ = t + maintenance_interval();
  replicate_at_ = t + config_.record_replication_interval;
  publish_at_ = t + config_.record_publication_interval;
  provider_publish_at_ = t + config_.provider_publication_interval;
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
  if (auto ok = store_.put(record); !ok) return fail(to_error(ok.error()));
  const QueryId id = start_query(QueryKind::put_record, record.key, true);
  Query& q = *find_query(id);
  q.record = std::move(record);
  q.quorum = quorum.resolve(config_.replication_factor);
  drive(id);
  arm_timer();
  return id;
}

QueryId Behaviour::get_record(Bytes key) {
  auto local = store_.get(key, now());
  const QueryId id = start_query(QueryKind::get_record, std::move(key), true);
  Query& q = *find_query(id);
  if (local) {
    q.found_record = true;
    q.record = *local;
    report(q, query_result::GetRecord{GetRecordOk{FoundRecord{PeerRecord{std::nullopt, std::move(*local)}}}}, false);
  }
  drive(id);
  arm_timer();
  return id;
}

Result<QueryId> Behaviour::start_providing(Bytes key) {
  const auto t = now();
  ProviderRecord rec{key, local_, own_addresses(), t + config_.provider_record_ttl};
  if (auto ok = store_.add_provider(std::move(rec)); !ok) return fail(to_error(ok.error()));
  if (running_provides_ >= std::max<size_t>(1, config_.max_running_provider_queries)) {
    const QueryId id{next_query_id_++};
    waiting_provides_.push_back({id, std::move(key)});
    return id;
  }
  const QueryId id = start_query(QueryKind::add_provider, std::move(key), true);
  ++running_provides_;
  drive(id);
  arm_timer();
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
    start_query(QueryKind::add_provider, std::move(w.key), true, w.id);
    ++running_provides_;
    emit_event(Event{ProvidingStarted{w.id}});
    drive(w.id);
  }
  starting_provides_ = false;
}

void Behaviour::stop_providing(BytesView key) { store_.remove_provider(key, local_); }

QueryId Behaviour::get_providers(Bytes key) {
  auto local = store_.providers(key, now());
  const QueryId id = start_query(QueryKind::get_providers, key, true);
  Query& q = *find_query(id);
  if (!local.empty()) {
    FoundProviders found{key, {}};
    for (const auto& p : local) {
      q.providers_seen.insert(p.provider);
      found.providers.push_back(p.provider);
    }
    report(q, query_result::GetProviders{GetProvidersOk{std::move(found)}}, false);
  }
  drive(id);
  arm_timer();
  return id;
}

QueryId Behaviour::get_closest_peers(Bytes key) {
  const QueryId id = start_query(QueryKind::get_closest_peers, std::move(key), true);
  drive(id);
  arm_timer();
  return id;
}

Result<QueryId> Behaviour::bootstrap() {
  if (table_.size() == 0) return fail(Errc::failed, "NoKnownPeers");
  // Our own id first, so that the peers closest to us know us; then random ids in the far
  // buckets, so that every region of the key space has entries.
  std::deque<PeerId> targets;
  for (size_t b = kNumBuckets - 1; b + kBootstrapRandomBuckets >= kNumBuckets; --b) {
    for (int i = 0; i < kBootstrapIdAttempts; ++i) {
      auto candidate = random_peer_id();
      if (table_.local_key().distance(KadKey::from_peer(candidate)).bucket_index() == b) {
        targets.push_back(std::move(candidate));
        break;
      }
    }
  }
  const QueryId id = start_query(QueryKind::bootstrap, local_.bytes(), true);
  Query& q = *find_query(id);
  q.bootstrap_target = local_;
  q.bootstrap_rest = std::move(targets);
  running_bootstrap_ = id;
  drive(id);
  arm_timer();
  return id;
}

RoutingUpdate Behaviour::add_address(const PeerId& peer, const Multiaddr& address) {
  if (peer == local_) return RoutingUpdate::failed;
  const Multiaddr a = address.last_peer_id() == peer ? address.without_trailing_p2p() : address;
  remember_addresses(peer, std::span(&a, 1));
  const auto status = connections_.contains(peer) ? EntryStatus::connected : EntryStatus::disconnected;
  const bool was_in = table_.contains(peer);
  auto outcome = table_.update(peer, std::span(&a, 1), status, now());
  RoutingUpdate result = RoutingUpdate::failed;
  switch (outcome.kind) {
    case InsertOutcome::Kind::inserted:
      emit_event(Event{RoutingUpdated{peer, true, table_.find(peer)->addresses, std::nullopt}});
      if (!bootstrap_soon_) {
        bootstrap_soon_ = true;
        bootstrap_at_ = std::min(bootstrap_at_, now() + config_.bootstrap_after_new_peers);
      }
      result = RoutingUpdate::success;
      break;
    case InsertOutcome::Kind::updated:
      result = was_in ? RoutingUpdate::success : RoutingUpdate::pending;
      break;
    case InsertOutcome::Kind::pending:
      emit_event(Event{PendingRoutablePeer{peer, a}});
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
  const Mode m = config_.mode ? *config_.mode : (external_addrs_.empty() ? Mode::client : Mode::server);
  shared_->server = m == Mode::server;
  if (m != mode_) {
    mode_ = m;
    // Existing connections start (or stop) accepting the protocol too.
    for (const auto& [peer, ids] : connections_)
      for (auto id : ids) notify_handler(peer, id, ModeSwitched{});
    emit_event(Event{ModeChanged{m}});
  }
}

// ---------------------------------------------------------------- queries

QueryId Behaviour::start_query(QueryKind kind, Bytes key, bool report_events, std::optional<QueryId> given) {
  const QueryId id = given ? *given : QueryId{next_query_id_++};
  const auto target = KadKey::from_bytes(key);
  std::vector<PeerId> seeds;
  for (auto& e : table_.closest(target, config_.replication_factor)) seeds.push_back(std::move(e.peer));
  const auto t = now();
  LookupConfig lc{config_.parallelism, config_.replication_factor, config_.request_timeout};
  auto [it, _] = queries_.emplace(id, Query{id, kind, std::move(key), report_events,
                                             ClosestPeersLookup(target, seeds, lc, t + config_.query_timeout),
                                             t + config_.query_timeout});
  it->second.wakeup = wakeups_.emplace(it->second.deadline, id);
  if (!report_events) ++background_running_;
  return id;
}

Behaviour::Query* Behaviour::find_query(QueryId id) {
  auto it = queries_.find(id);
  return it == queries_.end() ? nullptr : &it->second;
}

void Behaviour::drive(QueryId id) {
  Query* q = find_query(id);
  if (!q) return;
  if (!step(*q)) {
    reschedule(*q);
    return;
  }
  if (running_bootstrap_ == id) running_bootstrap_.reset();
  const bool background = !q->report;
  const bool provide = q->report && q->kind == QueryKind::add_provider;
  wakeups_.erase(q->wakeup);
  queries_.erase(id);
  if (background) {
    --background_running_;
    start_background_jobs();
  }
  if (provide) {
    --running_provides_;
    start_waiting_provides();
  }
}

void Behaviour::reschedule(Query& q) {
  const auto at = q.phase == Phase::lookup ? q.lookup.next_wakeup() : q.deadline;
  if (q.wakeup->first == at) return;
  wakeups_.erase(q.wakeup);
  q.wakeup = wakeups_.emplace(at, q.id);
}

void Behaviour::drive_due(Clock::time_point t) {
  // A query's state changes by itself only at its wakeup; every input drives it at once.
  std::vector<QueryId> ids;
  for (auto it = wakeups_.begin(); it != wakeups_.end() && it->first <= t; ++it) ids.push_back(it->second);
  for (const auto& id : ids) drive(id);
}

KadMessage Behaviour::lookup_request(const Query& q) const {
  KadMessage m;
  m.key = q.key;
  switch (q.kind) {
    case QueryKind::get_record: m.type = MessageType::get_value; break;
    case QueryKind::get_providers: m.type = MessageType::get_providers; break;
    default: m.type = MessageType::find_node; break;
  }
  return m;
}

bool Behaviour::step(Query& q) {
  const auto t = now();
  for (;;) {
    if (q.phase == Phase::store) {
      if (t >= q.deadline) {
        timed_out(q);
        return true;
      }
      if (q.store_outstanding > 0) return false;
      if (q.kind == QueryKind::put_record || q.kind == QueryKind::republish_record) {
        if (q.success.size() >= q.quorum) {
          report(q, query_result::PutRecord{PutRecordOk{q.key}}, true);
        } else {
          report(q,
                 query_result::PutRecord{std::unexpected(PutRecordError{PutRecordError::Kind::quorum_failed, q.key,
                                                                        q.success, q.quorum})},
                 true);
        }
      } else {
        report(q, query_result::StartProviding{AddProviderOk{q.key}}, true);
      }
      return true;
    }
    auto s = q.lookup.next(t);
    switch (s.state) {
      case ClosestPeersLookup::State::contact:
        if (!send(q, *s.peer, lookup_request(q), true, Phase::lookup)) q.lookup.on_failure(*s.peer);
        continue;
      case ClosestPeersLookup::State::waiting:
        return false;
      case ClosestPeersLookup::State::timed_out:
        timed_out(q);
        return true;
      case ClosestPeersLookup::State::finished: {
        bool over = false;
        lookup_finished(q, over);
        if (over) return true;
        continue;
      }
    }
  }
}

void Behaviour::lookup_finished(Query& q, bool& over) {
  auto results = q.lookup.results();
  over = true;
  switch (q.kind) {
    case QueryKind::get_closest_peers:
      report(q, query_result::GetClosestPeers{GetClosestPeersOk{q.key, std::move(results)}}, true);
      return;
    case QueryKind::bootstrap: {
      const size_t remaining = q.bootstrap_rest.size();
      report(q, query_result::Bootstrap{BootstrapOk{*q.bootstrap_target, remaining}}, remaining == 0);
      if (remaining == 0) return;
      q.bootstrap_target = q.bootstrap_rest.front();
      q.bootstrap_rest.pop_front();
      q.key = q.bootstrap_target->bytes();
      const auto target = KadKey::from_bytes(q.key);
      std::vector<PeerId> seeds;
      for (auto& e : table_.closest(target, config_.replication_factor)) seeds.push_back(std::move(e.peer));
      const auto t = now();
      q.deadline = t + config_.query_timeout;
      q.lookup = ClosestPeersLookup(target, seeds,
                                    {config_.parallelism, config_.replication_factor, config_.request_timeout},
                                    q.deadline);
      over = false;
      return;
    }
    case QueryKind::get_record:
      if (q.found_record) {
        auto candidates = sorted_by_distance(q.lacked, q.key);
        // Cache the record at the closest peers that did not have it, so later lookups end sooner.
        KadMessage put;
        put.type = MessageType::put_value;
        put.key = q.key;
        put.record = KadRecord{q.key, q.record.value, {}};
        for (size_t i = 0; i < candidates.size() && i < config_.caching_max_peers; ++i)
          send(q, candidates[i], put, true, Phase::store);
        report(q, query_result::GetRecord{GetRecordOk{FinishedWithNoAdditionalRecord{std::move(candidates)}}}, true);
      } else {
        report(q,
               query_result::GetRecord{std::unexpected(
                   GetRecordError{GetRecordError::Kind::not_found, q.key, std::move(results)})},
               true);
      }
      return;
    case QueryKind::get_providers:
      report(q, query_result::GetProviders{GetProvidersOk{FinishedWithNoAdditionalProviders{std::move(results)}}},
             true);
      return;
    case QueryKind::put_record:
    case QueryKind::republish_record:
    case QueryKind::add_provider:
    case QueryKind::republish_provider:
      q.phase = Phase::store;
      start_store_phase(q);
      over = false;
      return;
  }
}

void Behaviour::start_store_phase(Query& q) {
  KadMessage m;
  m.key = q.key;
  bool expects_response = true;
  if (q.kind == QueryKind::put_record || q.kind == QueryKind::republish_record) {
    m.type = MessageType::put_value;
    m.record = KadRecord{q.record.key, q.record.value, {}};
  } else {
    m.type = MessageType::add_provider;
    m.provider_peers.push_back(local_peer_info());
    expects_response = false;
  }
  for (const auto& peer : q.lookup.results())
    if (send(q, peer, m, expects_response, Phase::store)) ++q.store_outstanding;
}

void Behaviour::timed_out(Query& q) {
  auto results = q.lookup.results();
  switch (q.kind) {
    case QueryKind::get_closest_peers:
      report(q, query_result::GetClosestPeers{std::unexpected(GetClosestPeersError{q.key, std::move(results)})}, true);
      break;
    case QueryKind::bootstrap:
      report(q, query_result::Bootstrap{std::unexpected(BootstrapError{*q.bootstrap_target, q.bootstrap_rest.size()})},
             true);
      break;
    case QueryKind::get_record:
      if (q.found_record)
        report(q, query_result::GetRecord{GetRecordOk{FinishedWithNoAdditionalRecord{sorted_by_distance(q.lacked, q.key)}}},
               true);
      else
        report(q, query_result::GetRecord{std::unexpected(GetRecordError{GetRecordError::Kind::timeout, q.key, {}})},
               true);
      break;
    case QueryKind::get_providers:
      report(q, query_result::GetProviders{std::unexpected(GetProvidersError{q.key, std::move(results)})}, true);
      break;
    case QueryKind::put_record:
    case QueryKind::republish_record:
      report(q,
             query_result::PutRecord{std::unexpected(
                 PutRecordError{PutRecordError::Kind::timeout, q.key, q.success, q.quorum})},
             true);
      break;
    case QueryKind::add_provider:
    case QueryKind::republish_provider:
      report(q, query_result::StartProviding{std::unexpected(AddProviderError{q.key})}, true);
      break;
  }
}

void Behaviour::report(Query& q, QueryResult result, bool last) {
  ++q.steps;
  if (!q.report) return;
  emit_event(Event{OutboundQueryProgressed{q.id, std::move(result), ProgressStep{q.steps, last}}});
}

// ---------------------------------------------------------------- requests

bool Behaviour::send(Query& q, const PeerId& peer, KadMessage message, bool expects_response, Phase phase) {
  if (peer == local_) return false;
  const uint64_t rid = next_request_id_++;
  Request r{q.id, peer, std::nullopt, phase, HandlerRequest{rid, std::move(message), expects_response}, now()};
  auto conns = connections_.find(peer);
  if (conns != connections_.end() && !conns->second.empty()) {
    r.connection = conns->second.front();
    notify_handler(peer, r.connection, r.message);
    requests_.emplace(rid, std::move(r));
    return true;
  }
  auto addrs = addresses_of(peer);
  if (addrs.empty()) return false;
  const bool dialing = std::any_of(requests_.begin(), requests_.end(), [&](const auto& kv) {
    return kv.second.peer == peer && !kv.second.connection;
  });
  requests_.emplace(rid, std::move(r));
  if (!dialing) dial(swarm::DialOpts::peer_id(peer, std::move(addrs)));
  return true;
}

void Behaviour::on_response(uint64_t request_id, Result<std::optional<KadMessage>> result) {
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return;
  const Request r = std::move(it->second);
  requests_.erase(it);
  Query* qp = find_query(r.query);
  if (!qp) return;
  Query& q = *qp;

  if (r.phase == Phase::store) {
    if (q.phase != Phase::store) return;  // a cache put made at the end of a get
    if (q.store_outstanding > 0) --q.store_outstanding;
    if (result && (q.kind == QueryKind::put_record || q.kind == QueryKind::republish_record)) {
      const auto& m = *result;
      if (m && m->type == MessageType::put_value && m->record && m->record->key == q.record.key) {
        q.success.push_back(r.peer);
        if (q.success.size() >= q.quorum) q.store_outstanding = 0;  // quorum reached: done
      }
    }
    drive(q.id);
    return;
  }

  if (!result || !*result) {
    q.lookup.on_failure(r.peer);
    drive(q.id);
    return;
  }
  const KadMessage& m = **result;
  std::vector<PeerId> closer;
  for (const auto& p : m.closer_peers) {
    if (p.id == local_) continue;
    remember_addresses(p.id, p.addresses);
    closer.push_back(p.id);
  }
  if (q.kind == QueryKind::get_record) {
    if (m.record && m.record->key == q.key) {
      q.found_record = true;
      ++q.network_records;
      Record rec{m.record->key, m.record->value, std::nullopt, std::nullopt};
      q.record = rec;
      report(q, query_result::GetRecord{GetRecordOk{FoundRecord{PeerRecord{r.peer, std::move(rec)}}}}, false);
      q.lookup.on_success(r.peer, closer);
      // One record from the network is enough; the end follows at once.
      q.lookup.finish();
      drive(q.id);
      return;
    }
    q.lacked.push_back(r.peer);
  }
  if (q.kind == QueryKind::get_providers) {
    FoundProviders found{q.key, {}};
    for (const auto& p : m.provider_peers) {
      remember_addresses(p.id, p.addresses);
      if (q.providers_seen.insert(p.id).second) found.providers.push_back(p.id);
    }
    if (!found.providers.empty()) report(q, query_result::GetProviders{GetProvidersOk{std::move(found)}}, false);
  }
  q.lookup.on_success(r.peer, closer);
  drive(q.id);
}

void Behaviour::fail_requests(const std::function<bool(const Request&)>& which, const char* why) {
  std::vector<uint64_t> ids;
  for (const auto& [id, r] : requests_)
    if (which(r)) ids.push_back(id);
  for (auto id : ids) on_response(id, fail(Errc::closed, why));
}

// ---------------------------------------------------------------- serving

std::vector<KadPeer> Behaviour::closer_peers(BytesView key, const PeerId& exclude) const {
  std::vector<KadPeer> out;
  for (auto& e : table_.closest(KadKey::from_bytes(key), config_.replication_factor + 1)) {
    if (e.peer == exclude || out.size() >= config_.replication_factor) continue;
    out.push_back(KadPeer{e.peer, e.addresses,
                          e.status == EntryStatus::connected ? ConnectionType::connected : ConnectionType::not_connected});
  }
  return out;
}

std::vector<Multiaddr> Behaviour::own_addresses() const {
  std::vector<Multiaddr> out = external_addrs_;
  for (const auto& a : listen_addrs_) add_unique(out, a);
  return advertised_addresses(config_.address_policy, out);
}

KadPeer Behaviour::local_peer_info() const { return KadPeer{local_, own_addresses(), ConnectionType::connected}; }

std::optional<KadMessage> Behaviour::fitted(KadMessage response) const {
  // Peers with many or long addresses must not push an answer past the write limit (it
  // would then not go out at all): the largest addresses stay behind.
  fit_message(response, config_.max_message_size);
  return response;
}

Result<std::optional<KadMessage>> Behaviour::serve(const PeerId& from, const Multiaddr& remote, const KadMessage& req) {
  const auto t = now();
  const auto source = StoreSource::of(from, remote);
  emit_event(Event{InboundRequest{from, req.type}});
  KadMessage resp;
  resp.type = req.type;
  resp.key = req.key;
  switch (req.type) {
    case MessageType::ping:
      resp.key.clear();
      return std::optional(std::move(resp));
    case MessageType::find_node:
      resp.closer_peers = closer_peers(req.key, from);
      return fitted(std::move(resp));
    case MessageType::get_value:
      if (auto r = store_.get(req.key, t)) resp.record = KadRecord{r->key, r->value, time_received_now()};
      resp.closer_peers = closer_peers(req.key, from);
      return fitted(std::move(resp));
    case MessageType::put_value: {
      if (!req.record || req.record->key != req.key)
        return fail(Errc::protocol_violation, "PUT_VALUE without a matching record");
      Record rec{req.record->key, req.record->value, std::nullopt, t + config_.record_ttl};
      if (auto ok = store_.put(std::move(rec), source); !ok) return fail(to_error(ok.error()));
      resp.record = req.record;
      return std::optional(std::move(resp));
    }
    case MessageType::add_provider:
      // Only the sender may announce itself.
      for (const auto& p : req.provider_peers) {
        if (p.id != from) continue;
        remember_addresses(p.id, p.addresses);
        (void)store_.add_provider(ProviderRecord{req.key, from, p.addresses, t + config_.provider_record_ttl}, source.ip);
      }
      return std::optional<KadMessage>{};
    case MessageType::get_providers:
      for (const auto& p : store_.providers(req.key, t, source)) {
        if (p.provider == local_)
          resp.provider_peers.push_back(local_peer_info());
        else
          resp.provider_peers.push_back(KadPeer{p.provider, p.addresses, ConnectionType::not_connected});
      }
      resp.closer_peers = closer_peers(req.key, from);
      return fitted(std::move(resp));
  }
  return fail(Errc::protocol_violation, "unknown kademlia request");
}

// ---------------------------------------------------------------- routing table

void Behaviour::remember_addresses(const PeerId& peer, std::span<const Multiaddr> addresses) {
  if (addresses.empty() || peer == local_) return;
  auto [it, fresh] = address_book_.try_emplace(peer);
  if (fresh) {
    address_book_order_.push_back(peer);
    if (address_book_order_.size() > kAddressBookPeers) {
      address_book_.erase(address_book_order_.front());
      address_book_order_.pop_front();
      it = address_book_.find(peer);
    }
  }
  for (const auto& a : addresses)
    if (it->second.size() < kAddressesPerPeer) add_unique(it->second, a);
}

std::vector<Multiaddr> Behaviour::addresses_of(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  if (auto e = table_.find(peer)) out = e->addresses;
  if (auto it = address_book_.find(peer); it != address_book_.end())
    for (const auto& a : it->second) add_unique(out, a);
  return out;
}

void Behaviour::confirm_kademlia_peer(const PeerId& peer) {
  kademlia_peers_.insert(peer);
  if (table_.contains(peer)) {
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

void Behaviour::table_insert(const PeerId& peer, std::span<const Multiaddr> addresses, EntryStatus status) {
  auto outcome = table_.update(peer, addresses, status, now());
  if (outcome.kind == InsertOutcome::Kind::inserted) {
    emit_event(Event{RoutingUpdated{peer, true, table_.find(peer)->addresses, std::nullopt}});
    if (!bootstrap_soon_) {
      bootstrap_soon_ = true;
      bootstrap_at_ = std::min(bootstrap_at_, now() + config_.bootstrap_after_new_peers);
    }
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
  for (auto& a : addresses_of(*peer))
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) out.push_back(std::move(a));
  return out;
}

Result<swarm::ConnectionHandlerPtr> Behaviour::handle_established_inbound_connection(
    const swarm::EstablishedConnection& c) {
  return swarm::ConnectionHandlerPtr(std::make_unique<Handler>(c.context, shared_));
}

Result<swarm::ConnectionHandlerPtr> Behaviour::handle_established_outbound_connection(
    const swarm::EstablishedConnection& c) {
  return swarm::ConnectionHandlerPtr(std::make_unique<Handler>(c.context, shared_));
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, swarm::ConnectionEstablished>) {
          connections_[e.peer].push_back(e.connection_id);
          std::vector<Multiaddr> dialed;
          if (e.endpoint.is_dialer() && !e.endpoint.remote_addr.is_circuit()) {
            dialed.push_back(e.endpoint.remote_addr.without_trailing_p2p());
            remember_addresses(e.peer, dialed);
          }
          // An entry keeps its own addresses and gains the one that just worked; the address
          // book (filled by what other peers say) only seeds a new entry.
          if (table_.contains(e.peer)) {
            table_insert(e.peer, dialed, EntryStatus::connected);
          } else if (kademlia_peers_.contains(e.peer)) {
            auto addrs = addresses_of(e.peer);
            table_insert(e.peer, addrs, EntryStatus::connected);
          }
          // Requests that waited for this connection go out now.
          for (auto& [id, r] : requests_) {
            if (r.peer == e.peer && !r.connection) {
              r.connection = e.connection_id;
              notify_handler(e.peer, e.connection_id, r.message);
            }
          }
        } else if constexpr (std::is_same_v<T, swarm::ConnectionClosed>) {
          auto it = connections_.find(e.peer);
          if (it != connections_.end()) {
            std::erase(it->second, e.connection_id);
            if (it->second.empty()) connections_.erase(it);
          }
          if (e.num_established == 0) {
            table_.set_status(e.peer, EntryStatus::disconnected, now());
            kademlia_peers_.erase(e.peer);
          }
          const auto conn = e.connection_id;
          fail_requests([&](const Request& r) { return r.connection == conn; }, "connection closed");
        } else if constexpr (std::is_same_v<T, swarm::OutgoingConnectionError>) {
          if (!e.peer || connections_.contains(*e.peer)) return;
          const PeerId peer = *e.peer;
          // An entry nobody can reach any more makes room for live ones.
          if (auto entry = table_.find(peer); entry && entry->status == EntryStatus::disconnected) table_.remove(peer);
          address_book_.erase(peer);
          fail_requests([&](const Request& r) { return r.peer == peer && !r.connection; }, "dial failed");
        } else if constexpr (std::is_same_v<T, swarm::NewListenAddr>) {
          add_unique(listen_addrs_, e.address);
        } else if constexpr (std::is_same_v<T, swarm::ExpiredListenAddr>) {
          std::erase(listen_addrs_, e.address);
        } else if constexpr (std::is_same_v<T, swarm::ExternalAddrConfirmed>) {
          add_unique(external_addrs_, e.address);
          update_mode();
        } else if constexpr (std::is_same_v<T, swarm::ExternalAddrExpired>) {
          std::erase(external_addrs_, e.address);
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

// ---------------------------------------------------------------- timers

Clock::duration Behaviour::maintenance_interval() const {
  return std::min<Clock::duration>({kMaintenanceInterval, config_.record_replication_interval,
                                    config_.record_publication_interval, config_.provider_publication_interval});
}

void Behaviour::arm_timer() {
  Clock::time_point next = std::min({bootstrap_at_, maintenance_at_});
  if (!wakeups_.empty()) next = std::min(next, wakeups_.begin()->first);
  if (auto p = table_.next_pending_deadline()) next = std::min(next, *p);
  if (timer_at_ && *timer_at_ == next) return;
  timer_at_ = next;
  timer_.expires_at(next);
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
    auto a = alive.lock();
    if (ec || !a || !*a) return;
    timer_at_.reset();
    on_timer();
  });
}

void Behaviour::on_timer() {
  const auto t = now();
  apply_pending_entries();
  // A dial that never reported back (refused before it started) must not hold requests forever.
  fail_requests([&](const Request& r) { return !r.connection && t - r.sent_at >= config_.request_timeout; },
                "no connection");
  drive_due(t);
  if (t >= bootstrap_at_) {
    bootstrap_soon_ = false;
    bootstrap_at_ = t + config_.bootstrap_interval;
    if (!running_bootstrap_ && table_.size() > 0) (void)bootstrap();
  }
  if (t >= maintenance_at_) {
    maintenance_at_ = t + maintenance_interval();
    run_maintenance();
  }
  arm_timer();
}

void Behaviour::run_maintenance() {
  const auto t = now();
  store_.remove_expired(t);
  if (t >= replicate_at_ || t >= publish_at_) {
    const bool publish = t >= publish_at_;
    for (auto& r : store_.records()) {
      const bool ours = r.publisher == local_;
      if (ours && publish) {
        // Republication refreshes our own records' lifetime everywhere.
        r.expires = t + config_.record_ttl;
        (void)store_.put(r);
        background_.push_back({QueryKind::republish_record, r, std::nullopt});
      } else if (!ours) {
        background_.push_back({QueryKind::republish_record, r, std::nullopt});
      }
    }
    replicate_at_ = t + config_.record_replication_interval;
    if (publish) publish_at_ = t + config_.record_publication_interval;
  }
  if (t >= provider_publish_at_) {
    for (auto p : store_.provided()) {
      p.expires = t + config_.provider_record_ttl;
      p.addresses = own_addresses();
      (void)store_.add_provider(p);
      background_.push_back({QueryKind::republish_provider, {}, p});
    }
    provider_publish_at_ = t + config_.provider_publication_interval;
  }
  start_background_jobs();
}

void Behaviour::start_background_jobs() {
  while (background_running_ < kBackgroundQueries && !background_.empty()) {
    BackgroundJob job = std::move(background_.front());
    background_.pop_front();
    const Bytes key = job.provider ? job.provider->key : job.record.key;
    const QueryId id = start_query(job.kind, key, false);
    Query& q = *find_query(id);
    q.record = std::move(job.record);
    q.quorum = 1;
    drive(id);
  }
}

}  // namespace libp2p::kad
