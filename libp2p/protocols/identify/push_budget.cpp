#include "libp2p/protocols/identify/push_budget.hpp"

#include <algorithm>

namespace libp2p::identify {

PushBudget::PushBudget(size_t burst, std::chrono::milliseconds refill_interval, Clock::time_point now)
    : burst_(burst), refill_interval_(refill_interval), tokens_(burst), last_refill_(now) {}

void PushBudget::refill(Clock::time_point now) {
  if (tokens_ >= burst_) {
    last_refill_ = now;  // a full bucket gains nothing; the next interval starts now
    return;
  }
  if (now <= last_refill_) return;
  const auto gained = static_cast<size_t>((now - last_refill_) / refill_interval_);
  if (gained == 0) return;
  tokens_ = std::min(burst_, tokens_ + gained);
  last_refill_ += gained * refill_interval_;  // the part of an interval already passed counts
}

bool PushBudget::take(Clock::time_point now) {
  if (refill_interval_.count() <= 0) return true;
  refill(now);
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

}  // namespace libp2p::identify
