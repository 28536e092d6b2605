#include "libp2p/protocols/kad/routing_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_peers.hpp"

namespace libp2p::kad {
namespace {

using test::peer_n;
constexpr auto kPending = std::chrono::seconds(60);

struct Fixture : ::testing::Test {
  PeerId local = peer_n(0);
  Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

  // Peers that all fall into the far bucket (255) of `local`: half of all ids do.
  std::vector<PeerId> far_bucket_peers(size_t n) {
    std::vector<PeerId> out;
    const auto lk = KadKey::from_peer(local);
    for (uint32_t i = 1; out.size() < n; ++i) {
      auto p = peer_n(i);
      if (lk.distance(KadKey::from_peer(p)).bucket_index() == 255u) out.push_back(p);
    }
    return out;
  }
};

using Kind = InsertOutcome::Kind;

TEST_F(Fixture, LocalPeerNeverEnters) {
  RoutingTable t(local, 20, kPending);
  EXPECT_EQ(t.update(local, {}, EntryStatus::connected, t0).kind, Kind::local);
  EXPECT_EQ(t.size(), 0u);
}

TEST_F(Fixture, DisconnectedBeforeConnectedEachLeastRecentFirst) {
  RoutingTable t(local, 20, kPending);
  auto p = far_bucket_peers(4);
  t.update(p[0], {}, EntryStatus::connected, t0);
  t.update(p[1], {}, EntryStatus::disconnected, t0);
  t.update(p[2], {}, EntryStatus::connected, t0);
  t.update(p[3], {}, EntryStatus::disconnected, t0);
  // p0 seen again: most recent of the connected ones.
  EXPECT_EQ(t.update(p[0], {}, EntryStatus::connected, t0).kind, Kind::updated);
  std::vector<PeerId> order;
  for (const auto& e : t.bucket(255)) order.push_back(e.peer);
  EXPECT_EQ(order, (std::vector<PeerId>{p[1], p[3], p[2], p[0]}));

  // Addresses accumulate without duplicates.
  const auto a = *Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
  const auto b = *Multiaddr::parse("/ip4/127.0.0.1/tcp/2");
  t.update(p[1], std::vector{a}, EntryStatus::disconnected, t0);
  t.update(p[1], std::vector{a, b}, EntryStatus::disconnected, t0);
  EXPECT_EQ(t.find(p[1])->addresses, (std::vector{a, b}));
}

TEST_F(Fixture, FullBucketOfConnectedPeersRefusesNewcomer) {
  RoutingTable t(local, 20, kPending);
  auto p = far_bucket_peers(21);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(t.update(p[i], {}, EntryStatus::connected, t0).kind, Kind::inserted);
  EXPECT_EQ(t.update(p[20], {}, EntryStatus::connected, t0).kind, Kind::full);
  EXPECT_FALSE(t.pending(255));
  EXPECT_EQ(t.size(), 20u);
}

// Each case: a full bucket whose least recently seen entry is disconnected gets a pending
// newcomer; what happens before the time-out decides whether it replaces that entry.
TEST_F(Fixture, PendingEntryReplacesStaleEntryOnlyAfterTimeout) {
  enum class Meanwhile { nothing, candidate_reconnects, candidate_removed, all_reconnect };
  struct Case {
    Meanwhile meanwhile;
    bool newcomer_enters;
    bool candidate_stays;
  };
  const Case cases[] = {
      {Meanwhile::nothing, true, false},
      {Meanwhile::candidate_reconnects, false, true},
      {Meanwhile::candidate_removed, true, false},
  };
  for (const auto& c : cases) {
    RoutingTable t(local, 3, kPending);
    auto p = far_bucket_peers(5);
    t.update(p[0], {}, EntryStatus::disconnected, t0);
    t.update(p[1], {}, EntryStatus::connected, t0);
    t.update(p[2], {}, EntryStatus::connected, t0);
    auto r = t.update(p[3], {}, EntryStatus::connected, t0);
    ASSERT_EQ(r.kind, Kind::pending);
    EXPECT_EQ(r.evict_candidate, p[0]);
    // A second newcomer must wait for the pending slot.
    EXPECT_EQ(t.update(p[4], {}, EntryStatus::connected, t0).kind, Kind::full);

    if (c.meanwhile == Meanwhile::candidate_reconnects) t.set_status(p[0], EntryStatus::connected, t0 + 1s);
    if (c.meanwhile == Meanwhile::candidate_removed) EXPECT_TRUE(t.remove(p[0]));

    EXPECT_TRUE(t.apply_pending(t0 + kPending - 1s).empty());
    auto entered = t.apply_pending(t0 + kPending);
    const bool now_in = t.contains(p[3]);
    EXPECT_EQ(now_in, c.newcomer_enters) << int(c.meanwhile);
    EXPECT_EQ(t.contains(p[0]), c.candidate_stays) << int(c.meanwhile);
    EXPECT_FALSE(t.pending(255));
    EXPECT_LE(t.bucket(255).size(), 3u);
    if (c.meanwhile == Meanwhile::nothing) EXPECT_EQ(entered, std::vector<PeerId>{p[3]});
  }
}

// A full bucket whose least recently seen entry was connected a short while ago: that entry
// counts as alive, so a newcomer is turned away without the entry being dialled to test it.
// Once it has been away longer, or if it was never connected, the newcomer waits as pending.
TEST_F(Fixture, RecentlyConnectedEntryIsNotTestedForANewcomer) {
  constexpr auto kAlive = std::chrono::minutes(10);
  struct Case {
    bool was_connected;
    Clock::duration away;  // since its disconnection when the newcomer shows up
    Kind newcomer;
  };
  const Case cases[] = {
      {true, 1s, Kind::full},
      {true, kAlive - 1s, Kind::full},
      {true, kAlive, Kind::pending},
      {false, 1s, Kind::pending},
  };
  for (const auto& c : cases) {
    RoutingTable t(local, 2, kPending, 8, kAlive);
    auto p = far_bucket_peers(3);
    t.update(p[0], {}, c.was_connected ? EntryStatus::connected : EntryStatus::disconnected, t0);
    t.update(p[1], {}, EntryStatus::connected, t0);
    if (c.was_connected) t.set_status(p[0], EntryStatus::disconnected, t0);
    auto r = t.update(p[2], {}, EntryStatus::connected, t0 + c.away);
    EXPECT_EQ(r.kind, c.newcomer) << c.was_connected << " " << c.away.count();
    if (c.newcomer == Kind::pending) {
      EXPECT_EQ(r.evict_candidate, p[0]);
    } else {
      EXPECT_FALSE(r.evict_candidate);
      EXPECT_FALSE(t.pending(255));
    }
    EXPECT_TRUE(t.contains(p[0]));
  }
  // An entry that stays connected is seen at each update: the window runs from its end.
  RoutingTable t(local, 1, kPending, 8, kAlive);
  auto p = far_bucket_peers(2);
  t.update(p[0], {}, EntryStatus::connected, t0);
  t.update(p[0], {}, EntryStatus::connected, t0 + std::chrono::hours(1));
  t.set_status(p[0], EntryStatus::disconnected, t0 + std::chrono::hours(2));
  EXPECT_EQ(t.update(p[1], {}, EntryStatus::connected, t0 + std::chrono::hours(2) + kAlive - 1s).kind, Kind::full);
  EXPECT_EQ(t.update(p[1], {}, EntryStatus::connected, t0 + std::chrono::hours(2) + kAlive).kind, Kind::pending);
}

// A peer that names ever more addresses (identify pushes, any time) keeps only its newest.
TEST_F(Fixture, EntryKeepsItsNewestAddressesUpToTheCap) {
  RoutingTable t(local, 20, kPending, 8);
  auto p = far_bucket_peers(3);
  std::vector<Multiaddr> flood;
  for (int i = 0; i < 1'000; ++i) flood.push_back(Multiaddr::from_tcp("10.0.0.1", static_cast<uint16_t>(1'000 + i)));
  const std::vector<Multiaddr> newest(flood.end() - 8, flood.end());

