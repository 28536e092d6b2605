/*
 * Plays the whole world around a query engine by hand: a test starts a query, drives it, and
 * answers as the remote peers would. The host side writes down requests, reports and finished
 * queries, and the tests read their results from those lists. A query gets its record and quorum
 * after start and before its first drive. Answers carry the query id, peer and phase of the
 * recorded request, which ties them back to one step of one query. Time-outs run on the real
 * clock: a test sleeps until the engine's next wakeup and then drives what is due.
 */
#include "libp2p/protocols/kad/query_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "test_peers.hpp"

namespace libp2p::kad {
namespace {

using test::peer_n;

// Takes the peers by value, so the caller's list keeps its own order while the copy is sorted.
std::vector<PeerId> nearest_first(std::vector<PeerId> peers, const KadKey& target) {
  std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
    return KadKey::from_peer(a).distance(target) < KadKey::from_peer(b).distance(target);
  });
  return peers;
}

// The member around the engine, without a network: the known peers are the routing table,
// requests are written down, and the test answers them.
struct Host : QueryHost {
  struct Sent {
    QueryId query;
    PeerId peer;
    KadMessage message;
    QueryPhase phase;
    bool answered = false;
  };
  std::vector<PeerId> known;
  // A send to one of these returns false and leaves no entry in sent, so refused requests never
  // show up in the tests' counts.
  std::set<PeerId> unreachable;
  std::vector<Sent> sent;
  std::vector<OutboundQueryProgressed> reports;
  std::vector<std::pair<QueryId, bool>> finished;  // id, reported

  // Returns every known peer, unreachable ones included, and leaves it to the engine how many of
  // them to ask.
  std::vector<PeerId> closest_known(const KadKey& target) override { return nearest_first(known, target); }
  bool send(const Query& q, const PeerId& peer, KadMessage message, bool, QueryPhase phase) override {
    if (unreachable.contains(peer)) return false;
    sent.push_back({q.id, peer, std::move(message), phase});
    return true;
  }
  void progressed(OutboundQueryProgressed p) override { reports.push_back(std::move(p)); }
  void learnt_addresses(const PeerId&, std::span<const Multiaddr>) override {}
  KadPeer local_peer_info() const override { return KadPeer{peer_n(0), {}, ConnectionType::connected}; }
  void query_finished(QueryId id, QueryKind, bool reported) override { finished.emplace_back(id, reported); }

  // Looks at finished rather than reports, so it also works for a query that ends without
  // reporting.
  bool over(QueryId id) const {
    return std::any_of(finished.begin(), finished.end(), [&](const auto& f) { return f.first == id; });
  }
  // Index of the first unanswered request in `phase`, if any.
  std::optional<size_t> next_unanswered(QueryPhase phase) const {
    // Requests are kept in the order they were sent, so this finds the oldest one still open.
    for (size_t i = 0; i < sent.size(); ++i)
      if (!sent[i].answered && sent[i].phase == phase) return i;
    return std::nullopt;
  }
};

struct QueryEngineTest : ::testing::Test {
  // The engine must come after config and host, since members are built in declaration order and
  // it takes both. Tests later change config fields and assign a new value to host, and count on
  // the engine working with these same objects.
  KademliaConfig config;
  Host host;
  QueryEngine engine{peer_n(0), config, host};

