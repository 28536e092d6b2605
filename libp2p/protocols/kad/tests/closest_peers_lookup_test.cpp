/*
 * Runs the lookup against simulated peers, with no sockets and no real clock. The lookup is a
 * state machine: next names a peer to contact, says to wait or says that it has ended, and
 * on_success and on_failure feed the outcomes back. The larger tests let drive play the network's
 * part and compare the results with a plain sort of all peers; the smaller ones call next by hand
 * to pin down single steps. Time moves only when a later time point is passed in.
 */
#include "libp2p/protocols/kad/closest_peers_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "test_peers.hpp"

namespace libp2p::kad {
namespace {

using test::peer_n;
using State = ClosestPeersLookup::State;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
constexpr auto kQueryTimeout = std::chrono::seconds(15);

std::vector<PeerId> sorted_by_distance(std::vector<PeerId> peers, const KadKey& target) {
  std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
    return KadKey::from_peer(a).distance(target) < KadKey::from_peer(b).distance(target);
  });
  return peers;
}

// A simulated network: every peer holds a Kademlia-shaped view (at most `per_bucket` peers
// in each of its buckets, picked at random) and answers with the 20 peers of its view
// closest to the target. Some peers fail, some never answer.
struct Network {
  std::vector<PeerId> peers;
  std::map<PeerId, std::vector<PeerId>> knows;
  std::set<PeerId> failing, silent;

  explicit Network(size_t n, size_t per_bucket, uint32_t seed = 1) {
    for (uint32_t i = 1; i <= n; ++i) peers.push_back(peer_n(i));
    std::mt19937 rng(seed);
    for (const auto& p : peers) {
      auto others = peers;
      std::shuffle(others.begin(), others.end(), rng);
      std::map<size_t, size_t> filled;
      for (const auto& q : others) {
        // A peer's distance to itself has no bucket, so nobody knows itself. The count goes up for
        // refused peers too, which leaves the first per_bucket of the shuffled order in each
        // bucket.
        auto b = KadKey::from_peer(p).distance(KadKey::from_peer(q)).bucket_index();
        if (b && filled[*b]++ < per_bucket) knows[p].push_back(q);
      }
    }
  }
  std::vector<PeerId> answer(const PeerId& p, const KadKey& target) {
    auto s = sorted_by_distance(knows[p], target);
    if (s.size() > 20) s.erase(s.begin() + 20, s.end());
    return s;
  }
};

struct Run {
  size_t max_in_flight = 0;
  size_t contacted = 0;
  State end = State::waiting;
};

// Drives the lookup the way the behaviour does: answers arrive in order, one at a time.
Run drive(ClosestPeersLookup& q, Network& net, Clock::time_point now) {
  Run r;
  std::deque<PeerId> outstanding;
  // The bound turns a lookup that never ends into a test failure instead of a hang.
  for (int guard = 0; guard < 100'000; ++guard) {
    // next is asked again until it stops naming peers, so the free slots are filled before an
    // answer is delivered.
    auto step = q.next(now);
    if (step.state == State::contact) {
      ++r.contacted;
      // A silent peer is contacted but never queued, so only the passing of time can free its
      // slot.
      if (!net.silent.contains(*step.peer)) outstanding.push_back(*step.peer);
      r.max_in_flight = std::max(r.max_in_flight, q.in_flight());
      continue;
    }
    if (step.state == State::finished || step.state == State::timed_out) {
      r.end = step.state;
      return r;
    }
    if (outstanding.empty()) {
      now = q.next_wakeup();  // only silent peers left: let their time run out
      continue;
    }
    const PeerId p = outstanding.front();
    outstanding.pop_front();
    if (net.failing.contains(p))
      q.on_failure(p);
    else
      q.on_success(p, net.answer(p, q.target()));
  }
  ADD_FAILURE() << "lookup never ended";
  return r;
}

TEST(ClosestPeersLookup, FindsTheTrueClosestPeersWithinParallelism) {
  Network net(300, 20);
  for (uint32_t probe : {1000u, 2000u, 3000u}) {
    const auto target = KadKey::from_peer(peer_n(probe));
    // Five seeds out of 300 peers: the others have to be learnt from answers.
    std::vector<PeerId> seeds(net.peers.begin(), net.peers.begin() + 5);
    ClosestPeersLookup q(target, seeds, {}, t0 + kQueryTimeout);
    auto r = drive(q, net, t0);
    EXPECT_EQ(r.end, State::finished);
    EXPECT_LE(r.max_in_flight, 3u);
    auto expected = sorted_by_distance(net.peers, target);
    expected.erase(expected.begin() + 20, expected.end());
    EXPECT_EQ(q.results(), expected) << "probe " << probe;
    EXPECT_LT(r.contacted, net.peers.size());  // it converged, it did not ask everyone
  }
}

