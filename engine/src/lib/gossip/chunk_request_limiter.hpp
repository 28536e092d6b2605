#pragma once
// Which gossip chunk requests this node answers. Every answer may carry a whole chunk to
// every peer of the topic, so a request costs the asker almost nothing and the network a
// great deal: a requester gets at most one answer per chunk within `repeat_window`, and
// its answers are limited to a rate (a bucket of `burst` refilled at `answers_per_second`).
// Requesters and requests remembered are bounded; the oldest are forgotten first.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/src/lib/gossip/recent_keys.hpp"
#include "libp2p/core/token_bucket.hpp"

namespace vorsel {

struct ChunkRequestLimits {
  std::chrono::milliseconds repeat_window{10'000};
  double answers_per_second = 8;
  double burst = 32;
  std::size_t max_tracked = 4096;  // requests, and requesters, remembered
};

class ChunkRequestLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChunkRequestLimiter(ChunkRequestLimits limits = {});

  // True when this request is to be answered now (it then counts against the requester).
  bool admit(std::string_view requester, std::string_view chunk, Clock::time_point now);

 private:
  struct Bucket {
    libp2p::TokenBucket tokens;
    Clock::time_point updated;
  };
  void forget_idle(Clock::time_point now);

  ChunkRequestLimits limits_;
  RecentKeys answered_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::deque<std::pair<Clock::time_point, std::string>> touched_;  // oldest first
};

}  // namespace vorsel
