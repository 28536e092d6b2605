// Relay-only nodes that know only the js bootstrap peer (relay, rendezvous, Kademlia): they
// listen through its relay, register, discover each other and move a chunk over the circuit.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/src/dht/tests/node_fixture.hpp"
#include "tests/bootstrap/bootstrap_peer.hpp"

namespace vorsel::test {
namespace {

using libp2p::Bytes;

TEST(RelayNetwork, RelayOnlyNodesDiscoverEachOtherAndServeAChunk) {
  if (auto why = bootstrap::bootstrap_peer_unavailable()) GTEST_SKIP() << *why;
  auto js = bootstrap::BootstrapPeer::start();
  ASSERT_TRUE(js) << js.error().full();
  const std::string seed = (*js)->addrs().front();

  LogCapture logs;
  IoThread io(3);
  ScopedEnv no_key_path("NODE_KEY_PATH", std::nullopt);
  TempDir dir_a, dir_b;
  auto config = [&](const TempDir& d) {
    DhtConfig c;
    c.storage_dir = d.str();
    c.privacy_mode = PrivacyMode::RelayOnly;
    c.bootstrap_addrs = {seed};
    return c;
  };
  TestNode a(io), b(io);
  ASSERT_TRUE(a.start(config(dir_a)));
  ASSERT_TRUE(b.start(config(dir_b)));
  const std::string seed_id = (*js)->peer_id();

  // Both register (a first try may be refused before the relayed address exists; the next
  // discovery tick tries again) and find each other through the seed.
  ASSERT_TRUE(logs.wait_for("[dht] listening via relay on " + seed + "/p2p-circuit"));
  ASSERT_TRUE(logs.wait_for("[dht] rendezvous REGISTERED on " + seed_id + " ns=vorsel", 60s));
  ASSERT_TRUE(logs.wait_for("[dht] dialing discovered peer_id=" + a.handle->peer_id, 60s));
  ASSERT_TRUE(logs.wait_for("[dht] dialing discovered peer_id=" + b.handle->peer_id, 60s));
  EXPECT_FALSE(logs.matching("[dht] RELAY dial queued addr=" + seed + "/p2p-circuit/p2p/").empty());
  EXPECT_TRUE(logs.matching("direct dial queued").empty()) << "relay-only nodes never dial directly";
  EXPECT_TRUE(logs.matching("AutoNAT enabled").empty());

  Bytes data(262'144);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
  const std::string id(64, '7');
  std::filesystem::create_directories(dir_a.path() / "chunks");
  {
    std::ofstream out(dir_a.path() / "chunks" / (id + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  auto fetched = io.run(b.client().request_chunk_with_retry(a.peer_id(), ChunkRequest{id}, 5));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, data);
  EXPECT_FALSE(logs.matching("[dht] inbound relay circuit from ").empty());
  EXPECT_TRUE(logs.has("[dht] serving chunk " + id + " to " + b.handle->peer_id + " (262144 bytes)"));

  a.stop();
  b.stop();
}

}  // namespace
}  // namespace vorsel::test
