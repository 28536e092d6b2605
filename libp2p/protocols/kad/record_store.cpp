/*
 * Holds value records in an ordered map and keeps three tallies beside it: the remote total, keys
 * per sending peer and keys per sending address. put() checks the limits against these tallies,
 * and each change to the map is paired with a call of count(), so removals go through erase()
 * rather than to the map directly. Provider records live in a separate table that shares only the
 * configuration and the expiry sweep.
 */
#include "libp2p/protocols/kad/record_store.hpp"

#include "libp2p/protocols/kad/source_counts.hpp"

namespace libp2p::kad {

// config_ is declared before providers_ and so is already initialised when it is passed on here;
// the order of the members matters.
MemoryStore::MemoryStore(const PeerId& local, RecordStoreConfig config)
    : local_(local), config_(config), providers_(local, config_) {}

size_t MemoryStore::records_of_peer(const PeerId& peer) const { return count_of(per_peer_, peer); }
size_t MemoryStore::records_of_ip(const std::string& ip) const { return count_of(per_ip_, ip); }

void MemoryStore::count(const Stored& s, int delta) {
  // Our own records touch no tally. A remote record without a source counts in the total alone,
  // and one with an empty ip is not counted by address.
  if (!s.remote) return;
  remote_count_ = delta > 0 ? remote_count_ + 1 : remote_count_ - 1;
  if (!s.source) return;
  add_count(per_peer_, s.source->peer, delta);
  if (!s.source->ip.empty()) add_count(per_ip_, s.source->ip, delta);
}

bool MemoryStore::sender_has_room(const StoreSource& from) const {
  if (records_of_peer(from.peer) >= config_.max_remote_records_per_peer) return false;
  return from.ip.empty() || records_of_ip(from.ip) < config_.max_remote_records_per_ip;
}

void MemoryStore::erase(Map::iterator it) {
  // Counted out first, because count() reads the sender from the entry that the next line
  // destroys.
  count(it->second, -1);
  records_.erase(it);
}

std::expected<void, StoreError> MemoryStore::put(Record record, const std::optional<StoreSource>& from) {
  if (record.value.size() > config_.max_value_bytes) return std::unexpected(StoreError::value_too_large);
  // Decided before the record is moved from in the next statement.
  const bool own = is_own(record);
  Stored fresh{std::move(record), !own, own ? std::nullopt : from};
  // Clearing the ip before the entry is stored keeps the tallies balanced: count() then skips
  // per_ip_ both when the record enters and when it leaves.
  if (fresh.source && !counts_per_ip(fresh.source->ip, config_)) fresh.source->ip.clear();
  auto it = records_.find(fresh.record.key);
  if (it != records_.end()) {
    Stored& held = it->second;
    if (!held.remote && !own) {
      // Ours stays; the same value from someone else is simply held already.
      if (held.record.value == fresh.record.value) return {};
      return std::unexpected(StoreError::own_record);
    }
    // A held key takes the newer value (records are replaced, as everywhere in Kademlia);
    // the sender of the value held is the one it counts for.
    count(held, -1);
    // The old value had to be counted out while held still named its sender. A remote value
    // replacing a remote one leaves the total as it was; our own replacing a remote one frees a
    // slot of the share.
    held = std::move(fresh);
    count(held, +1);
    return {};
  }
  if (records_.size() >= config_.max_records) return std::unexpected(StoreError::max_records);
  if (!own) {
    if (remote_count_ >= config_.max_remote_records) return std::unexpected(StoreError::max_records);
    if (fresh.source && !sender_has_room(*fresh.source)) return std::unexpected(StoreError::max_records);
  }
  Bytes key = fresh.record.key;
  it = records_.emplace(std::move(key), std::move(fresh)).first;
  count(it->second, +1);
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
    // Erasing invalidates only the erased map iterator, so the next one is taken beforehand.
    const auto next = std::next(it);
    if (it->second.record.is_expired(now)) erase(it);
    it = next;
  }
  providers_.remove_expired(now);
}

}  // namespace libp2p::kad
