#pragma once
// The bytes the send queues of all peers hold together (waiting, or taken by a writer and
// not yet on the wire), against one bound. Every queue counts into it; the router makes room
// when it is full. Safe to use from any thread.

#include <atomic>
#include <cstddef>

namespace libp2p::gossipsub {

class SendBudget {
 public:
  explicit SendBudget(size_t limit) : limit_(limit) {}

  size_t limit() const noexcept { return limit_; }
  size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  bool has_room(size_t bytes) const noexcept { return held() + bytes <= limit_; }

  void add(size_t bytes) noexcept { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void sub(size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  size_t limit_;
  std::atomic<size_t> held_{0};
};

}  // namespace libp2p::gossipsub
