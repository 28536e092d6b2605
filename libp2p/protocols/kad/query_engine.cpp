/*
 * Runs every query as a state machine that moves only when driven. A caller starts a query, fills
 * in its fields and drives it; step then sends requests until the query must wait or is over, and
 * on_response feeds an answer in and drives again. Each query lives in queries_ and has one entry
 * in wakeups_, reached through its wakeup iterator, and the two must change together. Queries are
 * erased in drive alone, so a Query reference must not be used after a call to it.
 */
#include "libp2p/protocols/kad/query_engine.hpp"

#include <algorithm>

namespace libp2p::kad {

namespace {

// Closest first, so that a caller taking the first few gets the peers nearest to the key.
std::vector<PeerId> sorted_by_distance(std::vector<PeerId> peers, BytesView key) {
  const auto target = KadKey::from_bytes(key);
  std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
    return KadKey::from_peer(a).distance(target) < KadKey::from_peer(b).distance(target);
  });
  return peers;
}

bool is_put(QueryKind kind) { return kind == QueryKind::put_record || kind == QueryKind::republish_record; }
// The kinds that have a store phase. Puts wait for an answer from the peer, announcements only for
// the message to be written, which is why is_put splits them again later.
bool stores(QueryKind kind) {
  return is_put(kind) || kind == QueryKind::add_provider || kind == QueryKind::republish_provider;
}

}  // namespace

QueryEngine::QueryEngine(const PeerId& local, const KademliaConfig& config, QueryHost& host)
    : local_(local), config_(config), host_(host) {}

// Seeds are read from the host at each call, so every further bootstrap target starts from what
// the routing table holds by then.
ClosestPeersLookup QueryEngine::new_lookup(const KadKey& target, Clock::time_point deadline) {
  const auto seeds = host_.closest_known(target);
  return ClosestPeersLookup(target, seeds, {config_.parallelism, config_.replication_factor, config_.request_timeout},
                            deadline);
}

QueryId QueryEngine::start(QueryKind kind, Bytes key, bool report_events, std::optional<QueryId> given) {
  const QueryId id = given ? *given : reserve_id();
  const auto target = KadKey::from_bytes(key);
  const auto deadline = Clock::now() + config_.query_timeout;
  // Stores end their lookup early to leave time for storing: with a query timeout of 60 s and a
  // reserve of 10 s, the lookup stops at 50 s. A reserve as long as the whole timeout is ignored,
  // since it would leave the lookup no time.
  const auto reserve = stores(kind) && config_.store_phase_reserve < config_.query_timeout
                           ? config_.store_phase_reserve
                           : std::chrono::milliseconds::zero();
  // The id must not belong to a running query, because emplace would keep the old one. The target
  // was computed above, before key is moved away here.
  auto [it, _] = queries_.emplace(
      id, Query{id, kind, std::move(key), report_events, new_lookup(target, deadline - reserve), deadline});
  // Filed under the final deadline for now; the first drive moves it to the lookup's own wakeup.
  it->second.wakeup = wakeups_.emplace(it->second.deadline, id);
  if (!report_events) ++background_running_;
  return id;
}

Query* QueryEngine::find(QueryId id) {
  auto it = queries_.find(id);
  return it == queries_.end() ? nullptr : &it->second;
}

void QueryEngine::drive(QueryId id) {
  Query* q = find(id);
  if (!q) return;
  if (!step(*q)) {
    reschedule(*q);
    return;
  }
  // Copied because q dies with the erase below. The wakeup goes before the query, as its iterator
  // is stored there, and the host is told last, when the engine no longer holds the query.
  const QueryKind kind = q->kind;
  const bool reported = q->report;
  wakeups_.erase(q->wakeup);
  queries_.erase(id);
  if (!reported) --background_running_;
  host_.query_finished(id, kind, reported);
}

void QueryEngine::reschedule(Query& q) {
  // In the store phase nothing is retried, so without an answer the deadline is the next event.
  const auto at = q.phase == QueryPhase::lookup ? q.lookup.next_wakeup() : q.deadline;
  if (q.wakeup->first == at) return;
  wakeups_.erase(q.wakeup);
  q.wakeup = wakeups_.emplace(at, q.id);
}

void QueryEngine::drive_due(Clock::time_point t) {
  // A query's state changes by itself only at its wakeup; every input drives it at once.
  std::vector<QueryId> ids;
  // The ids are collected first because driving erases and refiles entries of wakeups_ while this
  // loop would be walking it. An id whose query has ended meanwhile is harmless: drive finds
  // nothing.
  for (auto it = wakeups_.begin(); it != wakeups_.end() && it->first <= t; ++it) ids.push_back(it->second);
  for (const auto& id : ids) drive(id);
}

