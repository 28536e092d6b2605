#pragma once
// The Kademlia member of a swarm: a routing table, an in-memory record store, the iterative
// queries the owner starts (put, get, providers, closest peers, bootstrap) and the serving
// of other peers' requests while in server mode.
//
// Threads: like every member it lives on the swarm strand. Its timers run on the executor
// given at construction, which must be that strand or one the swarm's strand wraps (pass the
// same strand to the swarm), so that timer work never runs beside the swarm's.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "libp2p/protocols/kad/closest_peers_lookup.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_events.hpp"
#include "libp2p/protocols/kad/kad_handler.hpp"
#include "libp2p/protocols/kad/record_store.hpp"
#include "libp2p/protocols/kad/routing_table.hpp"
#include "libp2p/swarm/network_behaviour.hpp"

namespace libp2p::kad {

enum class RoutingUpdate { success, pending, failed };

class Behaviour final : public swarm::NetworkBehaviour {
 public:
  Behaviour(boost::asio::any_io_executor executor, const PeerId& local, KademliaConfig config = {});
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  // Stores the record locally (its refusal, "ValueTooLarge" or "MaxRecords", is returned at
  // once) and then at the closest peers; the outcome comes as a PutRecord result.
  // A record without expiry gets the record TTL; its publisher is the local peer.
  Result<QueryId> put_record(Record record, Quorum quorum);
  // Reports the local record first (if any), then records found on the network, then the end.
  QueryId get_record(Bytes key);
  // Adds the local peer as provider (refusal "MaxProvidedKeys" at once), then announces it to
  // the closest peers; the outcome comes as a StartProviding result. At most
  // max_running_provider_queries announcements run at once: a later one waits, in order
  // (provide_waiting), and a ProvidingStarted event tells when it has started.
  Result<QueryId> start_providing(Bytes key);
  bool provide_waiting(QueryId id) const;
  void stop_providing(BytesView key);
  // Reports local providers first (if any), then new providers in batches, then the end.
  QueryId get_providers(Bytes key);
  QueryId get_closest_peers(Bytes key);
  // Looks up the local peer and random keys to fill the table; fails ("NoKnownPeers") with
  // an empty routing table.
  Result<QueryId> bootstrap();

  // Adds an address of `peer` to the routing table (entering it if there is room).
  RoutingUpdate add_address(const PeerId& peer, const Multiaddr& address);
  bool remove_peer(const PeerId& peer);
  // The protocols a peer announced (from identify): a peer that lists ours enters the routing
  // table while connected; one that does not is removed.
  void on_peer_protocols(const PeerId& peer, std::span<const std::string> protocols);

  // Fixed mode, or nullopt for the automatic rule (server once an external address is confirmed).
  void set_mode(std::optional<Mode> mode);
  Mode mode() const noexcept { return mode_; }

