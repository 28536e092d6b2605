#include "libp2p/protocols/kad/record_store.hpp"

namespace libp2p::kad {

MemoryStore::MemoryStore(const PeerId& local, RecordStoreConfig config)
    : local_(local), config_(config), providers_(local, config_) {}

void MemoryStore::erase(Map::iterator it) {
  if (it->second.remote_place) remote_order_.erase(*it->second.remote_place);
  records_.erase(it);
}

bool MemoryStore::evict_oldest_remote() {
  if (remote_order_.empty()) return false;
  erase(records_.find(*remote_order_.front()));
  return true;
}

std::expected<void, StoreError> MemoryStore::put(Record record) {
  if (record.value.size() > config_.max_value_bytes) return std::unexpected(StoreError::value_too_large);
  const bool own = is_own(record);
  auto it = records_.find(record.key);
  if (it != records_.end()) {
    Stored& held = it->second;
    if (is_own(held.record) && !own) {
      // Ours stays; the same value from someone else is simply held already.
      if (held.record.value == record.value) return {};
      return std::unexpected(StoreError::own_record);
    }
    if (held.remote_place) remote_order_.erase(*held.remote_place);
    held.remote_place.reset();
    held.record = std::move(record);
    if (!own) held.remote_place = remote_order_.insert(remote_order_.end(), &it->first);
    return {};
  }
  if (records_.size() >= config_.max_records || (!own && remote_order_.size() >= config_.max_remote_records)) {
    if (!evict_oldest_remote()) return std::unexpected(StoreError::max_records);
  }
  Bytes key = record.key;
  it = records_.emplace(std::move(key), Stored{std::move(record), std::nullopt}).first;
  if (!own) it->second.remote_place = remote_order_.insert(remote_order_.end(), &it->first);
  return {};
}

std::optional<Record> MemoryStore::get(BytesView key, Clock::time_point now) {
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  if (it->second.record.is_expired(now)) {
    erase(it);
    return std::nullopt;
  }
  return it->second.record;
}

void MemoryStore::remove(BytesView key) {
  auto it = records_.find(key);
  if (it != records_.end()) erase(it);
}

std::vector<Record> MemoryStore::records() const {
  std::vector<Record> out;
  out.reserve(records_.size());
  for (const auto& [k, r] : records_) out.push_back(r.record);
  return out;
}

void MemoryStore::remove_expired(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    const auto next = std::next(it);
    if (it->second.record.is_expired(now)) erase(it);
    it = next;
  }
  providers_.remove_expired(now);
}

}  // namespace libp2p::kad
