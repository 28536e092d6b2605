/*
 * Checks when the seen cache forgets ids, and which messages the message cache gossips, still
 * answers for and stops handing to a peer. Times are passed in and windows shifted by hand, so
 * nothing sleeps.
 */
#include <gtest/gtest.h>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/gossipsub/message_cache.hpp"
#include "libp2p/protocols/gossipsub/seen_cache.hpp"

namespace libp2p::gossipsub {
namespace {

using namespace std::chrono_literals;

pb::Message on_topic(const std::string& topic) {
  pb::Message m;
  m.set_topic(topic);
  return m;
}

TEST(SeenCache, RemembersForTheTtlOnly) {
  SeenCache seen(120s);
  TimePoint t0{};
  EXPECT_TRUE(seen.insert("a", t0));
  EXPECT_FALSE(seen.insert("a", t0 + 119s));  // duplicate within the ttl
  EXPECT_TRUE(seen.insert("b", t0 + 60s));
  // The deadline itself counts as expired, and the duplicate at 119s did not move it.
  EXPECT_FALSE(seen.contains("a", t0 + 120s));
  EXPECT_TRUE(seen.contains("b", t0 + 120s));
  EXPECT_TRUE(seen.insert("a", t0 + 121s));  // forgotten, so new again
  EXPECT_EQ(seen.size(), 2u);
  // b ran out at 60s + 120s; a, inserted again at 121s, lasts until 241s and is the one left.
  EXPECT_FALSE(seen.contains("b", t0 + 180s));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(MessageCache, GossipCoversTheNewestWindowsAndHistoryTheRest) {
  MessageCache cache(5, 3);
  // One message per heartbeat window, oldest first: m0 .. m5.
  for (int i = 0; i <= 5; ++i) {
    if (i > 0) cache.shift();
    EXPECT_TRUE(cache.put("m" + std::to_string(i), on_topic(i % 2 ? "odd" : "even")));
  }
  EXPECT_FALSE(cache.put("m5", on_topic("odd")));

  // Gossip covers the newest three windows, m5, m4 and m3, newest first; m1 is odd too but lies
  // outside them.
  EXPECT_EQ(cache.gossip_ids("odd"), (std::vector<MessageId>{"m5", "m3"}));
  EXPECT_EQ(cache.gossip_ids("even"), (std::vector<MessageId>{"m4"}));
  EXPECT_EQ(cache.gossip_ids("none"), std::vector<MessageId>{});

  // Five windows held: m0 has gone, m1 is still answerable though no longer gossiped.
  EXPECT_EQ(cache.get("m0"), nullptr);
  ASSERT_NE(cache.get("m1"), nullptr);
  EXPECT_EQ(cache.get("m1")->topic(), "odd");
  // The sixth shift pushes out m1, as the fifth did m0.
  cache.shift();
  EXPECT_EQ(cache.get("m1"), nullptr);
}

TEST(MessageCache, AnswersEachPeerAtMostTheRetransmissionLimit) {
  MessageCache cache(5, 3);
  cache.put("x", on_topic("t"));
  // Different fixed seeds give two distinct, repeatable peer ids.
  auto a = PeerId::from_public_key(crypto::Ed25519Keypair::from_seed(Bytes(32, 1)).public_key());
  auto b = PeerId::from_public_key(crypto::Ed25519Keypair::from_seed(Bytes(32, 2)).public_key());
  for (int i = 0; i < 3; ++i) EXPECT_NE(cache.get_for_peer("x", a, 3), nullptr) << i;
  EXPECT_EQ(cache.get_for_peer("x", a, 3), nullptr);
  // The limit is counted per peer, so a using up its three answers leaves b's untouched.
  EXPECT_NE(cache.get_for_peer("x", b, 3), nullptr);
  EXPECT_EQ(cache.get_for_peer("missing", b, 3), nullptr);
}

}  // namespace
}  // namespace libp2p::gossipsub
