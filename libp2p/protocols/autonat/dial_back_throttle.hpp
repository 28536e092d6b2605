#pragma once
// The server's limits on dial-back work: at most so many requests per period in total and
// per client, over a sliding window, so a busy client cannot turn us into a dialler for hire.

#include <chrono>
#include <deque>
#include <utility>

#include "libp2p/core/peer_id.hpp"

namespace libp2p::autonat {

class DialBackThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  DialBackThrottle(std::chrono::milliseconds period, size_t max_total, size_t max_per_peer)
      : period_(period), max_total_(max_total), max_per_peer_(max_per_peer) {}

  // True, and counted, when a request from `peer` at `now` is within both limits.
  bool try_admit(const PeerId& peer, Clock::time_point now);

 private:
  std::chrono::milliseconds period_;
  size_t max_total_;
  size_t max_per_peer_;
  std::deque<std::pair<Clock::time_point, PeerId>> admitted_;  // oldest first
};

}  // namespace libp2p::autonat
