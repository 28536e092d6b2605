#pragma once
// A budget that refills at a steady rate: `rate` units a second, at most `burst` held. It
// starts full. What is taken either waits for the balance (try_take) or is charged whatever
// the balance, leaving a debt that later refills repay (charge, then debt_wait).

#include <chrono>

namespace libp2p {

// So many units a second, after a first burst.
struct RateLimit {
  double per_second = 0;
  double burst = 0;
};

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` must be above zero; `burst` may be zero (nothing is ever taken by try_take).
  TokenBucket(double rate, double burst, Clock::time_point now = Clock::now());
  explicit TokenBucket(RateLimit limit, Clock::time_point now = Clock::now())
      : TokenBucket(limit.per_second, limit.burst, now) {}

  // Takes `n` when at least that much is held; takes nothing and says false otherwise.
  bool try_take(double n, Clock::time_point now = Clock::now());
  // Takes `n` whatever is held: the balance may fall below zero.
  void charge(double n, Clock::time_point now = Clock::now());
  // As charge, but the balance falls no lower than -max_debt: however much is charged at
  // once, what is left to repay stays bounded.
  void charge_bounded(double n, double max_debt, Clock::time_point now = Clock::now());
  // How long until the balance is back at zero; zero when it is not below.
  Clock::duration debt_wait(Clock::time_point now = Clock::now()) { return wait_for(0, now); }
  // How long until at least `n` is held; zero when it is.
  Clock::duration wait_for(double n, Clock::time_point now = Clock::now());

  double balance(Clock::time_point now = Clock::now());
  double burst() const noexcept { return burst_; }
  // Full again: as good as a bucket made now.
  bool full(Clock::time_point now = Clock::now()) { return balance(now) >= burst_; }

 private:
  void refill(Clock::time_point now);

  double rate_, burst_, tokens_;
  Clock::time_point updated_;
};

}  // namespace libp2p
