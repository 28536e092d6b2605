#include "libp2p/protocols/identify/push_budget.hpp"

namespace libp2p::identify {

PushBudget::PushBudget(size_t burst, std::chrono::milliseconds refill_interval, Clock::time_point now) {
  if (refill_interval.count() > 0)
    bucket_.emplace(1.0 / std::chrono::duration<double>(refill_interval).count(), static_cast<double>(burst), now);
}

bool PushBudget::take(Clock::time_point now) { return !bucket_ || bucket_->try_take(1, now); }

}  // namespace libp2p::identify
