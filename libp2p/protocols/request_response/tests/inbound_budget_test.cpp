// The budget's bookkeeping without a network: whether a peer takes its answers, then fair
// shares, decide who may take room from whom.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <utility>

#include "libp2p/protocols/request_response/inbound_budget.hpp"

namespace libp2p::request_response {
namespace {

using Clock = std::chrono::steady_clock;

// A connection whose handler gives up its oldest reservation when asked. Each reservation is
// taken one tick after the one before, whoever takes it.
struct Connection {
  static inline int tick = 0;
  std::shared_ptr<InboundBudget::ConnectionShare> share;
  std::deque<std::pair<InboundBudget::Reservation, Clock::time_point>> held;
  int reclaimed = 0;
  bool unread = false;  // leaves answers unread

  explicit Connection(InboundBudget& budget) : share(budget.open_connection()) {
    share->leaves_answers_unread = [this] { return unread; };
    share->holding_since = [this] { return held.empty() ? Clock::time_point::max() : held.front().second; };
    share->reclaim_one = [this] {
      if (held.empty()) return false;
      held.pop_front();
      ++reclaimed;
      return true;
    };
  }
  bool take(InboundBudget& budget) {
    auto r = budget.try_reserve(share);
    if (r) held.emplace_back(std::move(*r), Clock::time_point(std::chrono::seconds(++tick)));
    return bool(r);
  }
};

TEST(InboundBudget, ConnectionBelowItsFairShareTakesRoomFromTheOneHoldingMost) {
  auto budget = InboundBudget::create({.bytes_per_exchange = 10, .max_bytes_per_connection = 40, .max_bytes_total = 60});
  Connection a(*budget), b(*budget), c(*budget);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(a.take(*budget));
  EXPECT_TRUE(b.take(*budget));
  EXPECT_TRUE(b.take(*budget));
  EXPECT_EQ(budget->reserved(), 60u);

  // Three holders share 60: c (0) is below 20, a (40) above it.
  EXPECT_TRUE(c.take(*budget));
  EXPECT_EQ(a.reclaimed, 1);
  EXPECT_EQ(a.share->reserved, 30u);
  EXPECT_EQ(budget->reclaimed(), 1u);
  EXPECT_TRUE(c.take(*budget));
  EXPECT_EQ(a.reclaimed, 2);
  // c holds its fair share now: further requests are refused, nobody gives up more.
  EXPECT_FALSE(c.take(*budget));
  EXPECT_EQ(a.reclaimed, 2);
  EXPECT_EQ(b.reclaimed, 0);
  EXPECT_EQ(budget->refused(), 1u);
  // Nor may a connection at or above its share take from another.
  EXPECT_FALSE(a.take(*budget));
  EXPECT_EQ(budget->reclaimed(), 2u);
  EXPECT_EQ(budget->reserved(), 60u);
  EXPECT_LE(budget->peak_reserved(), 60u);
}

// Of the connections above the fair share, the one whose oldest exchange is the oldest gives
// up room, not the one holding the most: a peer that takes its answers holds each briefly.
TEST(InboundBudget, RoomComesFromTheConnectionHoldingItsOldestExchangeLongest) {
  auto budget = InboundBudget::create({.bytes_per_exchange = 10, .max_bytes_per_connection = 40, .max_bytes_total = 70});
  Connection old_holder(*budget), busy(*budget), c(*budget);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(old_holder.take(*budget));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(busy.take(*budget));

  // Three holders share 70 as 23: both hold more; the older gives up first.
  EXPECT_TRUE(c.take(*budget));
  EXPECT_EQ(old_holder.reclaimed, 1);
  EXPECT_EQ(busy.reclaimed, 0);
  // old_holder is within its share now.
  EXPECT_TRUE(c.take(*budget));
  EXPECT_EQ(old_holder.reclaimed, 1);
  EXPECT_EQ(busy.reclaimed, 1);
}

TEST(InboundBudget, NothingIsReclaimedWhenNobodyHoldsMoreThanAFairShare) {
  auto budget = InboundBudget::create({.bytes_per_exchange = 10, .max_bytes_per_connection = 30, .max_bytes_total = 60});
  Connection a(*budget), b(*budget), c(*budget);
  for (auto* x : {&a, &b, &c})
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(x->take(*budget));
  Connection d(*budget);
  // Four holders would share 60 as 15 each; a, b and c hold 20, d would hold 10.
  EXPECT_TRUE(d.take(*budget));
  EXPECT_EQ(a.reclaimed + b.reclaimed + c.reclaimed, 1);
  // d at 10 + 10 is above 15.
  EXPECT_FALSE(d.take(*budget));
  EXPECT_EQ(budget->reclaimed(), 1u);
  // A connection that is gone takes no part.
  { Connection gone(*budget); }
  EXPECT_FALSE(d.take(*budget));
}

TEST(InboundBudget, ConnectionLimitIsNeverPassedByReclaiming) {
  auto budget = InboundBudget::create({.bytes_per_exchange = 10, .max_bytes_per_connection = 20, .max_bytes_total = 20});
  Connection a(*budget), b(*budget);
  EXPECT_TRUE(a.take(*budget));
  EXPECT_TRUE(a.take(*budget));
  EXPECT_FALSE(a.take(*budget));  // its own limit: not a matter of the total
  EXPECT_TRUE(b.take(*budget));   // two holders share 20: b is below 10 + 10, a above
  EXPECT_EQ(a.reclaimed, 1);
  EXPECT_FALSE(b.take(*budget));
  EXPECT_EQ(budget->reserved(), 20u);
}

// A peer that takes its answers is served up to its connection's limit while others that
// leave theirs unread hold room, whatever its fair share; those take room from nobody, and
// without them the fair shares decide again.
TEST(InboundBudget, ConnectionsThatLeaveAnswersUnreadGiveUpRoomFirstAndTakeNone) {
  auto budget = InboundBudget::create({.bytes_per_exchange = 10, .max_bytes_per_connection = 40, .max_bytes_total = 60});
  Connection a(*budget), b(*budget), reader(*budget);
  a.unread = b.unread = true;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.take(*budget));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.take(*budget));

