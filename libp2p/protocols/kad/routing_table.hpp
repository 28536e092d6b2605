#pragma once
// The Kademlia routing table: 256 k-buckets around the local key. Within a bucket the
// disconnected entries come first, then the connected ones, each part ordered from least to
// most recently seen. A full bucket whose least recently seen entry is disconnected keeps one
// pending entry; when the pending time-out elapses and that entry is still disconnected, the
// pending one takes its place. If the old entry reconnects first, the pending one is dropped.
// An entry that was connected less than `alive_after_disconnect` ago counts as alive without a test:
// a newcomer to a bucket whose least recently seen entry is such a one is turned away, as
// from a bucket of connected entries (a node that closes idle connections itself would
// otherwise dial each peer it let go as soon as a newcomer shows up, only to close it again).
// An entry keeps at most `max_addresses` addresses: a new one pushes out the oldest, and one
// seen again counts as new.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_key.hpp"

namespace libp2p::kad {

enum class EntryStatus { disconnected, connected };

struct RoutingEntry {
  PeerId peer;
  KadKey key;
  std::vector<Multiaddr> addresses;
  EntryStatus status = EntryStatus::disconnected;
  // The last moment the peer was known connected (while connected: its last update).
  std::optional<Clock::time_point> last_connected;
};

struct InsertOutcome {
  enum class Kind {
    inserted,  // a new entry
    updated,   // the peer was there already (or is the pending entry); addresses merged
    pending,   // bucket full: kept as pending entry; `evict_candidate` may make room for it
    full,      // bucket full of connected or recently connected entries, or already holding
               // another pending entry
    local,     // the local peer never enters its own table
  };
  Kind kind;
  std::optional<PeerId> evict_candidate;
};

class RoutingTable {
 public:
  RoutingTable(const PeerId& local, size_t bucket_size, Clock::duration pending_timeout,
               size_t max_addresses = 8, Clock::duration alive_after_disconnect = Clock::duration::zero());

  const KadKey& local_key() const noexcept { return local_key_; }

  // Adds the peer or refreshes it (moves it to the most recently seen end of its part).
  InsertOutcome update(const PeerId& peer, std::span<const Multiaddr> addresses, EntryStatus status,
                       Clock::time_point now);
  // Changes the status of a present entry (or the pending one); nothing if absent.
  void set_status(const PeerId& peer, EntryStatus status, Clock::time_point now);
  bool remove(const PeerId& peer);

  std::optional<RoutingEntry> find(const PeerId& peer) const;
  bool contains(const PeerId& peer) const { return find(peer).has_value(); }

  // Up to `count` entries closest to `target`, nearest first.
  std::vector<RoutingEntry> closest(const KadKey& target, size_t count) const;

  // Moves pending entries whose time-out has elapsed into their buckets; returns the peers
  // that entered the table this way.
  std::vector<PeerId> apply_pending(Clock::time_point now);
  // When the earliest pending entry is due, if any.
  std::optional<Clock::time_point> next_pending_deadline() const;

  size_t size() const noexcept;
  std::vector<size_t> non_empty_buckets() const;
  const std::vector<RoutingEntry>& bucket(size_t index) const { return buckets_.at(index).nodes; }
  std::optional<RoutingEntry> pending(size_t index) const;

 private:
  struct Pending {
    RoutingEntry entry;
    Clock::time_point replace_at;
  };
  struct Bucket {
    std::vector<RoutingEntry> nodes;
    std::optional<Pending> pending;
    size_t first_connected() const;
  };

  std::optional<size_t> bucket_of(const KadKey& key) const;
  static void set_entry_status(RoutingEntry& e, EntryStatus status, Clock::time_point now);
  bool seen_recently(const RoutingEntry& e, Clock::time_point now) const;
  void place(Bucket& b, RoutingEntry entry);
  void merge_addresses(std::vector<Multiaddr>& into, std::span<const Multiaddr> more) const;

  KadKey local_key_;
  size_t bucket_size_;
  Clock::duration pending_timeout_;
  size_t max_addresses_;
  Clock::duration alive_after_disconnect_;
  std::array<Bucket, kNumBuckets> buckets_;
};

}  // namespace libp2p::kad
