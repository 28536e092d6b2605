#pragma once
// The in-memory record store: value records and provider records, with the limits that keep
// a node's memory bounded whatever its peers send. Nothing is written to disk.
//
// Records this node put itself (publisher = the local peer) are its own: another peer's
// record for the same key does not replace one. Other peers' records fill at most
// max_remote_records slots, so the rest stays for our own; once the store or that share is
// full a new key is refused ("MaxRecords"), and nothing a peer stores ever pushes out a
// record held for someone else. Within the share one peer, and one remote address, may have
// stored at most their own bounds of keys, so that no one fills the share alone.

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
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

  // Refuses "ValueTooLarge"; "MaxRecords" for a new key when the store, the share of other
  // peers' records, or the sender's own part of it is full; and, for another peer's record
  // whose key holds a different record of ours, "OwnRecord". `from`: who sent another
  // peer's record (a PUT_VALUE); the bounds per sender apply only when it is given.
  std::expected<void, StoreError> put(Record record, const std::optional<StoreSource>& from = std::nullopt);
  // Expired records are treated as absent (and dropped).
  std::optional<Record> get(BytesView key, Clock::time_point now);
  void remove(BytesView key);
  std::vector<Record> records() const;
  size_t record_count() const noexcept { return records_.size(); }
  // Records held for other peers.
  size_t remote_record_count() const noexcept { return remote_count_; }
  // Records held whose value `peer`, or the address `ip`, stored.
  size_t records_of_peer(const PeerId& peer) const;
  size_t records_of_ip(const std::string& ip) const;

  // Provider records: see ProviderTable. They count only against the provider limits.
  std::expected<void, StoreError> add_provider(ProviderRecord record, std::string_view source_ip = {}) {
    return providers_.add(std::move(record), source_ip);
  }
  std::vector<ProviderRecord> providers(BytesView key, Clock::time_point now,
                                        const std::optional<StoreSource>& asker = std::nullopt) {
    return providers_.providers(key, now, asker);
  }
  void remove_provider(BytesView key, const PeerId& provider) { providers_.remove(key, provider); }
  // Provider records naming the local peer: the ones this node republishes.
  std::vector<ProviderRecord> provided() const { return providers_.provided(); }
  size_t provided_key_count() const noexcept { return providers_.provided_key_count(); }
  // Keys held for other peers' announcements alone.
  size_t remote_provider_key_count() const noexcept { return providers_.remote_key_count(); }
  const ProviderTable& provider_table() const noexcept { return providers_; }

  // Drops everything whose expiry has passed.
  void remove_expired(Clock::time_point now);

 private:
  struct Stored {
    Record record;
    bool remote = false;
    std::optional<StoreSource> source;  // who stored the value held, for another peer's record
  };
  using Map = std::map<Bytes, Stored, StoreKeyLess>;

  bool is_own(const Record& r) const { return r.publisher == local_; }
  void erase(Map::iterator it);
  // Counts `s` in or out of the remote share and of its sender's part.
  void count(const Stored& s, int delta);
  bool sender_has_room(const StoreSource& from) const;

  PeerId local_;
  RecordStoreConfig config_;
  Map records_;
  size_t remote_count_ = 0;
  std::unordered_map<PeerId, size_t> per_peer_;
  std::unordered_map<std::string, size_t> per_ip_;
  ProviderTable providers_;
};

}  // namespace libp2p::kad