  for (const auto& a : flood) t.update(p[0], std::span(&a, 1), EntryStatus::disconnected, t0);
  EXPECT_EQ(t.find(p[0])->addresses, newest);
  t.update(p[1], flood, EntryStatus::connected, t0);
  EXPECT_EQ(t.find(p[1])->addresses, newest);

  // One seen again counts as the newest; the oldest makes room for a new one.
  t.update(p[0], std::span(&flood[992], 1), EntryStatus::disconnected, t0);
  auto again = std::vector<Multiaddr>(flood.end() - 7, flood.end());
  again.push_back(flood[992]);
  EXPECT_EQ(t.find(p[0])->addresses, again);
  t.update(p[0], std::span(&flood[0], 1), EntryStatus::disconnected, t0);
  EXPECT_EQ(t.find(p[0])->addresses.front(), flood[994]);
  EXPECT_EQ(t.find(p[0])->addresses.back(), flood[0]);

  // A pending entry is held to the same bound.
  RoutingTable one(local, 1, kPending, 8);
  one.update(p[0], {}, EntryStatus::disconnected, t0);
  ASSERT_EQ(one.update(p[2], {}, EntryStatus::connected, t0).kind, Kind::pending);
  for (const auto& a : flood) one.update(p[2], std::span(&a, 1), EntryStatus::connected, t0);
  EXPECT_EQ(one.pending(255)->addresses, newest);
}

TEST_F(Fixture, ClosestMatchesBruteForce) {
  RoutingTable t(local, 20, kPending);
  std::vector<PeerId> all;
  for (uint32_t i = 1; i <= 300; ++i) {
    auto p = peer_n(i);
    if (t.update(p, {}, EntryStatus::connected, t0).kind == Kind::inserted) all.push_back(p);
  }
  ASSERT_GT(all.size(), 40u);
  for (uint32_t probe : {5u, 77u, 4242u}) {
    const auto target = KadKey::from_peer(peer_n(probe));
    auto expected = all;
    std::sort(expected.begin(), expected.end(), [&](const PeerId& a, const PeerId& b) {
      return KadKey::from_peer(a).distance(target) < KadKey::from_peer(b).distance(target);
    });
    expected.erase(expected.begin() + 20, expected.end());
    std::vector<PeerId> got;
    for (const auto& e : t.closest(target, 20)) got.push_back(e.peer);
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(t.closest(KadKey::from_peer(local), 1000).size(), all.size());
}

}  // namespace
}  // namespace libp2p::kad
