#pragma once
// How many identify pushes one connection may still send: a token bucket that holds up to
// `burst` pushes and gains one every `refill_interval` (zero: no limit).

#include <chrono>
#include <cstddef>

namespace libp2p::identify {

class PushBudget {
 public:
  using Clock = std::chrono::steady_clock;

  PushBudget(size_t burst, std::chrono::milliseconds refill_interval, Clock::time_point now = Clock::now());

  // Takes one push from the budget; false when none is left (the push is to be refused).
  bool take(Clock::time_point now = Clock::now());

 private:
  void refill(Clock::time_point now);

  size_t burst_;
  std::chrono::milliseconds refill_interval_;
  size_t tokens_;
  Clock::time_point last_refill_;
};

}  // namespace libp2p::identify
