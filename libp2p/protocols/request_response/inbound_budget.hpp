#pragma once
// The bytes that inbound exchanges may hold while their responses wait to be written. Each
// accepted request reserves what its response may take, against the limit of its connection
// and the limit of the whole member, and gives it back when its exchange ends (answer
// written, failed, timed out, stalled, reclaimed or connection gone). A request that finds no
// room is refused before the application sees it, so a peer that asks much and reads nothing
// cannot make us hold more than its connection's share.
//
// Several such peers together could still fill the member's total and leave nothing for
// anybody else. So when the total is full, a connection whose peer takes its answers is not
// refused while some connection's peer does not (one of its answers has had no byte taken
// for a while): the one of those holding the most gives up an exchange (which is reset) to
// make room. Failing that, a connection that holds less than its fair share (the total
// divided among the connections holding bytes, itself included) takes room the same way from
// a connection above the fair share: the one that has held its oldest exchange the longest,
// as a peer that takes its answers holds each only briefly. A connection that leaves answers
// unread takes room from nobody. Between the two, a connection whose peer has taken answers
// takes room from one whose peer has taken none yet, whatever its share: such a peer has not
// shown that it reads, and a flood of fresh connections that never read would otherwise
// split the total among themselves before any of their answers looks unread.
//
// Used on the swarm strand only, like the handlers that hold it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace libp2p::request_response {

struct InboundBudgetLimits {
  // Reserved by each accepted request: the most one response holds while it is written.
  // 0 turns the budget off (every request is accepted). The default fits protocols with
  // small answers; protocols with larger ones set their own.
  size_t bytes_per_exchange = 64 * 1024;
  size_t max_bytes_per_connection = 8 * 1024 * 1024;
  size_t max_bytes_total = 64 * 1024 * 1024;
};

class InboundBudget : public std::enable_shared_from_this<InboundBudget> {
 public:
  // What one connection has reserved; each connection handler holds its own.
  struct ConnectionShare {
    size_t reserved = 0;
    // Ends one of the connection's exchanges that hold bytes and gives its bytes back at
    // once; false when there is none. Set by the connection's handler.
    std::function<bool()> reclaim_one;
    // Whether an answer of the connection has had no byte taken for a while (its peer does
    // not read). Unset: never.
    std::function<bool()> leaves_answers_unread;
    // When the oldest of its exchanges holding bytes was accepted. Unset: now.
    std::function<std::chrono::steady_clock::time_point()> holding_since;
    // Answers its peer has taken to their last byte. Set by the connection's handler.
    uint64_t answers_taken = 0;
  };

  // Bytes held by one exchange, given back when it is destroyed.
  class Reservation {
   public:
    Reservation(Reservation&& o) noexcept;
    Reservation& operator=(Reservation&& o) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    size_t bytes() const noexcept { return bytes_; }

   private:
    friend class InboundBudget;
    Reservation(std::shared_ptr<InboundBudget> budget, std::shared_ptr<ConnectionShare> share, size_t bytes)
        : budget_(std::move(budget)), share_(std::move(share)), bytes_(bytes) {}
    void release() noexcept;

    std::shared_ptr<InboundBudget> budget_;
    std::shared_ptr<ConnectionShare> share_;
    size_t bytes_ = 0;
  };

  static std::shared_ptr<InboundBudget> create(InboundBudgetLimits limits);

  std::shared_ptr<ConnectionShare> open_connection();
  // A reservation of bytes_per_exchange, or nothing when either limit would be passed (the
  // refusal is counted). When only the total is in the way, another connection may give up
  // an exchange first (see above).
  std::optional<Reservation> try_reserve(const std::shared_ptr<ConnectionShare>& connection);

  const InboundBudgetLimits& limits() const noexcept { return limits_; }
  size_t reserved() const noexcept { return reserved_; }
  // The most ever reserved at once, in total and by any one connection.
  size_t peak_reserved() const noexcept { return peak_total_; }
  size_t peak_reserved_per_connection() const noexcept { return peak_connection_; }
  uint64_t refused() const noexcept { return refused_; }
  // Exchanges ended to make room for another connection.
  uint64_t reclaimed() const noexcept { return reclaimed_; }

 private:
  explicit InboundBudget(InboundBudgetLimits limits) : limits_(limits) {}
  bool reclaim_for(const std::shared_ptr<ConnectionShare>& connection);

  InboundBudgetLimits limits_;
  std::vector<std::weak_ptr<ConnectionShare>> connections_;
  size_t reserved_ = 0;
  size_t peak_total_ = 0;
  size_t peak_connection_ = 0;
  uint64_t refused_ = 0;
  uint64_t reclaimed_ = 0;
};

using InboundBudgetPtr = std::shared_ptr<InboundBudget>;

}  // namespace libp2p::request_response
