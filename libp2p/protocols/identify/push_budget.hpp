#pragma once
// How many identify pushes one connection may still send: a token bucket that holds up to
// `burst` pushes and gains one every `refill_interval` (zero: no limit).

#include <chrono>
#include <cstddef>
#include <optional>

#include "libp2p/core/token_bucket.hpp"

namespace libp2p::identify {

class PushBudget {
 public:
  using Clock = TokenBucket::Clock;

  PushBudget(size_t burst, std::chrono::milliseconds refill_interval, Clock::time_point now = Clock::now());

  // Takes one push from the budget; false when none is left (the push is to be refused).
  bool take(Clock::time_point now = Clock::now());

 private:
  std::optional<TokenBucket> bucket_;  // none: no limit
};

}  // namespace libp2p::identify
