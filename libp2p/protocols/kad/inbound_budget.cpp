#include "libp2p/protocols/kad/inbound_budget.hpp"

#include <algorithm>

namespace libp2p::kad {

InboundBudget::InboundBudget(const KademliaConfig& config, TokenBucket* total)
    : total_(total), floor_(config.inbound_request_floor) {
  if (config.inbound_budget_per_connection) {
    own_.emplace(*config.inbound_budget_per_connection);
    heavy_below_ = config.inbound_budget_per_connection->burst / 2;
  }
}

Clock::duration InboundBudget::wait(Clock::time_point now) {
  Clock::duration wait{};
  bool heavy = true;
  if (own_) {
    wait = own_->debt_wait(now);
    heavy = own_->balance(now) < heavy_below_;
  }
  if (heavy && total_) wait = std::max(wait, total_->debt_wait(now));
  return wait;
}

void InboundBudget::charge(size_t bytes, Clock::time_point now) {
  const auto cost = static_cast<double>(std::max(bytes, floor_));
  if (own_) own_->charge(cost, now);
  if (total_) total_->charge(cost, now);
}

}  // namespace libp2p::kad
