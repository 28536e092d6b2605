/*
 * Purges expired ids before each insert or lookup, so an id counts as seen only while now is
 * earlier than its first insertion plus the ttl.
 */
#include "libp2p/protocols/gossipsub/seen_cache.hpp"

namespace libp2p::gossipsub {

void SeenCache::expire(TimePoint now) {
  while (!order_.empty() && order_.front().first <= now) {
    auto it = expiry_.find(order_.front().second);
    if (it != expiry_.end() && it->second <= now) expiry_.erase(it);
    order_.pop_front();
  }
}

bool SeenCache::insert(const MessageId& id, TimePoint now) {
  expire(now);
  auto [it, fresh] = expiry_.try_emplace(id, now + ttl_);
  // A duplicate keeps the first deadline, so repeats cannot prolong an entry.
  if (!fresh) return false;
  order_.emplace_back(it->second, id);
  return true;
}

bool SeenCache::contains(const MessageId& id, TimePoint now) {
  expire(now);
  return expiry_.contains(id);
}

}  // namespace libp2p::gossipsub
