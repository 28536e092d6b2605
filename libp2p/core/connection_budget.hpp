#pragma once
// What one connection may still spend of something that refills at a steady rate (pushes it
// may send, answers it may leave unread, bytes of serving it may cost): a TokenBucket, or no
// limit at all when none is set. Every per-connection budget of the protocols is one of these.

#include <limits>
#include <optional>

#include "libp2p/core/token_bucket.hpp"

namespace libp2p {

class ConnectionBudget {
 public:
  using Clock = TokenBucket::Clock;

  // No limit.
  ConnectionBudget() = default;
  // `limit` none: no limit. Starts full.
  explicit ConnectionBudget(std::optional<RateLimit> limit, Clock::time_point now = Clock::now()) : limit_(limit) {
    if (limit_) bucket_.emplace(*limit_, now);
  }

  bool limited() const noexcept { return bucket_.has_value(); }
  const std::optional<RateLimit>& limit() const noexcept { return limit_; }

  // Takes `n` when at least that much is left; takes nothing and says false otherwise.
  bool try_take(double n = 1, Clock::time_point now = Clock::now()) { return !bucket_ || bucket_->try_take(n, now); }
  // At least `n` is left.
  bool has(double n = 1, Clock::time_point now = Clock::now()) { return !bucket_ || bucket_->balance(now) >= n; }
  // Spends `n` whatever is left: the budget may go into debt, which later refills repay.
  void charge(double n, Clock::time_point now = Clock::now()) {
    if (bucket_) bucket_->charge(n, now);
  }
  // The same, with the debt kept within one burst: what a flood spends past that is forgiven.
  void charge_bounded(double n, Clock::time_point now = Clock::now()) {
    if (bucket_) bucket_->charge_bounded(n, bucket_->burst(), now);
  }
  // How long until the debt is repaid; zero when there is none.
  Clock::duration debt_wait(Clock::time_point now = Clock::now()) {
    return bucket_ ? bucket_->debt_wait(now) : Clock::duration::zero();
  }
  // What is left; without a limit, as much as there can be.
  double balance(Clock::time_point now = Clock::now()) {
    return bucket_ ? bucket_->balance(now) : std::numeric_limits<double>::infinity();
  }

 private:
  std::optional<RateLimit> limit_;
  std::optional<TokenBucket> bucket_;
};

}  // namespace libp2p