std::optional<Clock::time_point> QueryEngine::next_wakeup() const {
  if (wakeups_.empty()) return std::nullopt;
  return wakeups_.begin()->first;
}

KadMessage QueryEngine::lookup_request(const Query& q) const {
  KadMessage m;
  m.key = q.key;
  switch (q.kind) {
    case QueryKind::get_record: m.type = MessageType::get_value; break;
    case QueryKind::get_providers: m.type = MessageType::get_providers; break;
    // Bootstraps and the lookups of stores need just the closer peers, not the content under the
    // key.
    default: m.type = MessageType::find_node; break;
  }
  return m;
}

// Loops because one pass can open the next: a send may leave room for another, and a finished
// lookup may lead to a store phase or a new bootstrap target. By the time it returns true, the
// last report has been made.
bool QueryEngine::step(Query& q) {
  const auto t = Clock::now();
  for (;;) {
    if (q.phase == QueryPhase::store) {
      if (t >= q.deadline) {
        timed_out(q);
        return true;
      }
      // Reached at once when no send went out, so a put with a quorum of 1 then fails here instead
      // of waiting for the deadline. A put that meets its quorum also gets here early, as
      // on_response zeroes the count.
      if (q.store_outstanding > 0) return false;
      if (is_put(q.kind)) {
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
        // A peer that cannot be reached counts as failed immediately, so the lookup can turn to
        // another one without sitting out the request timeout.
        if (!host_.send(q, *s.peer, lookup_request(q), true, QueryPhase::lookup)) q.lookup.on_failure(*s.peer);
        continue;
      case ClosestPeersLookup::State::waiting:
        return false;
      case ClosestPeersLookup::State::timed_out:
        // A store's lookup out of its time stores at the closest peers that answered, in
        // the time kept for it.
        if (stores(q.kind) && t < q.deadline && q.lookup.succeeded_count() > 0) {
          bool over = false;
          lookup_finished(q, over);
          if (over) return true;
          continue;
        }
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

// ---------------------------------------------------------------- completion per kind

void QueryEngine::lookup_finished(Query& q, bool& over) {
  auto results = q.lookup.results();
  // Over unless a case below says otherwise: stores go on to their second phase, and a bootstrap
  // goes on while targets remain.
  over = true;
  switch (q.kind) {
    case QueryKind::get_closest_peers:
      report(q, query_result::GetClosestPeers{GetClosestPeersOk{q.key, std::move(results)}}, true);
      return;
    case QueryKind::bootstrap: {
      // Read before the next target is popped, so it counts those still to come. Three targets
      // report 2, 1 and 0 remaining, and the 0 marks the last step.
      const size_t remaining = q.bootstrap_rest.size();
      report(q, query_result::Bootstrap{BootstrapOk{*q.bootstrap_target, remaining}}, remaining == 0);
      if (remaining == 0) return;
      // Key, deadline and lookup change together, and every target gets a full query timeout of
      // its own.
      q.bootstrap_target = q.bootstrap_rest.front();
      q.bootstrap_rest.pop_front();
      q.key = q.bootstrap_target->bytes();
      q.deadline = Clock::now() + config_.query_timeout;
      q.lookup = new_lookup(KadKey::from_bytes(q.key), q.deadline);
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
        // Best effort: send results are ignored, and the query is over before answers could
        // matter. With caching_max_peers at 1 and three peers lacking the record, one gets the
        // put, yet all three are reported.
        for (size_t i = 0; i < candidates.size() && i < config_.caching_max_peers; ++i)
          host_.send(q, candidates[i], put, true, QueryPhase::store);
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
      // Set before anything is sent, because on_response discards store answers while the query is
      // still in its lookup phase.
      q.phase = QueryPhase::store;
      start_store_phase(q);
      over = false;
      return;
  }
}

void QueryEngine::start_store_phase(Query& q) {
  KadMessage m;
  m.key = q.key;
  bool expects_response = true;
  if (is_put(q.kind)) {
    m.type = MessageType::put_value;
    m.record = KadRecord{q.record.key, q.record.value, {}};
  } else {
    // Announcements have no reply, so the outcome that comes back through on_response is whether
    // the message was written.
    m.type = MessageType::add_provider;
    m.provider_peers.push_back(host_.local_peer_info());
    expects_response = false;
  }
  // Counts the sends that went out and no others; waiting for a peer never sent to would hold the
  // query until its deadline.
  for (const auto& peer : q.lookup.results())
    if (host_.send(q, peer, m, expects_response, QueryPhase::store)) ++q.store_outstanding;
}

void QueryEngine::timed_out(Query& q) {
  auto results = q.lookup.results();
  switch (q.kind) {
    case QueryKind::get_closest_peers:
      report(q, query_result::GetClosestPeers{std::unexpected(GetClosestPeersError{q.key, std::move(results)})}, true);
      break;
    case QueryKind::bootstrap:
      // One target running out of time ends the whole bootstrap; the count tells the owner how
      // many targets were not tried.
      report(q, query_result::Bootstrap{std::unexpected(BootstrapError{*q.bootstrap_target, q.bootstrap_rest.size()})},
             true);
      break;
    case QueryKind::get_record:
      // A record already found was reported when it arrived, so the get still ends as a success.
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
      // Announcements that went out stand, whichever slower ones were still being written.
      if (q.phase == QueryPhase::store && !q.success.empty())
        report(q, query_result::StartProviding{AddProviderOk{q.key}}, true);
      else
        report(q, query_result::StartProviding{std::unexpected(AddProviderError{q.key})}, true);
      break;
  }
}

void QueryEngine::report(Query& q, QueryResult result, bool last) {
  // Steps start at 1 and are counted for background queries too, although those stop at the next
  // line.
  ++q.steps;
  if (!q.report) return;
  host_.progressed(OutboundQueryProgressed{q.id, std::move(result), ProgressStep{q.steps, last}});
}

// ---------------------------------------------------------------- answers

void QueryEngine::on_response(QueryId id, const PeerId& peer, QueryPhase phase,
                              Result<std::optional<KadMessage>> result) {
  // Answers can arrive after their query has ended, for instance puts still under way when the
  // quorum was reached.
  Query* qp = find(id);
  if (!qp) return;
  Query& q = *qp;

  if (phase == QueryPhase::store) {
    if (q.phase != QueryPhase::store) return;  // a cache put made at the end of a get
    // The guard keeps the unsigned count from wrapping below zero.
    if (q.store_outstanding > 0) --q.store_outstanding;
    if (result && !is_put(q.kind)) q.success.push_back(peer);  // an announcement written out
    if (result && is_put(q.kind)) {
      const auto& m = *result;
      // A put counts as stored when the peer echoes a put_value with a record under the same key.
      // Any other answer, or a failure, just lowers the number outstanding.
      if (m && m->type == MessageType::put_value && m->record && m->record->key == q.record.key) {
        q.success.push_back(peer);
        if (q.success.size() >= q.quorum) q.store_outstanding = 0;  // quorum reached: done
      }
    }
    drive(q.id);
    return;
  }

  // An error and an answer without a message are the same to the lookup: this peer brought it no
  // further.
  if (!result || !*result) {
    q.lookup.on_failure(peer);
    drive(q.id);
    return;
  }
  const KadMessage& m = **result;
  std::vector<PeerId> closer;
  for (const auto& p : m.closer_peers) {
    // Peers may name us among the closest; the lookup must not send requests to ourselves.
    if (p.id == local_) continue;
    // Handed over before the drive below, which may contact these peers at once and needs an
    // address to dial.
    host_.learnt_addresses(p.id, p.addresses);
    closer.push_back(p.id);
  }
  if (q.kind == QueryKind::get_record) {
    // A record under another key is not taken; that peer is then listed as lacking the record.
    if (m.record && m.record->key == q.key) {
      q.found_record = true;
      ++q.network_records;
      Record rec{m.record->key, m.record->value, std::nullopt, std::nullopt};
      // Kept for the cache puts that lookup_finished sends once the lookup ends.
      q.record = rec;
      report(q, query_result::GetRecord{GetRecordOk{FoundRecord{PeerRecord{peer, std::move(rec)}}}}, false);
      q.lookup.on_success(peer, closer);
      // One record from the network is enough; the end follows at once.
      q.lookup.finish();
      drive(q.id);
      return;
    }
    q.lacked.push_back(peer);
  }
  if (q.kind == QueryKind::get_providers) {
    FoundProviders found{q.key, {}};
    for (const auto& p : m.provider_peers) {
      host_.learnt_addresses(p.id, p.addresses);
      // Each provider is reported once per query: if one answer names A and B and the next B and
      // C, the second report holds only C.
      if (q.providers_seen.insert(p.id).second) found.providers.push_back(p.id);
    }
    if (!found.providers.empty()) report(q, query_result::GetProviders{GetProvidersOk{std::move(found)}}, false);
  }
  // The closer peers join the lookup before the drive, so that it can choose among them for the
  // next request.
  q.lookup.on_success(peer, closer);
  drive(q.id);
}

}  // namespace libp2p::kad
