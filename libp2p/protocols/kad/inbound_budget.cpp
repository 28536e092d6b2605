/*
 * Decides when a connection's next request may be read and books what the last one cost. wait() is
 * asked before a request is read and charge() once it is dealt with, on the same buckets, so the
 * debt of one request delays the next.
 */
#include "libp2p/protocols/kad/inbound_budget.hpp"

#include <algorithm>

namespace libp2p::kad {

namespace {
// Without a rate, the allowance covers nothing.
RateLimit allowance_limit(const KademliaConfig& config) {
  return config.inbound_allowance_per_connection.per_second > 0 ? config.inbound_allowance_per_connection
                                                                 : RateLimit{1, 0};
}
}  // namespace

InboundBudget::InboundBudget(const KademliaConfig& config, TokenBucket* total, Clock::time_point now)
    : InboundBudget(config, total, {}, {}, now) {}

InboundBudget::InboundBudget(const KademliaConfig& config, TokenBucket* total, IpBudgets::Lease own_ip,
                             IpBudgets::Lease allowance_ip, Clock::time_point now)
    : own_(config.inbound_budget_per_connection, std::move(own_ip), now),
      allowance_(allowance_limit(config), std::move(allowance_ip), now),
      total_(total),
      floor_(config.inbound_request_floor) {}

Clock::duration InboundBudget::wait(Clock::time_point now) {
  Clock::duration wait = own_.debt_wait(now);
  // The allowance covers a request while it holds at least the least a request costs.
  const bool covered = allowance_.balance(now) >= static_cast<double>(std::max<size_t>(floor_, 1));
  // The longer debt decides: 2 s owed on the own bucket and 5 s on the total give 5 s, or 2 s
  // while the allowance covers the request.
  if (total_ && !covered) wait = std::max(wait, total_->debt_wait(now));
  return wait;
}

void InboundBudget::charge(size_t bytes, Clock::time_point now) {
  // A small request costs the floor: with a floor of 100, 30 bytes are charged as 100.
  const auto cost = static_cast<double>(std::max(bytes, floor_));
  own_.charge_bounded(cost, now);
  allowance_.charge_bounded(cost, now);
  if (total_) total_->charge_bounded(cost, total_->burst(), now);
}

void InboundBudget::release(Clock::time_point now) {
  own_.release_ip(now);
  allowance_.release_ip(now);
}

}  // namespace libp2p::kad
