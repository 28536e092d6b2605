/*
 * Checks a connection's rate budget with and without a limit, passing explicit times instead of
 * sleeping.
 */
#include "libp2p/core/connection_budget.hpp"

#include <gtest/gtest.h>

namespace libp2p {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionBudget::Clock;

TEST(ConnectionBudget, WithoutLimitEverythingIsTakenAndNothingOwed) {
  const auto start = Clock::now();
  ConnectionBudget budget(std::nullopt, start);
  EXPECT_FALSE(budget.limited());
  budget.charge(1e9, start);
  EXPECT_TRUE(budget.try_take(1e9, start));
  EXPECT_TRUE(budget.has(1e9, start));
  EXPECT_EQ(budget.debt_wait(start), Clock::duration::zero());
}

TEST(ConnectionBudget, WithLimitSpendsTheBurstThenOwes) {
  const auto start = Clock::now();
  ConnectionBudget budget(RateLimit{.per_second = 2, .burst = 2}, start);
  EXPECT_TRUE(budget.limited());
  EXPECT_TRUE(budget.try_take(2, start));
  EXPECT_FALSE(budget.has(1, start));
  EXPECT_FALSE(budget.try_take(1, start));
  budget.charge(1, start);  // into debt
  // One token owed at two per second takes 500 ms to repay; the lower bound leaves room for
  // rounding.
  EXPECT_GT(budget.debt_wait(start), 499ms);
  EXPECT_LE(budget.debt_wait(start), 500ms);
  // One second adds two tokens to a balance of -1, leaving exactly the one asked for.
  EXPECT_TRUE(budget.has(1, start + 1s));
}

}  // namespace
}  // namespace libp2p
