#pragma once
// The in-memory record store: value records and provider records, with the limits that keep
// a node's memory bounded whatever its peers send. Nothing is written to disk.

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"

namespace libp2p::kad {

struct Record {
  Bytes key;
  Bytes value;
  std::optional<PeerId> publisher;        // set for records this node put itself
  std::optional<Clock::time_point> expires;

  bool is_expired(Clock::time_point now) const { return expires && now >= *expires; }
};

struct ProviderRecord {
  Bytes key;
  PeerId provider;
  std::vector<Multiaddr> addresses;
  std::optional<Clock::time_point> expires;

  bool is_expired(Clock::time_point now) const { return expires && now >= *expires; }
};

// Refusals; their names are what callers show and search for.
enum class StoreError { value_too_large, max_records, max_provided_keys, max_remote_provider_keys };
std::string_view store_error_name(StoreError e) noexcept;
// The refusal as an error value whose message is the name alone.
Error to_error(StoreError e);

class MemoryStore {
 public:
  MemoryStore(const PeerId& local, RecordStoreConfig config = {});

  const RecordStoreConfig& config() const noexcept { return config_; }

  std::expected<void, StoreError> put(Record record);
  // Expired records are treated as absent (and dropped).
  std::optional<Record> get(BytesView key, Clock::time_point now);
  void remove(BytesView key);
  std::vector<Record> records() const;
  size_t record_count() const noexcept { return records_.size(); }

  // Keeps at most max_providers_per_key providers per key, the ones closest to the key.
  // A new key counts against max_provided_keys when the local peer provides it, and
  // against max_remote_provider_keys otherwise; records count only against max_records.
  std::expected<void, StoreError> add_provider(ProviderRecord record);
  std::vector<ProviderRecord> providers(BytesView key, Clock::time_point now);
  void remove_provider(BytesView key, const PeerId& provider);
  // Provider records naming the local peer: the ones this node republishes.
  std::vector<ProviderRecord> provided() const;
  size_t provided_key_count() const noexcept { return provided_keys_.size(); }
  // Keys held for other peers' announcements alone.
  size_t remote_provider_key_count() const noexcept { return providers_.size() - provided_keys_.size(); }

  // Drops everything whose expiry has passed.
  void remove_expired(Clock::time_point now);

 private:
  PeerId local_;
  RecordStoreConfig config_;
  std::map<Bytes, Record, std::less<>> records_;
  std::map<Bytes, std::vector<ProviderRecord>, std::less<>> providers_;
  std::set<Bytes, std::less<>> provided_keys_;
};

}  // namespace libp2p::kad
