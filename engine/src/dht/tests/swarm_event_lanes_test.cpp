#include "engine/src/dht/swarm_event_lanes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorsel {
namespace {

using libp2p::swarm::BehaviourEvent;
using libp2p::swarm::SwarmEvent;

SwarmEvent member_event(std::size_t member, int n) { return BehaviourEvent{member, n}; }

// "m<member>:<n>" for a member's event, "swarm" for the swarm's own.
std::string name(const SwarmEvent& e) {
  if (auto* b = std::get_if<BehaviourEvent>(&e))
    return "m" + std::to_string(b->member) + ":" + std::to_string(std::any_cast<int>(b->event));
  return "swarm";
}

std::vector<std::string> drain(SwarmEventLanes& lanes) {
  std::vector<std::string> out;
  while (auto e = lanes.pop()) out.push_back(name(*e));
  return out;
}

// A member with a long backlog holds another member's event back by one of its own at
// most; each source keeps its own order, and the swarm's own events have a lane too.
TEST(SwarmEventLanes, SourcesTakeTurnsAndEachKeepsItsOrder) {
  SwarmEventLanes lanes(9);
  for (int i = 0; i < 100; ++i) lanes.push(member_event(1, i));
  lanes.push(member_event(8, 0));
  lanes.push(member_event(8, 1));
  lanes.push(libp2p::swarm::Dialing{});
  EXPECT_EQ(lanes.size(), 103u);
  auto order = drain(lanes);
  ASSERT_EQ(order.size(), 103u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
            (std::vector<std::string>{"swarm", "m1:0", "m8:0", "m1:1", "m8:1", "m1:2"}));
  for (int i = 3; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i) + 3], "m1:" + std::to_string(i));
  EXPECT_TRUE(lanes.empty());
}

// A lane that empties gives its turn away at once, and one that fills again waits for its
// next turn; a member index beyond the composed behaviour still gets its event out.
TEST(SwarmEventLanes, EmptyLanesAreSkipped) {
  SwarmEventLanes lanes(3);
  EXPECT_FALSE(lanes.pop());
  lanes.push(member_event(2, 0));
  EXPECT_EQ(name(*lanes.pop()), "m2:0");
  lanes.push(member_event(0, 0));
  lanes.push(member_event(2, 1));
  lanes.push(member_event(7, 0));
  EXPECT_EQ(drain(lanes), (std::vector<std::string>{"m7:0", "m0:0", "m2:1"}));
}

}  // namespace
}  // namespace vorsel
