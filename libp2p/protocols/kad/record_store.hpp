#pragma once
// The in-memory record store: value records and provider records, with the limits that keep
// a node's memory bounded whatever its peers send. Nothing is written to disk.
//
// Records this node put itself (publisher = the local peer) are its own: another peer's
// record for the same key does not replace one, and records held for other peers give way
// to them. Those others' records fill at most max_remote_records slots, the one stored
// longest ago making room for a newer one.

#include <list>
#include <map>
#include <optional>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/provider_table.hpp"
#include "libp2p/protocols/kad/store_error.hpp"
#include "libp2p/protocols/kad/store_key.hpp"

namespace libp2p::kad {

struct Record {
  Bytes key;
  Bytes value;
  std::optional<PeerId> publisher;        // set for records this node put itself
  std::optional<Clock::time_point> expires;

  bool is_expired(Clock::time_point now) const { return expires && now >= *expires; }
};

class MemoryStore {
 public:
  MemoryStore(const PeerId& local, RecordStoreConfig config = {});

  const RecordStoreConfig& config() const noexcept { return config_; }

  // Refuses "ValueTooLarge", "MaxRecords" (our own records fill the store) and, for another
  // peer's record whose key holds a different record of ours, "OwnRecord".
  std::expected<void, StoreError> put(Record record);
  // Expired records are treated as absent (and dropped).
  std::optional<Record> get(BytesView key, Clock::time_point now);
  void remove(BytesView key);
  std::vector<Record> records() const;
  size_t record_count() const noexcept { return records_.size(); }
  // Records held for other peers.
  size_t remote_record_count() const noexcept { return remote_order_.size(); }

  // Provider records: see ProviderTable. They count only against the provider limits.
  std::expected<void, StoreError> add_provider(ProviderRecord record) { return providers_.add(std::move(record)); }
  std::vector<ProviderRecord> providers(BytesView key, Clock::time_point now) { return providers_.providers(key, now); }
  void remove_provider(BytesView key, const PeerId& provider) { providers_.remove(key, provider); }
  // Provider records naming the local peer: the ones this node republishes.
  std::vector<ProviderRecord> provided() const { return providers_.provided(); }
  size_t provided_key_count() const noexcept { return providers_.provided_key_count(); }
  // Keys held for other peers' announcements alone.
  size_t remote_provider_key_count() const noexcept { return providers_.remote_key_count(); }

  // Drops everything whose expiry has passed.
  void remove_expired(Clock::time_point now);

 private:
  struct Stored {
    Record record;
    std::optional<std::list<const Bytes*>::iterator> remote_place;  // in remote_order_
  };
  using Map = std::map<Bytes, Stored, StoreKeyLess>;

  bool is_own(const Record& r) const { return r.publisher == local_; }
  void erase(Map::iterator it);
  bool evict_oldest_remote();

  PeerId local_;
  RecordStoreConfig config_;
  Map records_;
  std::list<const Bytes*> remote_order_;  // other peers' records, stored longest ago first
  ProviderTable providers_;
};

}  // namespace libp2p::kad
