/*
 * Checks what the address book keeps when it runs into its two limits: the second constructor
 * argument caps the peers, the third the addresses of one peer. Each test fills a book through
 * remember and reads it back through find. The order of the remember calls matters, since it
 * decides which peer is dropped.
 */
#include "libp2p/protocols/kad/address_book.hpp"

#include <gtest/gtest.h>

#include "test_peers.hpp"

namespace libp2p::kad {
namespace {

using test::peer_n;

Multiaddr addr(int port) { return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)); }

std::vector<Multiaddr> listed(const AddressBook& book, const PeerId& p) {
  auto found = book.find(p);
  return {found.begin(), found.end()};
}

TEST(AddressBook, KeepsTheFirstAddressesHeardOnceEachAndNeverTheLocalPeer) {
  AddressBook book(peer_n(0), 16, 3);
  const std::vector<Multiaddr> first{addr(1), addr(2), addr(1)};
  const std::vector<Multiaddr> later{addr(3), addr(4)};
  book.remember(peer_n(1), first);
  book.remember(peer_n(1), later);
  // Address 1 came twice but takes one place, so 3 fills the last of the three and 4 finds no
  // room.
  EXPECT_EQ(listed(book, peer_n(1)), (std::vector{addr(1), addr(2), addr(3)}));

  book.remember(peer_n(0), later);
  book.remember(peer_n(2), {});
  EXPECT_TRUE(book.find(peer_n(0)).empty());
  EXPECT_TRUE(book.find(peer_n(2)).empty());
  EXPECT_EQ(book.size(), 1u);
}

TEST(AddressBook, PeerLearntFirstGoesFirst) {
  AddressBook book(peer_n(0), 3, 8);
  const std::vector<Multiaddr> a{addr(1)};
  for (uint32_t p = 1; p <= 4; ++p) book.remember(peer_n(p), a);
  // Hearing of a peer again does not move it back in the line.
  book.remember(peer_n(2), a);
  // Peer 1 left when peer 4 came; the line is now 2, 3, 4, so peer 5 pushes out peer 2.
  book.remember(peer_n(5), a);
  EXPECT_EQ(book.size(), 3u);
  EXPECT_TRUE(book.find(peer_n(1)).empty());
  EXPECT_TRUE(book.find(peer_n(2)).empty());
  for (uint32_t p = 3; p <= 5; ++p) EXPECT_EQ(listed(book, peer_n(p)), a) << p;
}

TEST(AddressBook, ForgottenPeerLeavesTheLineAndLearntAgainTakesANewPlace) {
  AddressBook book(peer_n(0), 2, 8);
  const std::vector<Multiaddr> a{addr(1)};
  book.remember(peer_n(1), a);
  // Forgetting must also give up the place in line, or peer 1 would be dropped before peer 2
  // below.
  book.forget(peer_n(1));
  EXPECT_TRUE(book.find(peer_n(1)).empty());
  book.remember(peer_n(2), a);
  book.remember(peer_n(1), a);  // back, now behind peer 2
  EXPECT_EQ(listed(book, peer_n(1)), a);
  EXPECT_EQ(listed(book, peer_n(2)), a);
  book.remember(peer_n(3), a);  // peer 2 goes first
  EXPECT_TRUE(book.find(peer_n(2)).empty());
  EXPECT_EQ(listed(book, peer_n(1)), a);
  EXPECT_EQ(listed(book, peer_n(3)), a);
}

}  // namespace
}  // namespace libp2p::kad
