// The node's descriptor budget: the soft limit raised to the hard one, and connection
// limits that leave a reserve of descriptors for everything else.
#include "engine/src/dht/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "engine/src/dht/behaviour.hpp"

namespace vorsel::test {
namespace {

TEST(DescriptorLimit, StartRaisesTheSoftLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto raised = raise_descriptor_limit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_GT(raised, 256u);
  EXPECT_EQ(now.rlim_cur, raised);
  if (saved.rlim_max != RLIM_INFINITY) EXPECT_LE(raised, saved.rlim_max);
}

// Every connection, handshaking or established, in one direction or the other, fits in the
// limit less the reserve; trimming starts below the inbound ceiling.
TEST(DescriptorLimit, ConnectionLimitsKeepTheReserve) {
  for (std::uint64_t limit : {std::uint64_t{300}, std::uint64_t{1'024}, std::uint64_t{65'536}, std::uint64_t{1} << 20}) {
    SCOPED_TRACE(limit);
    const auto c = node_swarm_config(limit);
    ASSERT_TRUE(c.limits.max_established_total && c.limits.max_pending_incoming && c.limits.max_pending_outgoing);
    ASSERT_TRUE(c.manager.max_inbound && c.manager.high_water && c.manager.max_inbound_per_ip);
    const std::uint64_t descriptors =
        *c.limits.max_established_total + *c.limits.max_pending_incoming + *c.limits.max_pending_outgoing;
    EXPECT_LE(descriptors, limit - kDescriptorReserve);
    EXPECT_LE(*c.manager.max_inbound, *c.limits.max_established_total);
    EXPECT_LE(*c.manager.high_water, *c.manager.max_inbound);
    EXPECT_LT(c.manager.low_water, *c.manager.high_water);
    EXPECT_TRUE(c.tcp.connect_timeout.has_value());
    EXPECT_TRUE(c.dial_timeout.has_value());
  }
}

}  // namespace
}  // namespace vorsel::test
