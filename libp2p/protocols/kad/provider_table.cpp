/*
 * Files provider records in an ordered map and threads each key not our own onto one of two age
 * lists that point back at the map's keys. An announcement passes the bounds, may evict from the
 * front of a list, then joins the back of one. Reads also change state: they drop expired records
 * and can move a key between lists. The per-peer and per-address tallies must mirror the stored
 * records, so a record is counted as it enters and uncounted as it leaves. Code that drops
 * providers from an entry calls settle next, which erases or refiles the key.
 */
#include "libp2p/protocols/kad/provider_table.hpp"

#include <algorithm>

#include "libp2p/core/ip_budgets.hpp"
#include "libp2p/protocols/kad/source_counts.hpp"

namespace libp2p::kad {

bool counts_per_ip(const std::string& ip, const RecordStoreConfig& config) {
  if (ip.empty()) return false;
  return config.per_ip_bounds_cover_loopback || !is_loopback_ip_key(ip);
}

StoreSource StoreSource::of(const PeerId& peer, const Multiaddr& remote) { return {peer, remote_ip_key(remote)}; }

ProviderTable::ProviderTable(const PeerId& local, const RecordStoreConfig& config) : local_(local), config_(config) {}

size_t ProviderTable::keys_of(const PeerId& peer) const { return count_of(keys_per_peer_, peer); }

size_t ProviderTable::keys_of_ip(const std::string& ip) const { return count_of(keys_per_ip_, ip); }

// Our own records stay out of both tallies, so the shares meant for other peers never limit this
// node. A record with an empty ip counts against its peer alone.
void ProviderTable::count(const Held& h, int delta) {
  if (h.record.provider == local_) return;
  add_count(keys_per_peer_, h.record.provider, delta);
  if (!h.ip.empty()) add_count(keys_per_ip_, h.ip, delta);
}

template <class Pred>
void ProviderTable::drop_providers(Entry& e, Pred drop) {
  // The predicate has a side effect, which works because erase_if tests every element exactly
  // once. The entry may end up empty, which settle must then clear up.
  std::erase_if(e.providers, [&](const Held& h) {
    if (!drop(h)) return false;
    count(h, -1);
    return true;
  });
}

// Asked only before a provider joins a key it is not yet on, hence >=: with a bound of 3 and 3
// keys held, the fourth is refused.
std::optional<StoreError> ProviderTable::over_bounds(const PeerId& provider, std::string_view ip) const {
  if (keys_of(provider) >= config_.max_provider_keys_per_peer) return StoreError::max_provider_keys_per_peer;
  if (!ip.empty() && keys_of_ip(std::string(ip)) >= config_.max_provider_keys_per_ip)
    return StoreError::max_provider_keys_per_ip;
  return std::nullopt;
}

void ProviderTable::unlink(Entry& e) {
  // The stored tier selects the list that place belongs to, so this must run before link changes
  // the tier; erasing through the wrong list is undefined behaviour.
  if (e.tier != Tier::own) order(e.tier).erase(e.place);
}

void ProviderTable::link(Map::iterator it, Tier t) {
  it->second.tier = t;
  if (t == Tier::own) return;
  auto& l = order(t);
  // The list holds the address of the map's own key. Map nodes do not move, so it stays valid
  // until the entry is erased.
  it->second.place = l.insert(l.end(), &it->first);
}

void ProviderTable::erase_key(Map::iterator it) {
  // Tallies and list place go first, because both are reached through the entry that the last line
  // destroys.
  for (const auto& h : it->second.providers) count(h, -1);
  unlink(it->second);
  if (it->second.tier == Tier::own) --provided_count_;
  keys_.erase(it);
}

void ProviderTable::make_room_for_remote_key() {
  // A loop, since settle can push the count past the bound when one of our keys becomes a remote
  // one. With a bound of 100 and 101 held, two keys go, leaving 99 and room for the newcomer.
  while (remote_key_count() >= config_.max_remote_provider_keys) {
    auto& victims = unasked_.empty() ? asked_ : unasked_;
    if (victims.empty()) return;
    erase_key(keys_.find(*victims.front()));
  }
}

bool ProviderTable::settle(Map::iterator it) {
  Entry& e = it->second;
  if (e.providers.empty()) {
    erase_key(it);
    return false;
  }
  if (e.tier == Tier::own &&
      std::none_of(e.providers.begin(), e.providers.end(), [&](const Held& h) { return h.record.provider == local_; })) {
    // No longer ours: the key joins the others' (the next new one of theirs restores
    // their bound if this one went past it).
    --provided_count_;
    // No unlink is needed first: own keys sit in neither list.
    link(it, Tier::unasked);
  }
  return true;
}

std::expected<void, StoreError> ProviderTable::add(ProviderRecord record, std::string_view source_ip) {
  if (record.addresses.size() > config_.max_provider_addresses)
    record.addresses.erase(record.addresses.begin(),
                           record.addresses.end() - static_cast<std::ptrdiff_t>(config_.max_provider_addresses));
  const bool local = record.provider == local_;
  // An address that is not counted is stored as empty, so count and over_bounds skip it later
  // without consulting the config again. The record is moved from here on; read it through held.
  Held held{std::move(record), local || !counts_per_ip(std::string(source_ip), config_) ? std::string()
                                                                                         : std::string(source_ip)};
  auto it = keys_.find(held.record.key);
  if (it == keys_.end()) {
    if (local) {
      if (provided_count_ >= config_.max_provided_keys) return std::unexpected(StoreError::max_provided_keys);
    } else {
      // Refusals come before make_room_for_remote_key, so a rejected announcement evicts nobody.
      if (auto refused = over_bounds(held.record.provider, held.ip)) return std::unexpected(*refused);
      if (config_.max_remote_provider_keys == 0) return std::unexpected(StoreError::max_remote_provider_keys);
      make_room_for_remote_key();
    }
    it = keys_.emplace(held.record.key, Entry{}).first;
    link(it, local ? Tier::own : Tier::unasked);
    if (local) ++provided_count_;
    // Counted before the move below, which would leave held without its provider and address.
    count(held, +1);
    it->second.providers.push_back(std::move(held));
    return {};
  }

  Entry& e = it->second;
  auto same = std::find_if(e.providers.begin(), e.providers.end(),
                           [&](const Held& h) { return h.record.provider == held.record.provider; });
  if (same == e.providers.end()) {
    if (local) {
      if (e.tier != Tier::own && provided_count_ >= config_.max_provided_keys)
        return std::unexpected(StoreError::max_provided_keys);
    } else {
      if (auto refused = over_bounds(held.record.provider, held.ip)) return std::unexpected(*refused);
      // First seen wins: whoever comes later, closer to the key or not, waits for a slot.
      if (e.providers.size() >= config_.max_providers_per_key) return std::unexpected(StoreError::max_providers_per_key);
    }
  }
  // A key held for others becomes ours: it leaves its age list and stops counting as remote.
  // Another peer's announcement on an asked key changes no place, as that list is ordered by
  // requests.
  if (local && e.tier != Tier::own) {
    unlink(e);
    link(it, Tier::own);
    ++provided_count_;
  } else if (!local && e.tier == Tier::unasked) {
    // A fresh announcement: the last of the unasked keys to go.
    unlink(e);
    link(it, Tier::unasked);
  }
  if (same != e.providers.end()) {
    // Announced again: the provider keeps its place, with what it announced now.
    count(*same, -1);
    *same = std::move(held);
    // Old and new are counted separately because the provider may now announce from a different
    // address.
    count(*same, +1);
    return {};
  }
  // The floor of 1 keeps a configured bound of 0 from meaning pop_back on an empty list.
  if (local && e.providers.size() >= std::max<size_t>(1, config_.max_providers_per_key)) {
    // Our own record always finds room: the other provider seen last gives way.
    count(e.providers.back(), -1);
    e.providers.pop_back();
  }
  count(held, +1);
  e.providers.push_back(std::move(held));
  return {};
}

std::vector<ProviderRecord> ProviderTable::providers(BytesView key, Clock::time_point now,
                                                     const std::optional<StoreSource>& asker) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return {};
  drop_providers(it->second, [&](const Held& h) { return h.record.is_expired(now); });
  if (!settle(it)) return {};
  Entry& e = it->second;
  std::vector<ProviderRecord> out;
  out.reserve(e.providers.size());
  const bool by_address = asker && counts_per_ip(asker->ip, config_);
  bool announcer = false;
  for (const auto& h : e.providers) {
    out.push_back(h.record);
    if (asker && (h.record.provider == asker->peer || (by_address && h.ip == asker->ip))) announcer = true;
  }
  // Relinking also moves a key that was already asked for to the back, which keeps the list in
  // least recently asked order. An announcer's own request leaves the place as it was.
  if (e.tier != Tier::own && !announcer) {
    unlink(e);
    link(it, Tier::asked);
  }
  return out;
}

void ProviderTable::remove(BytesView key, const PeerId& provider) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  drop_providers(it->second, [&](const Held& h) { return h.record.provider == provider; });
  settle(it);
}

std::vector<ProviderRecord> ProviderTable::provided() const {
  std::vector<ProviderRecord> out;
  for (const auto& [key, e] : keys_) {
    if (e.tier != Tier::own) continue;
    for (const auto& h : e.providers)
      if (h.record.provider == local_) out.push_back(h.record);
  }
  return out;
}

void ProviderTable::remove_expired(Clock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    // Taken before settle, which may erase the current node; erasing from a map leaves other
    // iterators valid.
    const auto next = std::next(it);
    drop_providers(it->second, [&](const Held& h) { return h.record.is_expired(now); });
    settle(it);  // erases at most this entry
    it = next;
  }
}

}  // namespace libp2p::kad
