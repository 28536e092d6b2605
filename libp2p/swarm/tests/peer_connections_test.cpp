// A member's connections by peer: the one used for a peer is the oldest still open, unless
// a later one came as the one both sides keep.

#include "libp2p/swarm/peer_connections.hpp"

#include <gtest/gtest.h>

#include "libp2p/crypto/ed25519.hpp"

namespace libp2p::swarm {
namespace {

PeerId some_peer() { return PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key()); }

TEST(PeerConnections, UsesTheOldestOpenConnection) {
  PeerConnections conns;
  const PeerId peer = some_peer();
  EXPECT_FALSE(conns.connection_to(peer));
  EXPECT_TRUE(conns.add(peer, ConnectionId{7}));   // the first
  EXPECT_FALSE(conns.add(peer, ConnectionId{9}));
  EXPECT_FALSE(conns.add(peer, ConnectionId{7}));  // listed once
  EXPECT_EQ(conns.connection_to(peer), ConnectionId{7});
  EXPECT_FALSE(conns.remove(peer, ConnectionId{7}));
  EXPECT_EQ(conns.connection_to(peer), ConnectionId{9});
  EXPECT_TRUE(conns.remove(peer, ConnectionId{9}));  // the last
  EXPECT_FALSE(conns.contains(peer));
  EXPECT_FALSE(conns.connection_to(peer));
  EXPECT_FALSE(conns.remove(peer, ConnectionId{9}));  // gone already
}

TEST(PeerConnections, UsesAPreferredConnectionFromItsArrivalOn) {
  PeerConnections conns;
  const PeerId peer = some_peer();
  EXPECT_TRUE(conns.add(peer, ConnectionId{3}));
  EXPECT_FALSE(conns.add(peer, ConnectionId{5}, true));
  EXPECT_EQ(conns.connection_to(peer), ConnectionId{5});
  EXPECT_FALSE(conns.add(peer, ConnectionId{6}));  // an ordinary later one changes nothing
  EXPECT_EQ(conns.connection_to(peer), ConnectionId{5});
  EXPECT_FALSE(conns.remove(peer, ConnectionId{3}));  // the duplicate goes
  EXPECT_EQ(conns.connection_to(peer), ConnectionId{5});
  EXPECT_FALSE(conns.remove(peer, ConnectionId{5}));
  EXPECT_EQ(conns.connection_to(peer), ConnectionId{6});
}

}  // namespace
}  // namespace libp2p::swarm