TEST(ClosestPeersLookup, FailedAndSilentPeersAreLeftOut) {
  Network net(120, 20, 7);
  const auto target = KadKey::from_peer(peer_n(5000));
  const auto closest = sorted_by_distance(net.peers, target);
  net.failing = {closest[0], closest[3]};
  net.silent = {closest[1]};
  // All 120 peers are seeds, so the three bad ones are known from the start and must drop out by
  // their outcome. Without closest[0], closest[1] and closest[3], the 20 results reach as far as
  // closest[22].
  ClosestPeersLookup q(target, net.peers, {}, t0 + kQueryTimeout);
  auto r = drive(q, net, t0);
  EXPECT_EQ(r.end, State::finished);
  std::vector<PeerId> expected;
  for (const auto& p : closest)
    if (!net.failing.contains(p) && !net.silent.contains(p) && expected.size() < 20) expected.push_back(p);
  EXPECT_EQ(q.results(), expected);
}

TEST(ClosestPeersLookup, SilentPeerFreesItsSlotAfterRequestTimeoutAndMayStillAnswer) {
  std::vector<PeerId> peers;
  for (uint32_t i = 1; i <= 4; ++i) peers.push_back(peer_n(i));
  const auto target = KadKey::from_peer(peer_n(99));
  // With a single slot, the first peer's silence holds up the second until 10 s have passed.
  ClosestPeersLookup q(target, peers, {.parallelism = 1, .num_results = 20, .request_timeout = 10s},
                       t0 + kQueryTimeout);
  auto first = q.next(t0);
  ASSERT_EQ(first.state, State::contact);
  EXPECT_EQ(q.next(t0 + 9s).state, State::waiting);  // slot held
  EXPECT_EQ(q.next_wakeup(), t0 + 10s);
  auto second = q.next(t0 + 10s);  // slot freed by the time-out
  ASSERT_EQ(second.state, State::contact);
  EXPECT_NE(*second.peer, *first.peer);
  q.on_success(*first.peer, {});  // late answer still counts
  // The second peer has not answered yet, so the results hold the late one alone.
  EXPECT_EQ(q.results(), std::vector<PeerId>{*first.peer});
}

TEST(ClosestPeersLookup, EndsWhenEveryKnownPeerWasAsked) {
  std::vector<PeerId> peers = {peer_n(1), peer_n(2)};
  ClosestPeersLookup q(KadKey::from_peer(peer_n(3)), peers, {}, t0 + kQueryTimeout);
  ASSERT_EQ(q.next(t0).state, State::contact);
  ASSERT_EQ(q.next(t0).state, State::contact);
  // Nobody is left to contact, yet the two pending answers could still name new peers, so the
  // lookup waits instead of ending.
  EXPECT_EQ(q.next(t0).state, State::waiting);
  q.on_success(peers[0], std::vector{peers[1]});  // names a peer already asked
  q.on_failure(peers[1]);
  EXPECT_EQ(q.next(t0).state, State::finished);
  EXPECT_EQ(q.results(), std::vector<PeerId>{peers[0]});

  // With no seeds there is no answer to wait for, so the first call already ends the lookup.
  ClosestPeersLookup empty(KadKey::from_peer(peer_n(3)), {}, {}, t0 + kQueryTimeout);
  EXPECT_EQ(empty.next(t0).state, State::finished);
}

TEST(ClosestPeersLookup, QueryDeadlineAndStrayAnswers) {
  std::vector<PeerId> peers = {peer_n(1)};
  ClosestPeersLookup q(KadKey::from_peer(peer_n(3)), peers, {}, t0 + kQueryTimeout);
  ASSERT_EQ(q.next(t0).state, State::contact);
  q.on_success(peer_n(42), std::vector{peer_n(43)});  // never asked: ignored
  EXPECT_EQ(q.succeeded_count(), 0u);
  // The deadline itself counts as expired: at exactly 15 s the lookup has timed out.
  EXPECT_EQ(q.next(t0 + kQueryTimeout).state, State::timed_out);
  EXPECT_TRUE(q.timed_out());
  q.on_success(peers[0], {});  // after the end: ignored
  EXPECT_TRUE(q.results().empty());
}

TEST(ClosestPeersLookup, AnAnswerAddsAtMostNumResultsPeers) {
  std::vector<PeerId> flood;
  for (uint32_t i = 100; i < 1100; ++i) flood.push_back(peer_n(i));
  // A parallelism of 1000 keeps the slots from being the limit, so the count below shows how many
  // of the 1000 named peers were taken in.
  ClosestPeersLookup q(KadKey::from_peer(peer_n(3)), std::vector{peer_n(1)},
                       {.parallelism = 1000, .num_results = 20}, t0 + kQueryTimeout);
  ASSERT_EQ(q.next(t0).state, State::contact);
  q.on_success(peer_n(1), flood);
  size_t contacts = 0;
  while (q.next(t0).state == State::contact) ++contacts;
  EXPECT_EQ(contacts, 20u);
}

}  // namespace
}  // namespace libp2p::kad
