#include "libp2p/protocols/identify/push_budget.hpp"

#include <gtest/gtest.h>

namespace libp2p::identify {
namespace {

using namespace std::chrono_literals;
using Clock = PushBudget::Clock;

// Each step: the time since the start, then whether a push is taken.
struct Step {
  std::chrono::milliseconds at;
  bool taken;
};

TEST(PushBudget, BurstThenOnePerInterval) {
  struct Case {
    const char* name;
    size_t burst;
    std::chrono::milliseconds interval;
    std::vector<Step> steps;
  } cases[] = {
      {"burst spent at once", 2, 1s, {{0ms, true}, {0ms, true}, {0ms, false}, {999ms, false}}},
      {"one back per interval", 2, 1s, {{0ms, true}, {0ms, true}, {1000ms, true}, {1500ms, false}, {2000ms, true}}},
      // A long pause fills the bucket up to the burst, never beyond.
      {"refill stops at the burst", 2, 1s,
       {{0ms, true}, {0ms, true}, {60s, true}, {60s, true}, {60s, false}}},
      // The interval runs from the first push taken out of a full bucket, not from the start.
      {"full bucket gains nothing", 1, 1s, {{5000ms, true}, {5500ms, false}, {6000ms, true}}},
      {"no burst: every push refused", 0, 1s, {{0ms, false}, {10s, false}}},
      {"zero interval: no limit", 1, 0ms, {{0ms, true}, {0ms, true}, {0ms, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    PushBudget budget(c.burst, c.interval, start);
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(budget.take(start + c.steps[i].at), c.steps[i].taken) << "step " << i;
  }
}

}  // namespace
}  // namespace libp2p::identify
