#pragma once
// Budgets an address keeps across its connections. Each IP (an IPv6 address by its /64, the
// block one host picks its addresses from) has one TokenBucket, shared by every connection
// from there and kept for a while after the last of them closes: reconnecting, or coming back
// under a fresh peer id, starts from what the address had left rather than from a full bucket.
//
// Bounded in IPs: when the table is full, the IPs it can forget at no loss go first (no
// connection and a full bucket, or kept past their time), then the one without connections
// that closed longest ago, and only then the one opened longest ago (its connections keep
// their bucket; a newcomer from there starts afresh). A flood of addresses costs at most
// `max_ips` entries.
//
// Loopback (127.0.0.0/8 and ::1) is not counted unless `covers_loopback`, as in the
// connection manager: the peers of a machine's own tests all share it.
//
// Threads: one at a time (the swarm strand); a lease may outlive its table.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "libp2p/core/multiaddr.hpp"
#include "libp2p/core/token_bucket.hpp"

namespace libp2p {

// What the address `remote` counts under: its IPv4 address, or its IPv6 /64. Empty for an
// address with no IP of its own (relayed, DNS, Unix).
std::string remote_ip_key(const Multiaddr& remote);
// Whether a remote_ip_key is loopback (127.0.0.0/8, or ::1's all-zero /64, where no routable
// host lies).
bool is_loopback_ip_key(const std::string& key);

struct IpTableLimits {
  // How long an IP's budget is kept once its last connection has closed.
  std::chrono::seconds keep_after_close{300};
  // IPs kept at most; 0: nothing is kept per IP.
  size_t max_ips = 4096;
  bool covers_loopback = false;
};

class IpBudgets {
 public:
  using Clock = TokenBucket::Clock;

 private:
  struct Entry {
    Entry(RateLimit limit, Clock::time_point now) : bucket(limit, now), opened(now), closed(now) {}
    TokenBucket bucket;
    size_t connections = 0;
    Clock::time_point opened, closed;
  };

 public:
  // One connection's hold on its IP's bucket. Empty for an address not counted.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : entry_(std::move(other.entry_)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        entry_ = std::move(other.entry_);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    explicit operator bool() const noexcept { return entry_ != nullptr; }
    // The IP's bucket; null for an empty lease.
    TokenBucket* bucket() const noexcept { return entry_ ? &entry_->bucket : nullptr; }
    // Two leases on one IP's bucket.
    bool shares(const Lease& other) const noexcept { return entry_ && entry_ == other.entry_; }
    // The connection closed at `now`; from the last such, the IP's time to be forgotten runs.
    void release(Clock::time_point now = Clock::now());

   private:
    friend class IpBudgets;
    explicit Lease(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
  };

  // Every IP's bucket holds `limit`, and starts full.
  IpBudgets(RateLimit limit, IpTableLimits table = {});

  // The bucket of the IP `remote` comes from, for one connection from there.
  Lease open(const Multiaddr& remote, Clock::time_point now = Clock::now());
  // Drops the IPs that may go at no loss: without connections, and kept past their time or
  // with a full bucket again.
  void forget_expired(Clock::time_point now = Clock::now());
  // IPs kept.
  size_t size() const noexcept { return entries_.size(); }
  const RateLimit& limit() const noexcept { return limit_; }

 private:
  bool expired(Entry& e, Clock::time_point now) const;
  void make_room(Clock::time_point now);

  RateLimit limit_;
  IpTableLimits table_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  Clock::time_point next_sweep_{};
};

}  // namespace libp2p
