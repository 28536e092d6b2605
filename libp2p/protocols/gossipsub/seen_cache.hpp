#pragma once
// Ids of messages already handled, remembered for a fixed time so duplicates are dropped
// without being validated or forwarded again.

#include <chrono>
#include <deque>
#include <unordered_map>

#include "libp2p/protocols/gossipsub/message.hpp"

namespace libp2p::gossipsub {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class SeenCache {
 public:
  explicit SeenCache(std::chrono::milliseconds ttl) : ttl_(ttl) {}

  // True when the id was not seen before (it is remembered from now on).
  bool insert(const MessageId& id, TimePoint now);
  bool contains(const MessageId& id, TimePoint now);
  size_t size() const noexcept { return expiry_.size(); }

 private:
  void expire(TimePoint now);

  std::chrono::milliseconds ttl_;
  std::unordered_map<MessageId, TimePoint> expiry_;
  std::deque<std::pair<TimePoint, MessageId>> order_;  // insertion order = expiry order
};

}  // namespace libp2p::gossipsub