  // Three holders would share 60 as 20 each; the reader goes past that to its own limit.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(reader.take(*budget)) << i;
  EXPECT_EQ(a.reclaimed + b.reclaimed, 4);
  EXPECT_EQ(a.reclaimed, b.reclaimed) << "the one holding most gives up first";
  EXPECT_FALSE(reader.take(*budget));  // its own limit
  EXPECT_EQ(reader.reclaimed, 0);

  // A connection leaving answers unread takes nothing from a reader, even below its fair
  // share.
  b.unread = false;
  a.held.clear();
  EXPECT_TRUE(a.take(*budget));  // the total had room
  a.unread = true;
  EXPECT_FALSE(a.take(*budget));
  EXPECT_EQ(reader.reclaimed, 0);
  EXPECT_EQ(b.reclaimed, 2);

  // Once nobody leaves answers unread, the fair shares decide: b (10 of 20) takes from the
  // reader (40).
  a.unread = false;
  EXPECT_TRUE(b.take(*budget));
  EXPECT_EQ(reader.reclaimed, 1);
  EXPECT_EQ(budget->reserved(), 60u);
  EXPECT_LE(budget->peak_reserved(), 60u);
}

// Fresh connections whose peers have taken no answer yet, none of them looking unread so far,
// split the total among themselves; a connection whose peer has taken answers still takes
// room from them up to its own limit, and never from one that has taken answers too. Without
// answers taken, the fair shares decide as before.
TEST(InboundBudget, ConnectionWhosePeerTookAnswersTakesRoomFromThoseThatTookNone) {
  auto budget = InboundBudget::create({.bytes_per_exchange = 10, .max_bytes_per_connection = 40, .max_bytes_total = 60});
  Connection a(*budget), b(*budget), taking(*budget), reader(*budget), fresh(*budget);
  taking.share->answers_taken = 3;
  reader.share->answers_taken = 1;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(a.take(*budget));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(b.take(*budget));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(taking.take(*budget));

  // Four holders would share 60 as 15 each; the reader goes past that, from a and b alone.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(reader.take(*budget)) << i;
  EXPECT_EQ(a.reclaimed + b.reclaimed, 4);
  EXPECT_EQ(a.reclaimed, b.reclaimed) << "the one holding most gives up first";
  EXPECT_EQ(taking.reclaimed, 0);
  EXPECT_FALSE(reader.take(*budget));  // its own limit

  // A connection that has taken no answer itself has only its fair share (three holders: 20),
  // taken from whoever is above it.
  EXPECT_TRUE(fresh.take(*budget));
  EXPECT_EQ(reader.reclaimed, 1);
  EXPECT_TRUE(fresh.take(*budget));
  EXPECT_FALSE(fresh.take(*budget));
  EXPECT_EQ(taking.reclaimed, 0);
  EXPECT_EQ(budget->reserved(), 60u);
}

}  // namespace
}  // namespace libp2p::request_response
