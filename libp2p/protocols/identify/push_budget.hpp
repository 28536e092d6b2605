#pragma once
// How many identify pushes one connection may still send: a connection budget that holds up
// to `burst` pushes and gains one every `refill_interval` (zero: no limit). With a lease on
// its IP's pushes, those are spent too, so a fresh connection from there starts with what
// the address has left.

#include <chrono>
#include <cstddef>
#include <optional>

#include "libp2p/core/connection_budget.hpp"

namespace libp2p::identify {

// Identify's two settings as a rate; none for a zero interval.
std::optional<RateLimit> push_rate(size_t burst, std::chrono::milliseconds refill_interval);

class PushBudget : public ConnectionBudget {
 public:
  PushBudget(size_t burst, std::chrono::milliseconds refill_interval, Clock::time_point now = Clock::now())
      : ConnectionBudget(push_rate(burst, refill_interval), now) {}
  PushBudget(size_t burst, std::chrono::milliseconds refill_interval, IpBudgets::Lease ip,
             Clock::time_point now = Clock::now())
      : ConnectionBudget(push_rate(burst, refill_interval), std::move(ip), now) {}

  // Takes one push from the budget; false when none is left (the push is to be refused).
  bool take(Clock::time_point now = Clock::now()) { return try_take(1, now); }
};

}  // namespace libp2p::identify