  QueryEngineTest() {
    // Peers 1 to 5 are the remote ones; peer 0 is the local member.
    for (uint32_t i = 1; i <= 5; ++i) host.known.push_back(peer_n(i));
  }
  // Answers request `i` with `answer` (or a failure when none).
  void answer(size_t i, std::optional<KadMessage> answer) {
    auto& s = host.sent.at(i);
    s.answered = true;
    Result<std::optional<KadMessage>> r = std::move(answer);
    // At this point r always holds the optional, so only an empty one becomes an error. The engine
    // then sees a closed connection, not a reply without a message.
    if (!r->has_value()) r = fail(Errc::closed, "connection closed");
    engine.on_response(s.query, s.peer, s.phase, std::move(r));
  }
  // Every lookup request answered as a peer that knows nobody closer.
  void answer_lookups() {
    // The search starts afresh each turn because an answer can make the engine send further
    // requests. Each one is marked as answered, so none is taken twice.
    while (auto i = host.next_unanswered(QueryPhase::lookup)) {
      KadMessage m;
      m.type = host.sent[*i].message.type;
      m.key = host.sent[*i].message.key;
      answer(*i, m);
    }
  }
  QueryId put(size_t quorum) {
    Record rec{as_bytes_copy("k"), as_bytes_copy("v"), peer_n(0), std::nullopt};
    const QueryId id = engine.start(QueryKind::put_record, rec.key, true);
    // Record and quorum have to be in place before drive sends anything. The reference is not used
    // after that, as driving can already end a query and the engine drops finished ones.
    auto& q = *engine.find(id);
    q.record = rec;
    q.quorum = quorum;
    engine.drive(id);
    return id;
  }
  static Bytes as_bytes_copy(std::string_view s) { return Bytes(s.begin(), s.end()); }
  KadMessage stored(size_t i) const { return host.sent.at(i).message; }  // a put answered with itself
};

TEST_F(QueryEngineTest, PutStoresAtTheClosestAndEndsOnceItsQuorumStored) {
  const QueryId id = put(3);
  answer_lookups();
  std::vector<size_t> puts;
  for (size_t i = 0; i < host.sent.size(); ++i)
    if (host.sent[i].phase == QueryPhase::store) puts.push_back(i);
  // All five known peers get a put straight away, although a quorum of 3 would do.
  ASSERT_EQ(puts.size(), 5u);
  for (auto i : puts) EXPECT_EQ(host.sent[i].message.type, MessageType::put_value);

  // The answers run stored, failed, stored, stored. After three of them only two peers hold the
  // record, so the query must still be running.
  answer(puts[0], stored(puts[0]));
  answer(puts[1], std::nullopt);
  answer(puts[2], stored(puts[2]));
  EXPECT_FALSE(host.over(id));
  answer(puts[3], stored(puts[3]));  // the third to store it: done, the fifth not awaited
  ASSERT_TRUE(host.over(id));
  const auto& last = host.reports.back();
  EXPECT_TRUE(last.step.last);
  auto* r = std::get_if<query_result::PutRecord>(&last.result);
  ASSERT_TRUE(r && r->result);
  answer(puts[4], stored(puts[4]));  // late: nobody left to hear it
  EXPECT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(engine.size(), 0u);
}

TEST_F(QueryEngineTest, PutShortOfItsQuorumNamesThePeersThatStoredIt) {
  const QueryId id = put(4);
  answer_lookups();
  std::vector<PeerId> storing;
  // Two peers store and three fail, so a quorum of 4 is out of reach. The end is checked only
  // after the loop, which leaves open at which failure the engine gives up.
  while (auto i = host.next_unanswered(QueryPhase::store)) {
    const bool ok = storing.size() < 2;
    if (ok) storing.push_back(host.sent[*i].peer);
    answer(*i, ok ? std::optional(stored(*i)) : std::nullopt);
  }
  ASSERT_TRUE(host.over(id));
  auto* r = std::get_if<query_result::PutRecord>(&host.reports.back().result);
  ASSERT_TRUE(r && !r->result);
  EXPECT_EQ(r->result.error().kind, PutRecordError::Kind::quorum_failed);
  // A vector comparison, so the peers must be listed in the order in which they confirmed.
  EXPECT_EQ(r->result.error().success, storing);
  EXPECT_EQ(r->result.error().quorum, 4u);
  EXPECT_NE(r->result.error().debug().find("QuorumFailed"), std::string::npos);
}

