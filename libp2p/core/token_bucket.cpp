/*
 * Keeps the balance as one number plus the time of its last refill, with no timer: each operation
 * first credits the time passed since then, then reads or lowers the balance. Debt is simply a
 * balance below zero.
 */
#include "libp2p/core/token_bucket.hpp"

#include <algorithm>

namespace libp2p {

namespace {
// Refills are sums of products of durations and rates: a balance within this of a whole
// number counts as that number.
constexpr double kSlack = 1e-9;
}  // namespace

TokenBucket::TokenBucket(double rate, double burst, Clock::time_point now)
    : rate_(rate), burst_(burst), tokens_(burst), updated_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  // An earlier time changes nothing; moving `updated_` back would credit the same interval twice.
  if (now <= updated_) return;
  const double elapsed = std::chrono::duration<double>(now - updated_).count();
  tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  updated_ = now;
}

double TokenBucket::balance(Clock::time_point now) {
  refill(now);
  // The slack is added to the answer only; storing it would let it build up with every call.
  return tokens_ + kSlack;
}

bool TokenBucket::try_take(double n, Clock::time_point now) {
  if (balance(now) < n) return false;
  tokens_ -= n;
  return true;
}

void TokenBucket::charge(double n, Clock::time_point now) {
  refill(now);
  tokens_ -= n;
}

void TokenBucket::charge_bounded(double n, double max_debt, Clock::time_point now) {
  refill(now);
  // The inner min keeps a debt already deeper than the bound from being forgiven: at -1500 with a
  // bound of 1000, charging 10 leaves -1500, not -1000.
  tokens_ = std::max(tokens_ - n, std::min(tokens_, -max_debt));
}

TokenBucket::Clock::duration TokenBucket::wait_for(double n, Clock::time_point now) {
  const double b = balance(now);
  if (b >= n) return Clock::duration::zero();
  // Rounds up, so that a caller who waits this long does not come back a tick too early.
  return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>((n - b) / rate_));
}

}  // namespace libp2p
