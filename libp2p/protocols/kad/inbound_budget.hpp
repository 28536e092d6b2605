#pragma once
// What serving one connection's requests may cost (KademliaConfig's inbound_budget_*): the
// connection's own bucket and the total that all connections share. Once either is in debt
// the next request is read only when the debt is repaid, so a peer that asks much slows
// itself down, not the node; the total's debt holds back only connections that have spent
// half their own burst or more.
//
// Threads: the connection handler's, on the swarm strand.

#include <optional>

#include "libp2p/core/token_bucket.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"

namespace libp2p::kad {

class InboundBudget {
 public:
  // `total`: the bucket all connections share, or null for none; it must outlive this.
  InboundBudget(const KademliaConfig& config, TokenBucket* total);

  // How long the next request must wait before it is read; zero: read it now.
  Clock::duration wait(Clock::time_point now);
  // A request served, costing the bytes read and written (at least the request floor).
  void charge(size_t bytes, Clock::time_point now);

 private:
  std::optional<TokenBucket> own_;
  double heavy_below_ = 0;  // a connection below this balance waits for the total too
  TokenBucket* total_;
  size_t floor_;
};

}  // namespace libp2p::kad
