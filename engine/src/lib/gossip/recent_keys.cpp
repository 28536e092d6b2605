#include "engine/src/lib/gossip/recent_keys.hpp"

namespace vorsel {

void RecentKeys::expire(Clock::time_point now) {
  while (!order_.empty() && (order_.front().first <= now || order_.size() > capacity_)) {
    auto it = expiry_.find(order_.front().second);
    // Only the entry that this insertion made; a key erased and inserted again has a later one.
    if (it != expiry_.end() && it->second == order_.front().first) expiry_.erase(it);
    order_.pop_front();
  }
}

bool RecentKeys::contains(const std::string& key, Clock::time_point now) {
  expire(now);
  return expiry_.contains(key);
}

bool RecentKeys::insert(const std::string& key, Clock::time_point now) {
  if (contains(key, now)) return false;
  if (capacity_ == 0) return true;
  const auto until = now + ttl_;
  expiry_[key] = until;
  order_.emplace_back(until, key);
  expire(now);
  return true;
}

}  // namespace vorsel
