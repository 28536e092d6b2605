#pragma once
// Provider records by key. The keys this node provides itself are bounded by
// max_provided_keys and never give way to anyone else's. The keys held only for other peers'
// announcements form a table of their own, bounded by max_remote_provider_keys: when it is
// full a new key pushes out the one announced longest ago that nobody asked for, and only
// when every key held was asked for the one asked for least recently. A key counts as asked
// only when someone other than its announcers asks for it (GET_PROVIDERS from another peer
// and another address, or this node itself), so that announcers cannot shield their own keys.
// One peer, and one remote address, may be provider of at most their share of keys.
// Within a key the providers seen first stay (until they expire): a full key refuses
// newcomers, whoever is closer to it, except for this node's own record.

#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/store_error.hpp"
#include "libp2p/protocols/kad/store_key.hpp"

namespace libp2p::kad {

// Who a stored record or a request came from: the remote peer and the IP of the connection
// it came over, so that bounds hold per address as well as per identity (identities are free,
// addresses are not).
struct StoreSource {
  PeerId peer;
  std::string ip;  // the address's key (an IPv6 address counts by its /64); empty: none

  // The source of a request that arrived over a connection whose remote address is `remote`.
  // Relayed connections carry no address of their own (theirs is the relay's).
  static StoreSource of(const PeerId& peer, const Multiaddr& remote);
};

// Whether `ip` (a remote_ip_key) is counted under `config`: not empty, and not loopback
// unless the bounds cover loopback.
bool counts_per_ip(const std::string& ip, const RecordStoreConfig& config);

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

  // Keeps at most max_providers_per_key providers per key, the ones seen first; the local
  // peer's own record is kept even on a full key (the newest other provider makes room).
  // `source_ip`: the address (source_ip_key) another peer announced itself from.
  std::expected<void, StoreError> add(ProviderRecord record, std::string_view source_ip = {});
  // The live providers of `key`, first seen first. Asking counts as a use of a key held
  // for others unless `asker` is one of its announcers (by peer or by address); no asker:
  // this node asks.
  std::vector<ProviderRecord> providers(BytesView key, Clock::time_point now,
                                        const std::optional<StoreSource>& asker = std::nullopt);
  void remove(BytesView key, const PeerId& provider);
  // Provider records naming the local peer.
  std::vector<ProviderRecord> provided() const;
  size_t provided_key_count() const noexcept { return provided_count_; }
  size_t remote_key_count() const noexcept { return keys_.size() - provided_count_; }
  // Keys `peer`, or the address `ip`, is provider of here.
  size_t keys_of(const PeerId& peer) const;
  size_t keys_of_ip(const std::string& ip) const;
  void remove_expired(Clock::time_point now);

 private:
  enum class Tier { own, unasked, asked };
  struct Held {
    ProviderRecord record;
    std::string ip;  // where it was announced from
  };
  struct Entry {
    std::vector<Held> providers;  // first seen first
    Tier tier = Tier::unasked;
    std::list<const Bytes*>::iterator place;  // in the list of its tier, unless own
  };
  using Map = std::map<Bytes, Entry, StoreKeyLess>;

  std::list<const Bytes*>& order(Tier t) { return t == Tier::asked ? asked_ : unasked_; }
  void unlink(Entry& e);
  void link(Map::iterator it, Tier t);  // as the newest of tier `t`
  void make_room_for_remote_key();
  // After the entry changed: drops it when empty, and moves it out of our own keys when the
  // local record is gone from it. Returns whether the entry is still there.
  bool settle(Map::iterator it);
  void erase_key(Map::iterator it);
  void count(const Held& h, int delta);
  // Removes the providers `drop` selects, uncounting them.
  template <class Pred>
  void drop_providers(Entry& e, Pred drop);
  std::optional<StoreError> over_bounds(const PeerId& provider, std::string_view ip) const;

  PeerId local_;
  RecordStoreConfig config_;
  Map keys_;
  std::list<const Bytes*> unasked_;  // oldest announcement first
  std::list<const Bytes*> asked_;    // least recently asked first
  std::unordered_map<PeerId, size_t> keys_per_peer_;
  std::unordered_map<std::string, size_t> keys_per_ip_;
  size_t provided_count_ = 0;
};

}  // namespace libp2p::kad
