#pragma once
// The Kademlia queries in flight: each an iterative lookup (ClosestPeersLookup) towards its
// key, followed for puts and provider announcements by a store phase at the closest peers
// found, and ended by the completion of its kind (what it reports on success and on
// time-out). The engine decides what to ask whom and when a query is over; its host sends
// the requests, hands back the answers, and hears of every report and every end.
//
// Threads: the member's, on the swarm strand. The engine keeps no timer: the host drives
// the queries due at next_wakeup().

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "libp2p/protocols/kad/closest_peers_lookup.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_events.hpp"
#include "libp2p/protocols/kad/kad_message.hpp"

namespace libp2p::kad {

enum class QueryKind {
  get_closest_peers, bootstrap, get_record, put_record, get_providers, add_provider,
  republish_record, republish_provider,
};
enum class QueryPhase { lookup, store };

struct Query {
  QueryId id;
  QueryKind kind;
  Bytes key;           // the lookup's target, as sent
  bool report = true;  // owner-started; background queries report nothing
  ClosestPeersLookup lookup;
  Clock::time_point deadline;
  QueryPhase phase = QueryPhase::lookup;
  size_t steps = 0;
  // put and republish
  Record record;
  size_t quorum = 1;
  std::vector<PeerId> success;  // stored it (for an announcement: written out to)
  size_t store_outstanding = 0;
  // get
  bool found_record = false;
  size_t network_records = 0;
  std::vector<PeerId> lacked;  // answered without the record
  // providers
  std::set<PeerId> providers_seen;
  // bootstrap: the current target, then the ones still to look up
  std::optional<PeerId> bootstrap_target;
  std::deque<PeerId> bootstrap_rest;
  // This query's place in the engine's wakeups.
  std::multimap<Clock::time_point, QueryId>::iterator wakeup;
};

// What the engine needs of the member around it.
class QueryHost {
 public:
  // The peers a lookup towards `target` starts from: the routing table's closest.
  virtual std::vector<PeerId> closest_known(const KadKey& target) = 0;
  // Sends `message` to `peer` for query `q`; false when it cannot go out (no connection and
  // no address to dial). The answer comes back through QueryEngine::on_response.
  virtual bool send(const Query& q, const PeerId& peer, KadMessage message, bool expects_response,
                    QueryPhase phase) = 0;
  // A report of an owner-started query.
  virtual void progressed(OutboundQueryProgressed progress) = 0;
  // Addresses an answer named for `peer` (closer peers, providers).
  virtual void learnt_addresses(const PeerId& peer, std::span<const Multiaddr> addresses) = 0;
  // The entry that describes us in our provider announcements.
  virtual KadPeer local_peer_info() const = 0;
  // Query `id` is over and gone from the engine.
  virtual void query_finished(QueryId id, QueryKind kind, bool reported) = 0;

 protected:
  ~QueryHost() = default;
};

class QueryEngine {
 public:
  // `config` must outlive the engine (the member's own).
  QueryEngine(const PeerId& local, const KademliaConfig& config, QueryHost& host);

  // A new query; `id` for one whose id was handed out before (reserve_id). Call drive(id)
  // once its kind's fields are set.
  QueryId start(QueryKind kind, Bytes key, bool report, std::optional<QueryId> id = std::nullopt);
  QueryId reserve_id() { return QueryId{next_id_++}; }
  Query* find(QueryId id);

  // Sends what query `id` can send now, and ends it if it is over.
  void drive(QueryId id);
  // Drives the queries whose next wakeup has come.
  void drive_due(Clock::time_point now);
  // The earliest moment a query needs attention without new input.
  std::optional<Clock::time_point> next_wakeup() const;

  // An answer (or failure) to a request that `send` put out for query `id`.
  void on_response(QueryId id, const PeerId& peer, QueryPhase phase, Result<std::optional<KadMessage>> result);
  // Reports a step of `q` (to the host when the owner started it).
  void report(Query& q, QueryResult result, bool last);

  size_t size() const noexcept { return queries_.size(); }
  size_t background_running() const noexcept { return background_running_; }

 private:
  // Files the query under the moment it next needs attention without new input.
  void reschedule(Query& q);
  bool step(Query& q);  // true when the query is over
  void lookup_finished(Query& q, bool& over);
  void timed_out(Query& q);
  void start_store_phase(Query& q);
  KadMessage lookup_request(const Query& q) const;
  ClosestPeersLookup new_lookup(const KadKey& target, Clock::time_point deadline);

  PeerId local_;
  const KademliaConfig& config_;
  QueryHost& host_;
  std::map<QueryId, Query> queries_;
  // Every running query under its next wakeup, earliest first, so that arming the timer and
  // finding the queries due do not walk all of them.
  std::multimap<Clock::time_point, QueryId> wakeups_;
  size_t background_running_ = 0;  // running queries that report nothing
  uint64_t next_id_ = 1;
};

}  // namespace libp2p::kad
