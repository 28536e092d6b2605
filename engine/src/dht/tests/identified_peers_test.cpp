#include "engine/src/dht/identified_peers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "libp2p/crypto/ed25519.hpp"

namespace vorsel {
namespace {

using libp2p::Multiaddr;
using libp2p::PeerId;

PeerId fresh_peer() { return PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::generate().public_key()); }
Multiaddr addr(int n) { return Multiaddr::from_tcp("10.0.0." + std::to_string(n), 4001); }

// Addresses are kept once each, in the order first learnt, up to the per-peer bound.
TEST(IdentifiedPeers, AddressesKeepTheirFirstOrderWithoutDuplicatesUpToTheBound) {
  IdentifiedPeers book(8, 3);
  const PeerId p = fresh_peer();
  EXPECT_FALSE(book.contains(p));
  EXPECT_TRUE(book.addresses(p).empty());
  const std::vector<Multiaddr> first{addr(1), addr(2), addr(1)};
  book.identified(p, first);
  const std::vector<Multiaddr> later{addr(3), addr(2), addr(4)};
  book.identified(p, later);
  EXPECT_TRUE(book.contains(p));
  auto got = book.addresses(p);
  EXPECT_EQ(std::vector<Multiaddr>(got.begin(), got.end()), (std::vector<Multiaddr>{addr(1), addr(2), addr(3)}));
  book.identified(fresh_peer(), {});
  EXPECT_EQ(book.size(), 2u) << "a peer that listed no address is identified all the same";
}

// A crowd of fresh identities pushes out the peers identified longest ago, while a peer
// that identifies again (as connected peers do every interval) stays.
TEST(IdentifiedPeers, FreshIdentitiesPushOutThePeersHeardFromLongestAgo) {
  IdentifiedPeers book(4, 8);
  const PeerId kept = fresh_peer(), dropped = fresh_peer();
  const std::vector<Multiaddr> a{addr(1)};
  book.identified(dropped, a);
  book.identified(kept, a);
  for (int i = 0; i < 100; ++i) {
    book.identified(fresh_peer(), a);
    book.identified(kept, a);
  }
  EXPECT_EQ(book.size(), 4u);
  EXPECT_TRUE(book.contains(kept));
  EXPECT_FALSE(book.contains(dropped));
  EXPECT_TRUE(book.addresses(dropped).empty());
}

}  // namespace
}  // namespace vorsel
