// The client against the js bootstrap peer's rendezvous server, and beside js peers that
// register and discover there with the js client.

#include "libp2p/protocols/rendezvous/tests/rendezvous_fixture.hpp"
#include "tests/bootstrap/bootstrap_peer.hpp"
#include "tests/bootstrap/rendezvous_peer.hpp"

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
    if (js_client_) HasFailure() ? js_client_->kill() : js_client_->stop();
    if (js_) js_->stop();
  }

  bootstrap::RendezvousPeer& js_client() {
    auto started = bootstrap::RendezvousPeer::start();
    EXPECT_TRUE(started) << started.error().full();
    js_client_ = std::move(*started);
    return *js_client_;
  }

  Node& connected_client() {
    auto& n = add(false);
    connect(n, point_addr_);
    return n;
  }

  std::unique_ptr<bootstrap::BootstrapPeer> js_;
  std::unique_ptr<bootstrap::RendezvousPeer> js_client_;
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

// A js peer's registration carries the envelope form js writes; we verify it, find its
// addresses and reach it there.
TEST_F(RendezvousInteropTest, JsPeersRegistrationIsDiscoveredVerifiedAndDialled) {
  auto& js = js_client();
  auto registered = js.call("register", {{"point", point_addr_.to_string()}, {"ns", "vorsel"}});
  ASSERT_TRUE(registered["ok"]) << registered.dump();
  auto js_id = PeerId::from_string(js.peer_id());
  ASSERT_TRUE(js_id);

  auto& carol = connected_client();
  carol.client->discover(ns("vorsel"), std::nullopt, std::nullopt, *point_);
  auto d = wait_for<Discovered>(carol);
  ASSERT_TRUE(d);
  for (const auto& why : d->dropped) ADD_FAILURE() << "dropped: " << why.reason;
  ASSERT_EQ(peers_of(*d), std::vector<PeerId>{*js_id});
  std::vector<std::string> found;
  for (const auto& a : d->registrations[0].addresses) found.push_back(a.without_trailing_p2p().to_string());
  EXPECT_EQ(found, std::vector<std::string>{js.tcp_addr()});

  ASSERT_TRUE(carol.swarm->dial(d->registrations[0].addresses.at(0).without_trailing_p2p().with_p2p(*js_id)));
  EXPECT_TRUE(run_until([&] { return carol.swarm->is_connected(*js_id); }));
}

TEST_F(RendezvousInteropTest, OurRegistrationIsDiscoveredByAJsPeer) {
  auto& alice = connected_client();
  ASSERT_TRUE(alice.client->register_namespace(ns("vorsel"), *point_));
  ASSERT_TRUE(wait_for<Registered>(alice));

  auto& js = js_client();
  auto found = js.call("discover", {{"point", point_addr_.to_string()}, {"ns", "vorsel"}});
  ASSERT_TRUE(found["ok"]) << found.dump();
  ASSERT_EQ(found["peers"].size(), 1u) << found.dump();
  EXPECT_EQ(found["peers"][0]["peer"], alice.id().to_string());
  EXPECT_EQ(found["peers"][0]["addrs"], nlohmann::json::array({alice.listen.to_string()}));
}

// What the js point accepts decides our default form: it checks the signature under
// "libp2p-peer-record" whatever the payload type, so the rust form, signed under its own
// domain, is refused. (go-libp2p's point takes only 03 01; rust-libp2p's only its own.)
TEST_F(RendezvousInteropTest, JsPointAcceptsThePeerRecordDomainForms) {
  struct Case {
    PeerRecordForm form;
    bool accepted;
  };
  const Case cases[] = {
      {PeerRecordForm::multicodec_bytes, true},
      {PeerRecordForm::multicodec_varint, true},
      {PeerRecordForm::routing_state, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(peer_record_form_name(c.form));
    Config cfg;
    cfg.record_form = c.form;
    auto& n = add(false, true, cfg);
    connect(n, point_addr_);
    ASSERT_TRUE(n.client->register_namespace(ns("vorsel"), *point_));
    ASSERT_TRUE(run_until([&] { return !n.all<Registered>().empty() || !n.all<RegisterFailed>().empty(); }));
    EXPECT_EQ(n.all<Registered>().size(), c.accepted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace libp2p::rendezvous::test
