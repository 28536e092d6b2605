/*
 * Keeps the deadlines of a node's periodic upkeep and the queue of republications that comes of
 * it. The *_due() calls test a deadline and move it on in the same step, so a true answer must be
 * acted on. collect() sweeps the store and fills line_, which next() empties as far as the limit
 * on running queries allows. bootstrap_targets() stands apart and draws random ids for a
 * bootstrap's lookups.
 */
#include "libp2p/protocols/kad/background_jobs.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "libp2p/core/multihash.hpp"

namespace libp2p::kad {

namespace {

PeerId random_peer_id() {
  uint8_t seed[32];
  RAND_bytes(seed, sizeof seed);
  return *PeerId::from_bytes(multihash::encode(multihash::kSha2_256, BytesView(seed, sizeof seed)));
}

}  // namespace

BackgroundJobs::BackgroundJobs(const PeerId& local, const KademliaConfig& config, Clock::time_point now)
    : local_(local), config_(config) {
  bootstrap_at_ = now + config_.bootstrap_interval;
  maintenance_at_ = now + maintenance_interval();
  replicate_at_ = now + config_.record_replication_interval;
  publish_at_ = now + config_.record_publication_interval;
  provider_publish_at_ = now + config_.provider_publication_interval;
}

Clock::duration BackgroundJobs::maintenance_interval() const {
  // The sweep is also what notices due republication, so it must come as often as the shortest
  // interval: with 5, 60, 1440 and 720 minutes it runs every 5.
  return std::min<Clock::duration>({config_.maintenance_interval, config_.record_replication_interval,
                                    config_.record_publication_interval, config_.provider_publication_interval});
}

void BackgroundJobs::peers_entered(Clock::time_point now) {
  if (bootstrap_soon_) return;
  bootstrap_soon_ = true;
  // min() can only bring the bootstrap forward; bootstrap_soon_ then keeps later arrivals from
  // touching the deadline until bootstrap_due() fires.
  bootstrap_at_ = std::min(bootstrap_at_, now + config_.bootstrap_after_new_peers);
}

bool BackgroundJobs::bootstrap_due(Clock::time_point now) {
  if (now < bootstrap_at_) return false;
  bootstrap_soon_ = false;
  bootstrap_at_ = now + config_.bootstrap_interval;
  return true;
}

bool BackgroundJobs::maintenance_due(Clock::time_point now) {
  if (now < maintenance_at_) return false;
  maintenance_at_ = now + maintenance_interval();
  return true;
}

void BackgroundJobs::collect(Clock::time_point t, MemoryStore& store, const OwnAddresses& own) {
  store.remove_expired(t);
  // Publication covers replication: when it is due, other peers' records are lined up too and both
  // deadlines move. When only replication is due, our own records are passed over.
  if (t >= replicate_at_ || t >= publish_at_) {
    const bool publish = t >= publish_at_;
    for (auto& r : store.records()) {
      const bool ours = r.publisher == local_;
      if (ours && publish) {
        // Republication refreshes our own records' lifetime everywhere.
        r.expires = t + config_.record_ttl;
        (void)store.put(r);
        line_.push_back({QueryKind::republish_record, r, std::nullopt});
      } else if (!ours) {
        line_.push_back({QueryKind::republish_record, r, std::nullopt});
      }
    }
    replicate_at_ = t + config_.record_replication_interval;
    if (publish) publish_at_ = t + config_.record_publication_interval;
  }
  if (t >= provider_publish_at_) {
    for (auto p : store.provided()) {
      p.expires = t + config_.provider_record_ttl;
      p.addresses = own.advertised();
      (void)store.add_provider(p);
      line_.push_back({QueryKind::republish_provider, {}, p});
    }
    provider_publish_at_ = t + config_.provider_publication_interval;
  }
}

std::optional<BackgroundJob> BackgroundJobs::next(size_t running) {
  if (running >= config_.max_background_queries || line_.empty()) return std::nullopt;
  BackgroundJob job = std::move(line_.front());
  line_.pop_front();
  return job;
}

std::deque<PeerId> bootstrap_targets(const KadKey& local, size_t buckets, size_t attempts) {
  std::deque<PeerId> targets;
  for (size_t i = 0; i < std::min(buckets, kNumBuckets); ++i) {
    // A random id lands in the farthest bucket about one time in 2, in the next one time in 4, and
    // so on, so a nearer bucket may use up its attempts and get no target.
    const size_t b = kNumBuckets - 1 - i;
    for (size_t n = 0; n < attempts; ++n) {
      auto candidate = random_peer_id();
      if (local.distance(KadKey::from_peer(candidate)).bucket_index() == b) {
        targets.push_back(std::move(candidate));
        break;
      }
    }
  }
  return targets;
}

}  // namespace libp2p::kad
