/*
 * Runs token buckets against made-up times, so that refills, refusals, debts and waits can be
 * checked without sleeping. The first test replays tables of steps, each on a fresh bucket; the
 * others check wait_for and full directly. Times are offsets from one starting point and must not
 * go backwards within a case, because a bucket ignores a time earlier than its last refill.
 */
#include "libp2p/core/token_bucket.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace libp2p {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// Each step: the time since the bucket was made, what is asked, and the answer.
struct Step {
  std::chrono::milliseconds at;
  enum { take, charge, charge_bounded } op;
  double n;
  bool taken = true;                   // try_take's answer
  std::chrono::milliseconds wait = 0ms;  // debt_wait afterwards
  double max_debt = 0;                 // charge_bounded's bound
};

TEST(TokenBucket, TakesChargesAndRefillsUpToTheBurst) {
  // In the first case, rate 2 gives 0.998 units after 499ms, too few for 1, and exactly 1 after
  // 500ms. In the bounded case, 1000 - 5000 would be -4000 but stops at -1000, a wait of 1000ms;
  // charging again leaves it there.
  struct Case {
    const char* name;
    double rate, burst;
    std::vector<Step> steps;
  } cases[] = {
      {"burst, then refused",
       2, 3,
       {{0ms, Step::take, 2}, {0ms, Step::take, 1}, {0ms, Step::take, 1, false}, {499ms, Step::take, 1, false},
        {500ms, Step::take, 1}}},
      {"a refusal takes nothing", 1, 4, {{0ms, Step::take, 5, false}, {0ms, Step::take, 4}}},
      {"refill stops at the burst", 1, 2, {{0ms, Step::take, 2}, {60s, Step::take, 2}, {60s, Step::take, 1, false}}},
      {"a charge leaves a debt the rate repays",
       1000, 1000,
       {{0ms, Step::charge, 3000, true, 2000ms}, {1000ms, Step::take, 1, false, 1000ms}, {2000ms, Step::take, 0}}},
      {"a charge within the balance leaves no debt", 10, 10, {{0ms, Step::charge, 10}, {0ms, Step::take, 1, false}}},
      {"zero burst never gives", 5, 0, {{0ms, Step::take, 1, false}, {10s, Step::take, 1, false}}},
      {"a bounded charge leaves no more than its debt, however often",
       1000, 1000,
       {{0ms, Step::charge_bounded, 5000, true, 1000ms, 1000},
        {0ms, Step::charge_bounded, 5000, true, 1000ms, 1000},
        {1000ms, Step::take, 0},
        {1000ms, Step::take, 1, false}}},
      {"a bounded charge within the balance is a plain charge",
       10, 10,
       {{0ms, Step::charge_bounded, 4, true, 0ms, 10}, {0ms, Step::take, 6}, {0ms, Step::take, 1, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::now();
    TokenBucket bucket(c.rate, c.burst, t0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.op == Step::take) EXPECT_EQ(bucket.try_take(s.n, t0 + s.at), s.taken) << "step " << i;
      else if (s.op == Step::charge) bucket.charge(s.n, t0 + s.at);
      else bucket.charge_bounded(s.n, s.max_debt, t0 + s.at);
      // Checked after each step, so a take that creates debt would show up too. Rounding to
      // milliseconds hides the bucket's tiny balance tolerance.
      EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(bucket.debt_wait(t0 + s.at)), s.wait) << "step " << i;
    }
  }
}

TEST(TokenBucket, WaitForSaysWhenThatMuchIsHeld) {
  const auto t0 = Clock::now();
  TokenBucket bucket(4, 8, t0);
  EXPECT_EQ(bucket.wait_for(8, t0), Clock::duration::zero());
  EXPECT_TRUE(bucket.try_take(8, t0));
  EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(bucket.wait_for(1, t0)), 250ms);
  // At 4 units a second, 100ms has brought 0.4; the missing 0.6 takes another 150ms.
  EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(bucket.wait_for(1, t0 + 100ms)), 150ms);
  EXPECT_EQ(bucket.wait_for(1, t0 + 250ms), Clock::duration::zero());
}

TEST(TokenBucket, FullOnceRefilled) {
  const auto t0 = Clock::now();
  TokenBucket bucket(4, 8, t0);
  EXPECT_TRUE(bucket.full(t0));
  bucket.charge(8, t0);
  // Repaying 8 units at 4 a second takes 2s; at 1999ms the bucket holds 7.996.
  EXPECT_FALSE(bucket.full(t0 + 1999ms));
  EXPECT_TRUE(bucket.full(t0 + 2s));
}

}  // namespace
}  // namespace libp2p
