#pragma once
// The member's work that nobody asks for: the routing table's bootstrap (every
// bootstrap_interval, and soon after new peers entered the table), the sweep of expired
// records, and the republication of records (ours every record_publication_interval,
// other peers' every record_replication_interval) and of our provider records. What is
// due waits in a line and runs as background queries, max_background_queries at a time.
//
// Threads: the member's, on the swarm strand; the member's timer asks next_due().

#include <deque>
#include <optional>

#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_key.hpp"
#include "libp2p/protocols/kad/own_addresses.hpp"
#include "libp2p/protocols/kad/query_engine.hpp"
#include "libp2p/protocols/kad/record_store.hpp"

namespace libp2p::kad {

// One republication: a record (republish_record) or a provider record of ours
// (republish_provider) to store again at the closest peers.
struct BackgroundJob {
  QueryKind kind;
  Record record;
  std::optional<ProviderRecord> provider;

  const Bytes& key() const { return provider ? provider->key : record.key; }
};

class BackgroundJobs {
 public:
  // `config` must outlive the jobs (the member's own).
  BackgroundJobs(const PeerId& local, const KademliaConfig& config, Clock::time_point now);

  // The earliest moment something here is due.
  Clock::time_point next_due() const { return std::min(bootstrap_at_, maintenance_at_); }

  // Peers entered the routing table: bootstrap soon (a burst of them brings one bootstrap).
  void peers_entered(Clock::time_point now);
  // Whether a bootstrap is due; if so the next one is set a bootstrap_interval from now.
  bool bootstrap_due(Clock::time_point now);
  // Whether the sweep is due; if so the next one is set a maintenance interval from now.
  bool maintenance_due(Clock::time_point now);
  // Sweeps `store` and lines up the republication that is due; our own records and
  // provider records have their lifetime renewed (and provider records our addresses).
  void collect(Clock::time_point now, MemoryStore& store, const OwnAddresses& own);
  // The next job to start while `running` background queries run; none when it must wait.
  std::optional<BackgroundJob> next(size_t running);
  size_t waiting() const noexcept { return line_.size(); }

 private:
  Clock::duration maintenance_interval() const;

  PeerId local_;
  const KademliaConfig& config_;
  Clock::time_point bootstrap_at_;
  bool bootstrap_soon_ = false;
  Clock::time_point maintenance_at_;
  Clock::time_point replicate_at_;
  Clock::time_point publish_at_;
  Clock::time_point provider_publish_at_;
  std::deque<BackgroundJob> line_;
};

// A bootstrap's targets after our own id: a random id in each of the `buckets` farthest
// buckets from `local`, farthest first, from at most `attempts` draws each.
std::deque<PeerId> bootstrap_targets(const KadKey& local, size_t buckets, size_t attempts);

}  // namespace libp2p::kad
