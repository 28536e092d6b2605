/*
 * Admits a request only if its requester and chunk have no remembered answer and the requester's
 * bucket yields a token; touched_ logs bucket uses in order, so stale buckets are dropped from its
 * front.
 */
#include "engine/src/lib/gossip/chunk_request_limiter.hpp"

namespace vorsel {

ChunkRequestLimiter::ChunkRequestLimiter(ChunkRequestLimits limits)
    : limits_(limits), answered_(limits.repeat_window, limits.max_tracked) {}

void ChunkRequestLimiter::forget_idle(Clock::time_point now) {
  // A bucket untouched long enough to be full again is the same as none.
  const auto refill = std::chrono::duration<double>(limits_.burst / limits_.answers_per_second);
  // With the default limits a bucket counts as full after 32 / 8 = 4 seconds.
  while (!touched_.empty() && (now - touched_.front().first >= refill || buckets_.size() > limits_.max_tracked ||
                               touched_.size() > 2 * limits_.max_tracked)) {
    auto it = buckets_.find(touched_.front().second);
    // A requester seen again has a later entry, so an older one must not erase its bucket.
    if (it != buckets_.end() && it->second.updated == touched_.front().first) buckets_.erase(it);
    touched_.pop_front();
  }
}

bool ChunkRequestLimiter::admit(std::string_view requester, std::string_view chunk, Clock::time_point now) {
  forget_idle(now);
  std::string who(requester);
  std::string key = who;
  key += '\n';
  key += chunk;
  if (answered_.contains(key, now)) return false;

  auto [it, fresh] = buckets_.try_emplace(who, Bucket{{limits_.answers_per_second, limits_.burst, now}, now});
  Bucket& b = it->second;
  b.updated = now;
  touched_.emplace_back(now, who);
  // A refusal here is not entered in answered_, so the same chunk can be asked for again once
  // tokens return.
  if (!b.tokens.try_take(1, now)) return false;
  answered_.insert(key, now);
  return true;
}

}  // namespace vorsel
