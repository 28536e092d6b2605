#pragma once
// What one connection may still spend of something that refills at a steady rate (pushes it
// may send, answers it may leave unread, bytes of serving it may cost): a TokenBucket, or no
// limit at all when none is set. Every per-connection budget of the protocols is one of these.
// Given a lease on its IP's bucket (IpBudgets), the connection spends that one as well and
// has only what both hold: a fresh connection from the same address starts from what the
// address has left.

#include <algorithm>
#include <limits>
#include <optional>

#include "libp2p/core/ip_budgets.hpp"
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
  // The same, spent together with the IP's bucket `ip` holds (an empty lease: none).
  ConnectionBudget(std::optional<RateLimit> limit, IpBudgets::Lease ip, Clock::time_point now = Clock::now())
      : ConnectionBudget(limit, now) {
    ip_ = std::move(ip);
  }

  bool limited() const noexcept { return bucket_.has_value() || ip_; }
  const std::optional<RateLimit>& limit() const noexcept { return limit_; }
  // The IP's bucket this connection spends as well; null for none.
  TokenBucket* ip_bucket() const noexcept { return ip_.bucket(); }

  // Takes `n` when at least that much is left; takes nothing and says false otherwise.
  bool try_take(double n = 1, Clock::time_point now = Clock::now()) {
    if (!has(n, now)) return false;
    if (bucket_) bucket_->try_take(n, now);
    if (auto* ip = ip_.bucket()) ip->try_take(n, now);
    return true;
  }
  // At least `n` is left.
  bool has(double n = 1, Clock::time_point now = Clock::now()) { return balance(now) >= n; }
  // Spends `n` whatever is left: the budget may go into debt, which later refills repay.
  void charge(double n, Clock::time_point now = Clock::now()) {
    if (bucket_) bucket_->charge(n, now);
    if (auto* ip = ip_.bucket()) ip->charge(n, now);
  }
  // The same, with the debt kept within one burst: what a flood spends past that is forgiven.
  void charge_bounded(double n, Clock::time_point now = Clock::now()) {
    if (bucket_) bucket_->charge_bounded(n, bucket_->burst(), now);
    if (auto* ip = ip_.bucket()) ip->charge_bounded(n, ip->burst(), now);
  }
  // How long until the debt is repaid; zero when there is none.
  Clock::duration debt_wait(Clock::time_point now = Clock::now()) {
    auto wait = bucket_ ? bucket_->debt_wait(now) : Clock::duration::zero();
    if (auto* ip = ip_.bucket()) wait = std::max(wait, ip->debt_wait(now));
    return wait;
  }
  // What is left; without a limit, as much as there can be.
  double balance(Clock::time_point now = Clock::now()) {
    double left = bucket_ ? bucket_->balance(now) : std::numeric_limits<double>::infinity();
    if (auto* ip = ip_.bucket()) left = std::min(left, ip->balance(now));
    return left;
  }
  // The connection closed at `now` (the IP's time to be forgotten runs from its last one).
  void release_ip(Clock::time_point now = Clock::now()) { ip_.release(now); }

 private:
  std::optional<RateLimit> limit_;
  std::optional<TokenBucket> bucket_;
  IpBudgets::Lease ip_;
};

}  // namespace libp2p