TEST_F(QueryEngineTest, GetEndsWithTheFirstRecordAndCachesItAtTheClosestPeerThatLacked) {
  const auto key = as_bytes_copy("k");
  const QueryId id = engine.start(QueryKind::get_record, key, true);
  engine.drive(id);
  // With five peers known, the first drive fills every parallel slot. The test answers requests 0,
  // 1 and 2, so it needs a parallelism of at least three.
  ASSERT_EQ(host.sent.size(), config.parallelism);
  std::vector<PeerId> lacked;
  for (size_t i = 0; i < 2; ++i) {
    KadMessage none;
    none.type = MessageType::get_value;
    none.key = key;
    lacked.push_back(host.sent[i].peer);
    answer(i, none);
  }
  KadMessage found;
  found.type = MessageType::get_value;
  found.key = key;
  found.record = KadRecord{key, as_bytes_copy("v"), {}};
  // Taken after the two empty answers, which may have set off more lookups. What is added later is
  // then due to the found record alone.
  const size_t before = host.sent.size();
  answer(2, found);

  ASSERT_TRUE(host.over(id));
  // One report carries the record and a second one closes the query.
  ASSERT_EQ(host.reports.size(), 2u);
  auto* first = std::get_if<query_result::GetRecord>(&host.reports[0].result);
  ASSERT_TRUE(first && first->result && std::holds_alternative<FoundRecord>(*first->result));
  EXPECT_EQ(std::get<FoundRecord>(*first->result).record.peer, host.sent[2].peer);
  auto* end = std::get_if<query_result::GetRecord>(&host.reports[1].result);
  ASSERT_TRUE(end && end->result && host.reports[1].step.last);
  const auto sorted = nearest_first(lacked, KadKey::from_bytes(key));
  EXPECT_EQ(std::get<FinishedWithNoAdditionalRecord>(*end->result).cache_candidates, sorted);
  // One cache put (caching_max_peers), to the closest of those that lacked it.
  ASSERT_EQ(host.sent.size(), before + 1);
  EXPECT_EQ(host.sent.back().peer, sorted.front());
  EXPECT_EQ(host.sent.back().message.type, MessageType::put_value);
}

TEST_F(QueryEngineTest, UnreachablePeersAreSkippedAndSilentOnesEndInATimeOut) {
  // Nobody reachable: the lookup ends at once, with nobody found.
  host.unreachable.insert(host.known.begin(), host.known.end());
  const QueryId lone = engine.start(QueryKind::get_closest_peers, as_bytes_copy("k"), true);
  engine.drive(lone);
  ASSERT_TRUE(host.over(lone));
  auto* closest = std::get_if<query_result::GetClosestPeers>(&host.reports.back().result);
  // Finding nobody counts as success with an empty list, not as an error.
  ASSERT_TRUE(closest && closest->result);
  EXPECT_TRUE(closest->result->peers.empty());

  // Reachable but silent: the query runs out of time at its wakeup.
  host.unreachable.clear();
  config.query_timeout = std::chrono::milliseconds(20);
  const QueryId silent = engine.start(QueryKind::get_record, as_bytes_copy("k"), true);
  engine.drive(silent);
  EXPECT_FALSE(host.over(silent));
  // A wakeup may come before the query's own time-out, hence the loop. If the engine had no wakeup
  // left, the assertion would end the test instead of letting it spin.
  while (!host.over(silent)) {
    const auto at = engine.next_wakeup();
    ASSERT_TRUE(at);
    std::this_thread::sleep_until(*at);
    engine.drive_due(Clock::now());
  }
  auto* get = std::get_if<query_result::GetRecord>(&host.reports.back().result);
  ASSERT_TRUE(get && !get->result);
  EXPECT_EQ(get->result.error().kind, GetRecordError::Kind::timeout);
}

