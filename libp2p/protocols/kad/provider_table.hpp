#pragma once
// Provider records by key. The keys this node provides itself are bounded by
// max_provided_keys and never give way to anyone else's. The keys held only for other peers'
// announcements form a table of their own, bounded by max_remote_provider_keys: when it is
// full a new key pushes out the one announced longest ago that nobody asked for, and only
// when every key held was asked for (GET_PROVIDERS) the one asked for least recently. One
// peer may be provider of at most max_provider_keys_per_peer keys.

#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/store_error.hpp"
#include "libp2p/protocols/kad/store_key.hpp"

namespace libp2p::kad {

struct ProviderRecord {
  Bytes key;
  PeerId provider;
  std::vector<Multiaddr> addresses;
  std::optional<Clock::time_point> expires;

  bool is_expired(Clock::time_point now) const { return expires && now >= *expires; }
};

class ProviderTable {
 public:
  ProviderTable(const PeerId& local, const RecordStoreConfig& config);

  // Keeps at most max_providers_per_key providers per key, the ones closest to the key;
  // the local peer's own record is kept whatever others are closer.
  std::expected<void, StoreError> add(ProviderRecord record);
  // The live providers of `key`; asking counts as a use of a key held for others.
  std::vector<ProviderRecord> providers(BytesView key, Clock::time_point now);
  void remove(BytesView key, const PeerId& provider);
  // Provider records naming the local peer.
  std::vector<ProviderRecord> provided() const;
  size_t provided_key_count() const noexcept { return provided_count_; }
  size_t remote_key_count() const noexcept { return keys_.size() - provided_count_; }
  // Keys `peer` is provider of here.
  size_t keys_of(const PeerId& peer) const;
  void remove_expired(Clock::time_point now);

 private:
  enum class Tier { own, unasked, asked };
  struct Entry {
    std::vector<ProviderRecord> providers;  // closest to the key first
    Tier tier = Tier::unasked;
    std::list<const Bytes*>::iterator place;  // in the list of its tier, unless own
  };
  using Map = std::map<Bytes, Entry, StoreKeyLess>;

  std::list<const Bytes*>& order(Tier t) { return t == Tier::asked ? asked_ : unasked_; }
  void unlink(Entry& e);
  void link(Map::iterator it, Tier t);  // as the newest of tier `t`
  void make_room_for_remote_key();
  // Both return whether the entry is still there.
  bool insert_by_distance(Map::iterator it, ProviderRecord record);
  // After the entry changed: drops it when empty, and moves it out of our own keys when the
  // local record is gone from it.
  bool settle(Map::iterator it);
  void erase_key(Map::iterator it);
  void count(const ProviderRecord& r, int delta);

  PeerId local_;
  RecordStoreConfig config_;
  Map keys_;
  std::list<const Bytes*> unasked_;  // oldest announcement first
  std::list<const Bytes*> asked_;    // least recently asked first
  std::unordered_map<PeerId, size_t> keys_per_peer_;
  size_t provided_count_ = 0;
};

}  // namespace libp2p::kad