  const PeerId& local_peer_id() const noexcept { return local_; }
  const KademliaConfig& config() const noexcept { return config_; }
  const RoutingTable& routing_table() const noexcept { return table_; }
  MemoryStore& store() noexcept { return store_; }
  size_t active_queries() const noexcept { return queries_.size(); }
  // Provider announcements started and waiting to start.
  size_t running_provider_queries() const noexcept { return running_provides_; }
  size_t waiting_provider_queries() const noexcept { return waiting_provides_.size(); }

  Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId id,
                                                                    const std::optional<PeerId>& peer,
                                                                    std::span<const Multiaddr> addresses) override;
  Result<swarm::ConnectionHandlerPtr> handle_established_inbound_connection(
      const swarm::EstablishedConnection& c) override;
  Result<swarm::ConnectionHandlerPtr> handle_established_outbound_connection(
      const swarm::EstablishedConnection& c) override;
  void on_swarm_event(const swarm::FromSwarm& event) override;
  void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) override;

 private:
  enum class QueryKind {
    get_closest_peers, bootstrap, get_record, put_record, get_providers, add_provider,
    republish_record, republish_provider,
  };
  enum class Phase { lookup, store };
  struct Query {
    QueryId id;
    QueryKind kind;
    Bytes key;  // the lookup's target, as sent
    bool report = true;  // owner-started; background queries report nothing
    ClosestPeersLookup lookup;
    Clock::time_point deadline;
    Phase phase = Phase::lookup;
    size_t steps = 0;
    // put and republish
    Record record;
    size_t quorum = 1;
    std::vector<PeerId> success;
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
    // This query's place in `wakeups_`.
    std::multimap<Clock::time_point, QueryId>::iterator wakeup;
  };
  struct Request {
    QueryId query;
    PeerId peer;
    std::optional<swarm::ConnectionId> connection;  // none while a dial is under way
    Phase phase;
    HandlerRequest message;
    Clock::time_point sent_at;
  };
  struct BackgroundJob {
    QueryKind kind;
    Record record;                          // republish_record
    std::optional<ProviderRecord> provider;  // republish_provider
  };

  Clock::time_point now() const { return Clock::now(); }
  QueryId start_query(QueryKind kind, Bytes key, bool report, std::optional<QueryId> id = std::nullopt);
  void start_waiting_provides();
  Query* find_query(QueryId id);
  void drive(QueryId id);
  // Drives the queries whose next wakeup has come.
  void drive_due(Clock::time_point t);
  // Files the query under the moment it next needs attention without new input.
  void reschedule(Query& q);
  bool step(Query& q);  // true when the query is over
  void lookup_finished(Query& q, bool& over);
  void timed_out(Query& q);
  void report(Query& q, QueryResult result, bool last);
  KadMessage lookup_request(const Query& q) const;
  void start_store_phase(Query& q);
  bool send(Query& q, const PeerId& peer, KadMessage message, bool expects_response, Phase phase);
  void on_response(uint64_t request_id, Result<std::optional<KadMessage>> result);
  void fail_requests(const std::function<bool(const Request&)>& which, const char* why);

  Result<std::optional<KadMessage>> serve(const PeerId& from, const Multiaddr& remote, const KadMessage& request);
  std::optional<KadMessage> fitted(KadMessage response) const;
  std::vector<KadPeer> closer_peers(BytesView key, const PeerId& exclude) const;
  KadPeer local_peer_info() const;
  std::vector<Multiaddr> own_addresses() const;

  void remember_addresses(const PeerId& peer, std::span<const Multiaddr> addresses);
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  void confirm_kademlia_peer(const PeerId& peer);
  void table_insert(const PeerId& peer, std::span<const Multiaddr> addresses, EntryStatus status);
  void apply_pending_entries();
  void update_mode();

  Clock::duration maintenance_interval() const;
  void arm_timer();
  void on_timer();
  void run_maintenance();
  void start_background_jobs();

  boost::asio::any_io_executor executor_;
  PeerId local_;
  KademliaConfig config_;
  RoutingTable table_;
  MemoryStore store_;
  std::shared_ptr<HandlerShared> shared_;
  Mode mode_ = Mode::client;

  std::map<QueryId, Query> queries_;
  // Every running query under its next wakeup, earliest first, so that arming the timer and
  // finding the queries due do not walk all of them.
  std::multimap<Clock::time_point, QueryId> wakeups_;
  size_t background_running_ = 0;  // running queries that report nothing
  uint64_t next_query_id_ = 1;
  std::unordered_map<uint64_t, Request> requests_;
  uint64_t next_request_id_ = 1;

  std::unordered_map<PeerId, std::vector<swarm::ConnectionId>> connections_;
  std::set<PeerId> kademlia_peers_;  // connected peers known to serve the protocol
  // Addresses learnt from lookups, providers and dials, for peers outside the routing table.
  std::unordered_map<PeerId, std::vector<Multiaddr>> address_book_;
  std::deque<PeerId> address_book_order_;
  std::vector<Multiaddr> listen_addrs_;
  std::vector<Multiaddr> external_addrs_;

  boost::asio::steady_timer timer_;
  std::optional<Clock::time_point> timer_at_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Clock::time_point bootstrap_at_;
  bool bootstrap_soon_ = false;
  std::optional<QueryId> running_bootstrap_;
  Clock::time_point maintenance_at_;
  Clock::time_point replicate_at_;
  Clock::time_point publish_at_;
  Clock::time_point provider_publish_at_;
  std::deque<BackgroundJob> background_;
  struct WaitingProvide {
    QueryId id;
    Bytes key;
  };
  size_t running_provides_ = 0;  // owner-started announcements running
  std::deque<WaitingProvide> waiting_provides_;
  bool starting_provides_ = false;
};

}  // namespace libp2p::kad
