#include "libp2p/protocols/kad/record_store.hpp"

#include <algorithm>

#include "libp2p/protocols/kad/kad_key.hpp"

namespace libp2p::kad {

namespace {

// std::map with std::less<> compares Bytes with a span through this view.
struct KeyView {
  BytesView v;
};
bool operator<(const Bytes& a, const KeyView& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.v.begin(), b.v.end());
}
bool operator<(const KeyView& a, const Bytes& b) {
  return std::lexicographical_compare(a.v.begin(), a.v.end(), b.begin(), b.end());
}

}  // namespace

std::string_view store_error_name(StoreError e) noexcept {
  switch (e) {
    case StoreError::value_too_large: return "ValueTooLarge";
    case StoreError::max_records: return "MaxRecords";
    case StoreError::max_provided_keys: return "MaxProvidedKeys";
    case StoreError::max_remote_provider_keys: return "MaxRemoteProviderKeys";
  }
  return "StoreError";
}

Error to_error(StoreError e) { return Error(Errc::limit_reached, std::string(store_error_name(e))); }

MemoryStore::MemoryStore(const PeerId& local, RecordStoreConfig config) : local_(local), config_(config) {}

std::expected<void, StoreError> MemoryStore::put(Record record) {
  if (record.value.size() > config_.max_value_bytes) return std::unexpected(StoreError::value_too_large);
  auto it = records_.find(record.key);
  if (it != records_.end()) {
    it->second = std::move(record);
    return {};
  }
  if (records_.size() >= config_.max_records) return std::unexpected(StoreError::max_records);
  Bytes key = record.key;
  records_.emplace(std::move(key), std::move(record));
  return {};
}

std::optional<Record> MemoryStore::get(BytesView key, Clock::time_point now) {
  auto it = records_.find(KeyView{key});
  if (it == records_.end()) return std::nullopt;
  if (it->second.is_expired(now)) {
    records_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void MemoryStore::remove(BytesView key) {
  auto it = records_.find(KeyView{key});
  if (it != records_.end()) records_.erase(it);
}

std::vector<Record> MemoryStore::records() const {
  std::vector<Record> out;
  out.reserve(records_.size());
  for (const auto& [k, r] : records_) out.push_back(r);
  return out;
}

std::expected<void, StoreError> MemoryStore::add_provider(ProviderRecord record) {
  const bool local = record.provider == local_;
  auto it = providers_.find(record.key);
  if (it == providers_.end()) {
    if (local && provided_keys_.size() >= config_.max_provided_keys)
      return std::unexpected(StoreError::max_provided_keys);
    // Other peers' keys have a bound of their own: neither our own keys nor the value
    // records can crowd them out, and a flood of announcements cannot grow the table forever.
    if (!local && remote_provider_key_count() >= config_.max_remote_provider_keys)
      return std::unexpected(StoreError::max_remote_provider_keys);
    it = providers_.emplace(record.key, std::vector<ProviderRecord>{}).first;
  } else if (local && !provided_keys_.contains(record.key) &&
             provided_keys_.size() >= config_.max_provided_keys) {
    return std::unexpected(StoreError::max_provided_keys);
  }
  auto& list = it->second;
  auto same = std::find_if(list.begin(), list.end(), [&](const ProviderRecord& p) { return p.provider == record.provider; });
  if (same != list.end()) {
    *same = std::move(record);
    if (local) provided_keys_.insert(it->first);
    return {};
  }
  // Keep the providers closest to the key, as every node would pick the same ones.
  const auto target = KadKey::from_bytes(record.key);
  const auto dist = KadKey::from_peer(record.provider).distance(target);
  auto pos = std::find_if(list.begin(), list.end(), [&](const ProviderRecord& p) {
    return dist < KadKey::from_peer(p.provider).distance(target);
  });
  if (pos == list.end() && list.size() >= config_.max_providers_per_key) return {};  // farther than all kept
  list.insert(pos, std::move(record));
  if (local) provided_keys_.insert(it->first);
  if (list.size() > config_.max_providers_per_key) {
    if (list.back().provider == local_) provided_keys_.erase(it->first);
    list.pop_back();
  }
  return {};
}

std::vector<ProviderRecord> MemoryStore::providers(BytesView key, Clock::time_point now) {
  auto it = providers_.find(KeyView{key});
  if (it == providers_.end()) return {};
  auto& list = it->second;
  for (auto p = list.begin(); p != list.end();) {
    if (p->is_expired(now)) {
      if (p->provider == local_) provided_keys_.erase(it->first);
      p = list.erase(p);
    } else {
      ++p;
    }
  }
  std::vector<ProviderRecord> out = list;
  if (list.empty()) providers_.erase(it);
  return out;
}

void MemoryStore::remove_provider(BytesView key, const PeerId& provider) {
  auto it = providers_.find(KeyView{key});
  if (it == providers_.end()) return;
  std::erase_if(it->second, [&](const ProviderRecord& p) { return p.provider == provider; });
  if (provider == local_) provided_keys_.erase(it->first);
  if (it->second.empty()) providers_.erase(it);
}

std::vector<ProviderRecord> MemoryStore::provided() const {
  std::vector<ProviderRecord> out;
  for (const auto& key : provided_keys_) {
    auto it = providers_.find(key);
    if (it == providers_.end()) continue;
    for (const auto& p : it->second)
      if (p.provider == local_) out.push_back(p);
  }
  return out;
}

void MemoryStore::remove_expired(Clock::time_point now) {
  std::erase_if(records_, [&](const auto& kv) { return kv.second.is_expired(now); });
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const ProviderRecord& p) {
      if (p.is_expired(now) && p.provider == local_) {
        provided_keys_.erase(it->first);
        return true;
      }
      return p.is_expired(now);
    });
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace libp2p::kad
