#pragma once
// What serving one connection's requests may cost (KademliaConfig's inbound_budget_*): the
// connection's own bucket, the total that all connections share, and the connection's small
// allowance. Once the own bucket is in debt the next request is read only when the debt is
// repaid, so a peer that asks much slows itself down, not the node. While the total is in
// debt, only a request the allowance still covers is read at once; the others wait for it.
// No bucket's debt grows past its burst. The own bucket and the allowance may each be shared
// with the other connections from the connection's IP (IpBudgets), so reconnecting refreshes
// neither.
//
// Threads: the connection handler's, on the swarm strand.

#include "libp2p/core/connection_budget.hpp"
#include "libp2p/core/token_bucket.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"

namespace libp2p::kad {

class InboundBudget {
 public:
  // `total`: the bucket all connections share, or null for none; it must outlive this.
  InboundBudget(const KademliaConfig& config, TokenBucket* total, Clock::time_point now = Clock::now());
  // The same, with the connection's IP's share of each (empty leases: per connection only).
  InboundBudget(const KademliaConfig& config, TokenBucket* total, IpBudgets::Lease own_ip,
                IpBudgets::Lease allowance_ip, Clock::time_point now = Clock::now());

  // How long the next request must wait before it is read; zero: read it now.
  Clock::duration wait(Clock::time_point now);
  // A request served or refused, costing the bytes read and written (at least the request
  // floor).
  void charge(size_t bytes, Clock::time_point now);
  // The connection closed: from now on its IP's budgets wait for the next connection.
  void release(Clock::time_point now);

 private:
  ConnectionBudget own_;
  ConnectionBudget allowance_;
  TokenBucket* total_;
  size_t floor_;
};

}  // namespace libp2p::kad
