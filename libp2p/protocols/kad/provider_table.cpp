#include "libp2p/protocols/kad/provider_table.hpp"

#include <algorithm>

#include "libp2p/protocols/kad/kad_key.hpp"

namespace libp2p::kad {

ProviderTable::ProviderTable(const PeerId& local, const RecordStoreConfig& config) : local_(local), config_(config) {}

size_t ProviderTable::keys_of(const PeerId& peer) const {
  auto it = keys_per_peer_.find(peer);
  return it == keys_per_peer_.end() ? 0 : it->second;
}

void ProviderTable::count(const ProviderRecord& r, int delta) {
  if (r.provider == local_) return;
  if (delta > 0) {
    ++keys_per_peer_[r.provider];
    return;
  }
  auto it = keys_per_peer_.find(r.provider);
  if (it != keys_per_peer_.end() && --it->second == 0) keys_per_peer_.erase(it);
}

void ProviderTable::unlink(Entry& e) {
  if (e.tier != Tier::own) order(e.tier).erase(e.place);
}

void ProviderTable::link(Map::iterator it, Tier t) {
  it->second.tier = t;
  if (t == Tier::own) return;
  auto& l = order(t);
  it->second.place = l.insert(l.end(), &it->first);
}

void ProviderTable::erase_key(Map::iterator it) {
  for (const auto& r : it->second.providers) count(r, -1);
  unlink(it->second);
  if (it->second.tier == Tier::own) --provided_count_;
  keys_.erase(it);
}

void ProviderTable::make_room_for_remote_key() {
  while (remote_key_count() >= config_.max_remote_provider_keys) {
    auto& victims = unasked_.empty() ? asked_ : unasked_;
    if (victims.empty()) return;
    erase_key(keys_.find(*victims.front()));
  }
}

bool ProviderTable::insert_by_distance(Map::iterator it, ProviderRecord record) {
  auto& list = it->second.providers;
  count(record, +1);
  if (list.empty()) {
    list.push_back(std::move(record));
    return true;
  }
  // Keep the providers closest to the key, as every node would pick the same ones.
  const auto target = KadKey::from_bytes(record.key);
  const auto dist = KadKey::from_peer(record.provider).distance(target);
  auto pos = std::find_if(list.begin(), list.end(), [&](const ProviderRecord& p) {
    return dist < KadKey::from_peer(p.provider).distance(target);
  });
  list.insert(pos, std::move(record));
  if (list.size() > config_.max_providers_per_key) {
    // The farthest other peer goes; our own record stays whoever is closer.
    auto drop = std::find_if(list.rbegin(), list.rend(), [&](const ProviderRecord& p) { return p.provider != local_; });
    if (drop != list.rend()) {
      count(*drop, -1);
      list.erase(std::next(drop).base());
    }
  }
  return settle(it);
}

bool ProviderTable::settle(Map::iterator it) {
  Entry& e = it->second;
  if (e.providers.empty()) {
    erase_key(it);
    return false;
  }
  if (e.tier == Tier::own &&
      std::none_of(e.providers.begin(), e.providers.end(), [&](const ProviderRecord& p) { return p.provider == local_; })) {
    // No longer ours: the key joins the others' (the next new one of theirs restores
    // their bound if this one went past it).
    --provided_count_;
    link(it, Tier::unasked);
  }
  return true;
}

std::expected<void, StoreError> ProviderTable::add(ProviderRecord record) {
  if (record.addresses.size() > config_.max_provider_addresses)
    record.addresses.erase(record.addresses.begin(),
                           record.addresses.end() - static_cast<std::ptrdiff_t>(config_.max_provider_addresses));
  const bool local = record.provider == local_;
  auto it = keys_.find(record.key);
  if (it == keys_.end()) {
    if (local) {
      if (provided_count_ >= config_.max_provided_keys) return std::unexpected(StoreError::max_provided_keys);
    } else {
      if (keys_of(record.provider) >= config_.max_provider_keys_per_peer)
        return std::unexpected(StoreError::max_provider_keys_per_peer);
      if (config_.max_remote_provider_keys == 0) return std::unexpected(StoreError::max_remote_provider_keys);
      make_room_for_remote_key();
    }
    it = keys_.emplace(record.key, Entry{}).first;
    link(it, local ? Tier::own : Tier::unasked);
    if (local) ++provided_count_;
    insert_by_distance(it, std::move(record));
    return {};
  }

  Entry& e = it->second;
  auto same = std::find_if(e.providers.begin(), e.providers.end(),
                           [&](const ProviderRecord& p) { return p.provider == record.provider; });
  if (same == e.providers.end()) {
    if (local) {
      if (provided_count_ >= config_.max_provided_keys) return std::unexpected(StoreError::max_provided_keys);
    } else if (keys_of(record.provider) >= config_.max_provider_keys_per_peer) {
      return std::unexpected(StoreError::max_provider_keys_per_peer);
    }
  }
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
    *same = std::move(record);
    return {};
  }
  insert_by_distance(it, std::move(record));
  return {};
}

std::vector<ProviderRecord> ProviderTable::providers(BytesView key, Clock::time_point now) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return {};
  std::erase_if(it->second.providers, [&](const ProviderRecord& p) {
    if (!p.is_expired(now)) return false;
    count(p, -1);
    return true;
  });
  std::vector<ProviderRecord> out = it->second.providers;
  if (settle(it) && it->second.tier != Tier::own) {
    unlink(it->second);
    link(it, Tier::asked);
  }
  return out;
}

void ProviderTable::remove(BytesView key, const PeerId& provider) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  std::erase_if(it->second.providers, [&](const ProviderRecord& p) {
    if (p.provider != provider) return false;
    count(p, -1);
    return true;
  });
  settle(it);
}

std::vector<ProviderRecord> ProviderTable::provided() const {
  std::vector<ProviderRecord> out;
  for (const auto& [key, e] : keys_) {
    if (e.tier != Tier::own) continue;
    for (const auto& p : e.providers)
      if (p.provider == local_) out.push_back(p);
  }
  return out;
}

void ProviderTable::remove_expired(Clock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    const auto next = std::next(it);
    std::erase_if(it->second.providers, [&](const ProviderRecord& p) {
      if (!p.is_expired(now)) return false;
      count(p, -1);
      return true;
    });
    settle(it);  // erases at most this entry
    it = next;
  }
}

}  // namespace libp2p::kad
