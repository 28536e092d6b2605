/*
 * Keeps the running totals behind inbound reservations and decides who gives way when the total is
 * full. `try_reserve` adds bytes to the total and to the connection's share, and the Reservation
 * it returns takes them off both when destroyed. In between, `reclaim_for` may ask another
 * connection's handler to end an exchange, which lowers the same counters.
 */
#include "libp2p/protocols/request_response/inbound_budget.hpp"

#include <algorithm>

namespace libp2p::request_response {

InboundBudget::Reservation::Reservation(Reservation&& o) noexcept
    : budget_(std::move(o.budget_)), share_(std::move(o.share_)), bytes_(o.bytes_) {
  o.bytes_ = 0;
}

InboundBudget::Reservation& InboundBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // Gives back what this object already held; overwriting it would leave those bytes counted for
    // good.
    release();
    budget_ = std::move(o.budget_);
    share_ = std::move(o.share_);
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

// Clearing the pointers makes a second call, or one on a moved-from object, do nothing.
void InboundBudget::Reservation::release() noexcept {
  if (budget_) budget_->reserved_ -= bytes_;
  if (share_) share_->reserved -= bytes_;
  budget_.reset();
  share_.reset();
  bytes_ = 0;
}

std::shared_ptr<InboundBudget> InboundBudget::create(InboundBudgetLimits limits) {
  return std::shared_ptr<InboundBudget>(new InboundBudget(limits));
}

std::shared_ptr<InboundBudget::ConnectionShare> InboundBudget::open_connection() {
  // The list holds weak pointers, so shares of closed connections are dropped here.
  std::erase_if(connections_, [](const auto& w) { return w.expired(); });
  auto share = std::make_shared<ConnectionShare>();
  connections_.push_back(share);
  return share;
}

namespace {
bool leaves_answers_unread(const InboundBudget::ConnectionShare& c) {
  return c.leaves_answers_unread && c.leaves_answers_unread();
}
std::chrono::steady_clock::time_point holding_since(const InboundBudget::ConnectionShare& c) {
  return c.holding_since ? c.holding_since() : std::chrono::steady_clock::now();
}
}  // namespace

// Picks at most one connection and ends one of its exchanges, trying the three rules in order.
bool InboundBudget::reclaim_for(const std::shared_ptr<ConnectionShare>& connection) {
  if (leaves_answers_unread(*connection)) return false;
  const size_t n = limits_.bytes_per_exchange;
  std::vector<std::shared_ptr<ConnectionShare>> holders;
  std::shared_ptr<ConnectionShare> most_unread;
  for (const auto& w : connections_) {
    auto c = w.lock();
    if (!c || c == connection || c->reserved == 0) continue;
    holders.push_back(c);
    if ((!most_unread || c->reserved > most_unread->reserved) && leaves_answers_unread(*c)) most_unread = c;
  }
  std::shared_ptr<ConnectionShare> from = most_unread;
  if (!from && connection->answers_taken > 0)
    for (const auto& c : holders)
      if (c->answers_taken == 0 && (!from || c->reserved > from->reserved)) from = c;
  // With a 64 MiB total and three other holders this is 16 MiB: the caller must stay within that
  // after its reservation, and only holders above it can lose an exchange.
  const size_t fair = limits_.max_bytes_total / (holders.size() + 1);  // `connection` among them
  if (!from && connection->reserved + n <= fair) {
    std::chrono::steady_clock::time_point longest{};
    for (const auto& c : holders) {
      if (c->reserved <= fair) continue;
      const auto since = holding_since(*c);
      if (!from || since < longest) from = c, longest = since;
    }
  }
  if (!from || !from->reclaim_one || !from->reclaim_one()) return false;
  ++reclaimed_;
  return true;
}

std::optional<InboundBudget::Reservation> InboundBudget::try_reserve(const std::shared_ptr<ConnectionShare>& connection) {
  const size_t n = limits_.bytes_per_exchange;
  if (n > 0) {
    // Checked first, so a connection at its own limit never costs another one an exchange.
    bool fits = connection->reserved + n <= limits_.max_bytes_per_connection;
    // Each reclaim gives back one exchange's bytes; a few suffice unless limits changed.
    for (int i = 0; fits && reserved_ + n > limits_.max_bytes_total; ++i)
      if (i == 4 || !reclaim_for(connection)) fits = false;
    if (!fits) {
      ++refused_;
      return std::nullopt;
    }
  }
  reserved_ += n;
  connection->reserved += n;
  peak_total_ = std::max(peak_total_, reserved_);
  peak_connection_ = std::max(peak_connection_, connection->reserved);
  // shared_from_this needs a shared owner, which `create` ensures as the constructor is private.
  return Reservation(shared_from_this(), connection, n);
}

}  // namespace libp2p::request_response
