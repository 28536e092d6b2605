#include "engine/src/dht/explicit_gossip_peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "libp2p/crypto/ed25519.hpp"

namespace vorsel {
namespace {

using libp2p::PeerId;
namespace gs = libp2p::gossipsub;

PeerId random_peer() { return PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::generate().public_key()); }

// Seeds stay explicit (and are dialled again while absent); a peer that connected and left,
// or one discovered whose dial failed, stops being explicit and is never dialled again.
TEST(ExplicitGossipPeers, OnlySeedsOutliveTheirConnections) {
  auto key = libp2p::crypto::Ed25519Keypair::generate();
  auto gossip = std::make_shared<gs::GossipsubBehaviour>(gs::GossipsubConfig{}, gs::MessageAuthor::from_ed25519(key));
  const PeerId seed = random_peer(), visitor = random_peer(), found = random_peer(), busy = random_peer();
  ExplicitGossipPeers peers(gossip, {seed});
  auto& router = gossip->router();

  for (const auto& p : {seed, visitor, busy}) peers.connected(p);
  peers.discovered(found);
  for (const auto& p : {seed, visitor, found, busy}) EXPECT_TRUE(router.is_explicit_peer(p));

  peers.connection_closed(visitor, 1);  // another connection remains
  EXPECT_TRUE(router.is_explicit_peer(visitor));
  peers.connection_closed(visitor, 0);
  peers.connection_closed(seed, 0);
  peers.dial_failed(found, false);
  peers.dial_failed(busy, true);  // a further dial failed; the peer is still connected
  EXPECT_FALSE(router.is_explicit_peer(visitor));
  EXPECT_FALSE(router.is_explicit_peer(found));
  EXPECT_TRUE(router.is_explicit_peer(seed));
  EXPECT_TRUE(router.is_explicit_peer(busy));

  (void)router.take_dial_requests();
  for (size_t i = 0; i < router.config().check_explicit_peers_ticks; ++i) router.heartbeat();
  auto dials = router.take_dial_requests();
  std::sort(dials.begin(), dials.end());
  std::vector<PeerId> expected{seed, busy};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dials, expected);
}

}  // namespace
}  // namespace vorsel