// A put or an announcement whose lookup still waits for a silent peer when its time runs
// short stores at the closest peers that answered, and ends as stored. Without the time kept
// for its stores, it ends in a time-out and nobody gets the record.
TEST_F(QueryEngineTest, StoreLookupOutOfTimeStoresAtThePeersThatAnswered) {
  struct Case {
    QueryKind kind;
    std::chrono::milliseconds reserve;
    bool stored;
  };
  const Case cases[] = {
      {QueryKind::add_provider, std::chrono::milliseconds(100), true},
      {QueryKind::put_record, std::chrono::milliseconds(100), true},
      {QueryKind::add_provider, std::chrono::milliseconds(0), false},
      {QueryKind::put_record, std::chrono::milliseconds(0), false},
  };
  for (const auto& c : cases) {
    // Puts both inputs in one number: the last three digits are the reserve, 100 or 000, and the
    // digits before them the kind.
    SCOPED_TRACE(static_cast<int>(c.kind) * 1000 + c.reserve.count());
    // Clears what the previous case recorded, and the known peers with it, so they are added
    // again.
    host = Host{};
    for (uint32_t i = 1; i <= 5; ++i) host.known.push_back(peer_n(i));
    config.query_timeout = std::chrono::milliseconds(300);
    config.store_phase_reserve = c.reserve;
    const auto key = as_bytes_copy("k");
    const QueryId id = engine.start(c.kind, key, true);
    auto& q = *engine.find(id);
    q.record = Record{key, as_bytes_copy("v"), peer_n(0), std::nullopt};
    // Two is below the four peers that will answer, so the silent one cannot decide whether a put
    // succeeds.
    q.quorum = 2;
    engine.drive(id);
    // The closest peer stays silent; the others answer as soon as they are asked.
    const PeerId silent = nearest_first(host.known, KadKey::from_bytes(key)).front();
    std::set<PeerId> answered;
    while (!host.over(id)) {
      bool any = false;
      // Goes by index and reads the size each time, because answering a lookup can append store
      // requests to this list.
      for (size_t i = 0; i < host.sent.size(); ++i) {
        auto& s = host.sent[i];
        if (s.answered || s.peer == silent) continue;
        any = true;
        if (s.phase == QueryPhase::lookup) {
          answered.insert(s.peer);
          KadMessage m;
          m.type = s.message.type;
          m.key = key;
          answer(i, m);
        } else {
          answer(i, c.kind == QueryKind::put_record ? std::optional(stored(i)) : std::optional(KadMessage{}));
        }
      }
      // Answers may have brought new requests, so scan again first. Sleeping makes sense only when
      // nothing but the silent peer is outstanding.
      if (any || host.over(id)) continue;
      const auto at = engine.next_wakeup();
      ASSERT_TRUE(at);
      std::this_thread::sleep_until(*at);
      engine.drive_due(Clock::now());
    }
    std::set<PeerId> stored_at;
    for (const auto& s : host.sent)
      if (s.phase == QueryPhase::store) stored_at.insert(s.peer);
    auto& last = host.reports.back();
    if (c.kind == QueryKind::put_record) {
      auto* r = std::get_if<query_result::PutRecord>(&last.result);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->result.has_value(), c.stored);
    } else {
      auto* r = std::get_if<query_result::StartProviding>(&last.result);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->result.has_value(), c.stored);
    }
    if (c.stored) {
      // Equal sets mean that each peer that answered was asked to store, and the silent one was
      // not.
      EXPECT_EQ(stored_at, answered);
      // Five known peers less the silent one. Without this check, two equally incomplete sets
      // would pass.
      EXPECT_EQ(answered.size(), 4u);
    } else {
      EXPECT_TRUE(stored_at.empty());
    }
  }
}

TEST_F(QueryEngineTest, BackgroundQueryReportsNothingAndFreesItsPlace) {
  const QueryId id = engine.start(QueryKind::republish_record, as_bytes_copy("k"), false);
  engine.find(id)->record = Record{as_bytes_copy("k"), as_bytes_copy("v"), std::nullopt, std::nullopt};
  engine.drive(id);
  // Counted while the lookup still waits and again after the end, to show that the place is held
  // and then given back.
  EXPECT_EQ(engine.background_running(), 1u);
  answer_lookups();
  while (auto i = host.next_unanswered(QueryPhase::store)) answer(*i, stored(*i));
  // The stores all succeed, yet the end shows only here and never in reports.
  ASSERT_EQ(host.finished.size(), 1u);
  EXPECT_EQ(host.finished[0], std::pair(id, false));
  EXPECT_TRUE(host.reports.empty());
  EXPECT_EQ(engine.background_running(), 0u);
}

}  // namespace
}  // namespace libp2p::kad
