// The client against the js bootstrap peer's rendezvous server.

#include "libp2p/protocols/rendezvous/tests/rendezvous_fixture.hpp"
#include "tests/bootstrap/bootstrap_peer.hpp"

namespace libp2p::rendezvous::test {
namespace {

class RendezvousInteropTest : public RendezvousTest {
 protected:
  void SetUp() override {
    if (auto why = bootstrap::bootstrap_peer_unavailable()) GTEST_SKIP() << *why;
    auto started = bootstrap::BootstrapPeer::start();
    ASSERT_TRUE(started) << started.error().full();
    js_ = std::move(*started);
    auto addr = Multiaddr::parse(js_->addrs().at(0));
    ASSERT_TRUE(addr) << js_->addrs().at(0);
    point_addr_ = *addr;
    point_ = *point_addr_.last_peer_id();
  }
  void TearDown() override {
    if (js_) js_->stop();
  }

  Node& connected_client() {
    auto& n = add(false);
    connect(n, point_addr_);
    return n;
  }

  std::unique_ptr<bootstrap::BootstrapPeer> js_;
  Multiaddr point_addr_;
  std::optional<PeerId> point_;
};

TEST_F(RendezvousInteropTest, RegisterAndDiscoverThroughJsServer) {
  auto& alice = connected_client();
  auto& bob = connected_client();
  auto& carol = connected_client();
  // One after the other: the order of registration decides what a limited discovery brings.
  ASSERT_TRUE(alice.client->register_namespace(ns("vorsel"), *point_));
  auto a = wait_for<Registered>(alice);
  ASSERT_TRUE(a) << (alice.all<RegisterFailed>().empty() ? "" : alice.all<RegisterFailed>()[0].reason);
  ASSERT_TRUE(bob.client->register_namespace(ns("vorsel"), *point_, 3600));
  auto b = wait_for<Registered>(bob);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->rendezvous_node, *point_);
  EXPECT_EQ(a->ns.str(), "vorsel");
  EXPECT_GT(a->ttl, 0u);
  EXPECT_EQ(b->ttl, 3600u);

  carol.client->discover(ns("vorsel"), std::nullopt, std::nullopt, *point_);
  auto d = wait_for<Discovered>(carol);
  ASSERT_TRUE(d) << (carol.all<DiscoverFailed>().empty() ? "" : carol.all<DiscoverFailed>()[0].reason);
  EXPECT_EQ(d->rendezvous_node, *point_);
  auto found = peers_of(*d);
  std::sort(found.begin(), found.end());
  std::vector<PeerId> expected{alice.id(), bob.id()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  for (const auto& r : d->registrations) {
    const Node& owner = r.peer == alice.id() ? alice : bob;
    EXPECT_EQ(r.addresses, std::vector<Multiaddr>{owner.listen});
  }

  // With a limit and the server's cookie: this server answers newest first, and a cookie
  // then brings only registrations made after it.
  carol.client->discover(ns("vorsel"), std::nullopt, 1, *point_);
  auto first = wait_for<Discovered>(carol, 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(peers_of(*first), std::vector<PeerId>{bob.id()});
  carol.client->discover(ns("vorsel"), first->cookie, std::nullopt, *point_);
  auto none = wait_for<Discovered>(carol, 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->registrations.empty());

  auto& dave = connected_client();
  ASSERT_TRUE(dave.client->register_namespace(ns("vorsel"), *point_));
  ASSERT_TRUE(wait_for<Registered>(dave));
  carol.client->discover(ns("vorsel"), none->cookie, std::nullopt, *point_);
  auto fresh = wait_for<Discovered>(carol, 4);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(peers_of(*fresh), std::vector<PeerId>{dave.id()});
}

}  // namespace
}  // namespace libp2p::rendezvous::test
