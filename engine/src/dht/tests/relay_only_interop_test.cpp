// A relay-only node seen by js-libp2p peers: a js client finds it through rendezvous at the
// js bootstrap peer, reaches it through that peer's relay, and never learns an address of
// the node's own machine; no hole punch and no direct connection follow.
#include <gtest/gtest.h>

#include "engine/src/dht/tests/node_fixture.hpp"
#include "tests/bootstrap/bootstrap_peer.hpp"
#include "tests/bootstrap/rendezvous_peer.hpp"

namespace vorsel::test {
namespace {

using nlohmann::json;

bool relayed(const std::string& addr) { return addr.find("/p2p-circuit") != std::string::npos; }

// Every address in `list` goes through a relay and none names the node's own port.
::testing::AssertionResult only_relayed(const json& list, uint16_t own_port) {
  const std::string port = "/tcp/" + std::to_string(own_port);
  for (const auto& a : list) {
    const auto text = a.get<std::string>();
    const bool own_port_named = text.find(port + "/") != std::string::npos || text.ends_with(port);
    if (!relayed(text) || own_port_named) return ::testing::AssertionFailure() << text << " in " << list.dump();
  }
  return ::testing::AssertionSuccess();
}

TEST(RelayOnlyInterop, JsPeerReachingTheNodeThroughTheRelayLearnsNoAddressOfIts) {
  if (auto why = bootstrap::bootstrap_peer_unavailable()) GTEST_FAIL() << *why;
  auto boot = bootstrap::BootstrapPeer::start();
  ASSERT_TRUE(boot) << boot.error().full();
  const std::string seed = (*boot)->addrs().front();

  LogCapture logs;
  IoThread io(2);
  ScopedEnv no_key_path("NODE_KEY_PATH", std::nullopt);
  TempDir dir;
  const DhtConfig c = relay_only_config(dir, seed, free_port());
  TestNode node(io);
  ASSERT_TRUE(node.start(c));
  const std::string ours = node.handle->peer_id;
  ASSERT_TRUE(logs.wait_for("[dht] rendezvous REGISTERED on " + (*boot)->peer_id() + " ns=vorsel", 60s));

  auto js = bootstrap::RendezvousPeer::start();
  ASSERT_TRUE(js) << js.error().full();
  auto found = (*js)->call("discover", {{"point", seed}, {"ns", "vorsel"}});
  ASSERT_TRUE(found["ok"].get<bool>()) << found.dump();
  json addrs;
  for (const auto& p : found["peers"])
    if (p["peer"] == ours) addrs = p["addrs"];
  ASSERT_FALSE(addrs.empty()) << found.dump();
  EXPECT_TRUE(only_relayed(addrs, c.listen_port)) << "the registration";

  std::string circuit = addrs.front().get<std::string>();
  if (circuit.find("/p2p/" + ours) == std::string::npos) circuit += "/p2p/" + ours;
  auto dialled = (*js)->call("dial", {{"addr", circuit}});
  ASSERT_TRUE(dialled["ok"].get<bool>()) << dialled.dump();
  auto id = (*js)->call("identify", {{"peer", ours}});
  ASSERT_TRUE(id["ok"].get<bool>()) << id.dump();
  EXPECT_FALSE(id["listen_addrs"].empty()) << id.dump();
  EXPECT_TRUE(only_relayed(id["listen_addrs"], c.listen_port)) << "identify";
  for (const auto& p : id["protocols"]) {
    EXPECT_NE(p, "/libp2p/dcutr") << "no hole punching is offered";
    EXPECT_NE(p, "/ipfs/kad/1.0.0") << "a relay-only node stays a Kademlia client";
  }

  // Once the node has identified the js peer, a hole punch it started would have come.
  ASSERT_TRUE(logs.wait_for("[dht] identify received from " + (*js)->peer_id()));
  auto store = (*js)->call("peer", {{"peer", ours}});
  ASSERT_TRUE(store["ok"].get<bool>()) << store.dump();
  EXPECT_TRUE(only_relayed(store["addrs"], c.listen_port)) << "the js peer store";
  auto seed_store = (*boot)->call("peer", {{"peer", ours}});
  ASSERT_TRUE(seed_store["ok"].get<bool>()) << seed_store.dump();
  EXPECT_TRUE(only_relayed(seed_store["addrs"], c.listen_port)) << "the relay's peer store";

  auto punches = (*js)->call("dcutr-streams");
  EXPECT_EQ(punches["streams"], 0) << punches.dump();
  auto conns = (*js)->call("connections");
  ASSERT_TRUE(conns["ok"].get<bool>()) << conns.dump();
  size_t to_node = 0;
  for (const auto& conn : conns["connections"]) {
    if (conn["peer"] != ours) continue;
    ++to_node;
    EXPECT_TRUE(relayed(conn["addr"].get<std::string>())) << conn.dump();
  }
  EXPECT_GE(to_node, 1u) << conns.dump();
  EXPECT_TRUE(logs.matching("DCUtR").empty());

  (*js)->stop();
  node.stop();
  (*boot)->stop();
}

}  // namespace
}  // namespace vorsel::test
