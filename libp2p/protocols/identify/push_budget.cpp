/*
 * Turns a burst and a refill interval into a rate.
 */
#include "libp2p/protocols/identify/push_budget.hpp"

namespace libp2p::identify {

std::optional<RateLimit> push_rate(size_t burst, std::chrono::milliseconds refill_interval) {
  if (refill_interval.count() <= 0) return std::nullopt;
  // An interval of 2000 ms gives 0.5 per second.
  return RateLimit{.per_second = 1.0 / std::chrono::duration<double>(refill_interval).count(),
                   .burst = static_cast<double>(burst)};
}

}  // namespace libp2p::identify
