// The addresses of one dial on their own: the order they are taken in, what a dial that
// joins adds, and what a joiner is told once the dial has ended.

#include "libp2p/swarm/dial_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libp2p::swarm {
namespace {

Multiaddr addr(const std::string& s) { return *Multiaddr::parse(s); }

const std::string kRelayed =
    "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit";

// Takes until nothing more is given, naming each address taken.
std::vector<std::string> take_all(DialQueue& q, bool relayed_allowed) {
  std::vector<std::string> out;
  while (auto next = q.take(relayed_allowed)) out.push_back(next->address.to_string());
  return out;
}

TEST(DialQueue, TakesDirectAddressesFirstAndRelayedOnlyWhenAllowed) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    bool relayed_allowed;
    std::vector<std::string> taken;
  } cases[] = {
      {"in the order given", {"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2"}, true,
       {"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2"}},
      {"direct before relayed", {kRelayed, "/ip4/127.0.0.1/tcp/1"}, true, {"/ip4/127.0.0.1/tcp/1", kRelayed}},
      {"relayed held back while a direct attempt runs", {kRelayed, "/ip4/127.0.0.1/tcp/1"}, false,
       {"/ip4/127.0.0.1/tcp/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Multiaddr> given;
    for (const auto& a : c.addresses) given.push_back(addr(a));
    DialQueue q(std::move(given));
    EXPECT_EQ(take_all(q, c.relayed_allowed), c.taken);
  }
}

TEST(DialQueue, TakenAddressKeepsItsPlaceInTheOrderGiven) {
  DialQueue q({addr(kRelayed), addr("/ip4/127.0.0.1/tcp/1")});
  auto first = q.take(true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 1u);
  auto second = q.take(true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index, 0u);
}

TEST(DialQueue, JoinAddsOnlyNewAddressesAfterTheDialsOwn) {
  DialQueue q({addr("/ip4/127.0.0.1/tcp/1")});
  ASSERT_TRUE(q.take(true));
  const std::vector<Multiaddr> more{addr("/ip4/127.0.0.1/tcp/1"), addr("/ip4/127.0.0.1/tcp/2")};
  EXPECT_EQ(q.join(more), DialQueue::Joined::yes);
  EXPECT_EQ(take_all(q, true), std::vector<std::string>{"/ip4/127.0.0.1/tcp/2"});
}

TEST(DialQueue, EndsOnlyWhenNothingWaits) {
  DialQueue q({addr("/ip4/127.0.0.1/tcp/1")});
  EXPECT_FALSE(q.finish_if_empty());  // one address still waits
  ASSERT_TRUE(q.take(true));
  EXPECT_TRUE(q.finish_if_empty());
  EXPECT_FALSE(q.take(true));
}

TEST(DialQueue, JoinerLearnsHowTheDialEnded) {
  struct Case {
    const char* name;
    bool connected;
    DialQueue::Joined told;
  } cases[] = {
      {"connected: the joiner shares the connection", true, DialQueue::Joined::connected},
      {"failed: the joiner dials on its own", false, DialQueue::Joined::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialQueue q({addr("/ip4/127.0.0.1/tcp/1")});
    q.finish(c.connected);
    const std::vector<Multiaddr> more{addr("/ip4/127.0.0.1/tcp/2")};
    EXPECT_EQ(q.join(more), c.told);
    EXPECT_FALSE(q.take(true));  // nothing is tried after the end
  }
}

// A joiner holds the dial while its members are asked: the dial cannot fail under it in
// that time, whether the joiner then brings addresses or lets go. Once ended, a hold is
// refused with how it ended, and nothing is held.
TEST(DialQueue, AHeldDialDoesNotEndUntilItsJoinerJoinsOrLetsGo) {
  struct Case {
    const char* name;
    bool brings_address;
  } cases[] = {{"the joiner brings an address", true}, {"the joiner lets go", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialQueue q({addr("/ip4/127.0.0.1/tcp/1")});
    ASSERT_TRUE(q.take(true));  // the dial's one attempt runs
    EXPECT_EQ(q.hold(), DialQueue::Joined::yes);
    EXPECT_FALSE(q.finish_if_empty()) << "its attempt failed, but a joiner holds it";
    EXPECT_TRUE(q.held());
    EXPECT_FALSE(q.finished());
    if (c.brings_address) {
      const std::vector<Multiaddr> more{addr("/ip4/127.0.0.1/tcp/2")};
      EXPECT_EQ(q.join(more), DialQueue::Joined::yes);
      EXPECT_FALSE(q.held());
      EXPECT_EQ(take_all(q, true), std::vector<std::string>{"/ip4/127.0.0.1/tcp/2"});
    } else {
      q.release();
      EXPECT_FALSE(q.held());
    }
    EXPECT_TRUE(q.finish_if_empty());
    EXPECT_TRUE(q.finished());
  }
  for (bool connected : {true, false}) {
    DialQueue q({addr("/ip4/127.0.0.1/tcp/1")});
    q.finish(connected);
    EXPECT_EQ(q.hold(), connected ? DialQueue::Joined::connected : DialQueue::Joined::failed);
    EXPECT_FALSE(q.held());
  }
}

}  // namespace
}  // namespace libp2p::swarm
