#pragma once
// The Kademlia member of a swarm: the façade the owner calls, and what ties the parts
// together. It keeps the routing table and the peers' connections, and hands the rest to
// its parts: the queries the owner starts (put, get, providers, closest peers, bootstrap)
// to the QueryEngine, the requests they put out to OutboundRequests, other peers' requests
// while in server mode to the RequestServer, the work nobody asks for (bootstrap,
// republication) to BackgroundJobs, addresses of peers outside the table to the
// AddressBook; records and provider records live in the MemoryStore.
//
// Threads: like every member it lives on the swarm strand, and so do all its parts. Its
// timer runs on the executor given at construction, which must be that strand or one the
// swarm's strand wraps (pass the same strand to the swarm), so that timer work never runs
// beside the swarm's.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <set>

#include "libp2p/protocols/kad/address_book.hpp"
#include "libp2p/protocols/kad/background_jobs.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_events.hpp"
#include "libp2p/protocols/kad/kad_handler.hpp"
#include "libp2p/protocols/kad/outbound_requests.hpp"
#include "libp2p/protocols/kad/own_addresses.hpp"
#include "libp2p/swarm/peer_connections.hpp"
#include "libp2p/protocols/kad/query_engine.hpp"
#include "libp2p/protocols/kad/record_store.hpp"
#include "libp2p/protocols/kad/request_server.hpp"
#include "libp2p/protocols/kad/routing_table.hpp"
#include "libp2p/swarm/network_behaviour.hpp"

namespace libp2p::kad {

enum class RoutingUpdate { success, pending, failed };

class Behaviour final : public swarm::NetworkBehaviour, private QueryHost {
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
  Result<swarm::ConnectionHandlerPtr> handle_established_connection(const swarm::EstablishedConnection& c) override;
  void on_swarm_event(const swarm::FromSwarm& event) override;
  // The members of the routing table's closest buckets, at most kbucket_size of them: the
  // peers that find this node's neighbourhood, kept when the swarm trims.
  std::vector<PeerId> peers_worth_keeping() const override;
  void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, std::any event) override;

 private:
  struct WaitingProvide {
    QueryId id;
    Bytes key;
  };

  Clock::time_point now() const { return Clock::now(); }
  void start_waiting_provides();
  void start_background_jobs();
  // Drives query `id` and re-arms the timer for it.
  void drive(QueryId id);

  // QueryHost
  std::vector<PeerId> closest_known(const KadKey& target) override;
  bool send(const Query& q, const PeerId& peer, KadMessage message, bool expects_response, QueryPhase phase) override;
  void progressed(OutboundQueryProgressed progress) override;
  void learnt_addresses(const PeerId& peer, std::span<const Multiaddr> addresses) override;
  KadPeer local_peer_info() const override;
  void query_finished(QueryId id, QueryKind kind, bool reported) override;

  void on_response(uint64_t request_id, Result<std::optional<KadMessage>> result);
  void fail_requests(const std::function<bool(const OutboundRequest&)>& which, const char* why);
  Result<std::optional<KadMessage>> serve(const PeerId& from, const Multiaddr& remote, const KadMessage& request);

  // The routing table's entry addresses of `peer`, then the address book's.
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  void confirm_kademlia_peer(const PeerId& peer);
  void table_insert(const PeerId& peer, std::span<const Multiaddr> addresses, EntryStatus status);
  void apply_pending_entries();
  void update_mode();
  void on_connection_established(const swarm::ConnectionEstablished& e);
  void on_connection_closed(const swarm::ConnectionClosed& e);
  void on_dial_failure(const swarm::OutgoingConnectionError& e);

  void arm_timer();
  void on_timer();

  boost::asio::any_io_executor executor_;
  PeerId local_;
  KademliaConfig config_;
  RoutingTable table_;
  MemoryStore store_;
  AddressBook addresses_;
  OwnAddresses own_;
  swarm::PeerConnections connections_;
  std::set<PeerId> kademlia_peers_;  // connected peers known to serve the protocol
  std::shared_ptr<HandlerShared> shared_;
  Mode mode_ = Mode::client;

  QueryEngine queries_;
  OutboundRequests requests_;
  RequestServer server_;
  BackgroundJobs jobs_;
  std::optional<QueryId> running_bootstrap_;
  size_t running_provides_ = 0;  // owner-started announcements running
  // start_background_jobs is under way: a job's query that ends at once (nobody to ask)
  // leaves the next job to that loop instead of starting it one call deeper.
  bool starting_background_jobs_ = false;
  std::deque<WaitingProvide> waiting_provides_;
  bool starting_provides_ = false;

  boost::asio::steady_timer timer_;
  std::optional<Clock::time_point> timer_at_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace libp2p::kad
