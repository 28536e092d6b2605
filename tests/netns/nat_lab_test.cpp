// The NAT laboratory itself: the NATs masquerade, drop what is unsolicited, and let two
// hosts behind them reach each other by TCP simultaneous open from their listen ports,
// which is what a hole punch relies on.

#include <gtest/gtest.h>

#include "tests/netns/netns_lab.hpp"

namespace vorsel::netns {
namespace {

using namespace std::chrono_literals;

class NatLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lab_ = NatLab::create(why);
    if (!lab_) GTEST_SKIP() << "no network namespaces on this machine: " << why;
  }
  std::unique_ptr<NatLab> lab_;
  const std::string peer_ = NETNS_PEER_PATH;
};

TEST_F(NatLabTest, HostsReachTheRelayFromTheirNatAddress) {
  auto server = lab_->spawn(Node::relay, {peer_, "serve", "4100"});
  ASSERT_TRUE(server->wait_for_line("listening", 5s)) << server->output();
  auto client = lab_->spawn(Node::host_a, {peer_, "connect", kRelayIp, "4100"});
  EXPECT_EQ(client->wait(10s), 0) << client->output();
  EXPECT_NE(client->output().find("reply hello"), std::string::npos) << client->output();
  auto seen = server->wait_for_line("peer ", 5s);
  ASSERT_TRUE(seen) << server->output();
  EXPECT_NE(seen->find(std::string("peer ") + kNatAIp + ":"), std::string::npos) << *seen;
}

TEST_F(NatLabTest, UnsolicitedConnectionsDoNotGetThrough) {
  auto server = lab_->spawn(Node::host_b, {peer_, "serve", "4101"});
  ASSERT_TRUE(server->wait_for_line("listening", 5s)) << server->output();
  // To the NAT's public side, and straight to the private address (no route there).
  for (const char* target : {kNatBIp, kHostBIp}) {
    auto client = lab_->spawn(Node::relay, {peer_, "connect", target, "4101"});
    EXPECT_EQ(client->wait(10s), 1) << target << ": " << client->output();
  }
}

TEST_F(NatLabTest, SimultaneousOpenFromListenPortsCrossesBothNats) {
  // Each host aims at the other's NAT at the port it punches from; masquerade keeps the
  // source port, so that is where the other host appears.
  auto a = lab_->spawn(Node::host_a, {peer_, "punch", "4200", kNatBIp, "4201"});
  auto b = lab_->spawn(Node::host_b, {peer_, "punch", "4201", kNatAIp, "4200"});
  EXPECT_EQ(a->wait(30s), 0) << a->output();
  EXPECT_EQ(b->wait(30s), 0) << b->output();
  EXPECT_NE(a->output().find("punched from-4201"), std::string::npos) << a->output();
  EXPECT_NE(b->output().find("punched from-4200"), std::string::npos) << b->output();
}

}  // namespace
}  // namespace vorsel::netns

namespace vorsel::netns {
namespace {

// Two of our nodes, each behind its own NAT, meet through a circuit relay v2 server (the
// js bootstrap peer on the wan side) and punch a direct connection that then carries pings.
TEST_F(NatLabTest, DcutrPunchesADirectConnectionBetweenNattedNodes) {
  if (std::string(VORSEL_NODE_EXECUTABLE).empty()) GTEST_SKIP() << "node is not installed";
  auto relay = lab_->spawn(Node::relay, {VORSEL_NODE_EXECUTABLE, "--import", VORSEL_BOOTSTRAP_JS_DIR "/polyfill.mjs",
                                         VORSEL_BOOTSTRAP_JS_DIR "/bootstrap.mjs", "--keep-running", "--listen",
                                         std::string("/ip4/") + kRelayIp + "/tcp/4300"});
  ASSERT_TRUE(relay->wait_for_line("\"ready\"", 20s)) << relay->output();
  const std::string out = relay->output();
  auto at = out.find("\"peer_id\":\"");
  ASSERT_NE(at, std::string::npos) << out;
  at += 11;
  const std::string relay_addr = std::string("/ip4/") + kRelayIp + "/tcp/4300/p2p/" + out.substr(at, out.find('"', at) - at);

  auto b = lab_->spawn(Node::host_b, {DCUTR_NODE_PATH, "listen", "11", "4401", kNatBIp, relay_addr});
  ASSERT_TRUE(b->wait_for_line("/p2p-circuit", 15s)) << b->output() << relay->output();
  auto a = lab_->spawn(Node::host_a, {DCUTR_NODE_PATH, "dial", "10", "4400", kNatAIp, relay_addr, "11"});
  // Each side keeps its end open once its own ping crossed; both are stopped only after
  // both have said so.
  EXPECT_TRUE(a->wait_for_line("direct ping ok", 45s)) << a->output();
  EXPECT_TRUE(b->wait_for_line("direct ping ok", 45s)) << b->output();
  EXPECT_EQ(a->stop(10s), 0) << a->output();
  EXPECT_EQ(b->stop(10s), 0) << b->output();
  for (auto* p : {a.get(), b.get()}) {
    EXPECT_NE(p->output().find("connected relayed"), std::string::npos) << p->output();
    EXPECT_NE(p->output().find("dcutr ok"), std::string::npos) << p->output();
    EXPECT_NE(p->output().find("connected direct"), std::string::npos) << p->output();
  }
}

}  // namespace
}  // namespace vorsel::netns
