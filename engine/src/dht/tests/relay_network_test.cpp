// Relay-only nodes that know only the js bootstrap peer (relay, rendezvous, Kademlia): they
// listen through its relay, register, discover each other and move a chunk over the circuit,
// and tell no peer an address of their own machine.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/src/dht/tests/node_fixture.hpp"
#include "tests/bootstrap/bootstrap_peer.hpp"
#include "tests/interop/cpp_node.hpp"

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
  TestNode a(io), b(io);
  ASSERT_TRUE(a.start(relay_only_config(dir_a, seed)));
  ASSERT_TRUE(b.start(relay_only_config(dir_b, seed)));
  const std::string seed_id = (*js)->peer_id();

  // Both register (a first try may be refused before the relayed address exists; the next
  // discovery tick tries again) and find each other through the seed: the first to hear of
  // the other dials it, and the other, already connected (or being dialled), dials nothing.
  ASSERT_TRUE(logs.wait_for("[dht] listening via relay on " + seed + "/p2p-circuit"));
  ASSERT_TRUE(logs.wait_for("[dht] rendezvous REGISTERED on " + seed_id + " ns=vorsel", 60s));
  ASSERT_TRUE(logs.wait_for("[dht] dialing discovered peer_id=", 60s));
  auto heard_of = [&](const TestNode& n) {
    const std::string id = n.handle->peer_id;
    return !logs.matching("[dht] dialing discovered peer_id=" + id).empty() ||
           !logs.matching("[dht] discovered peer_id=" + id + " is already").empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(heard_of(a) && heard_of(b)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(heard_of(a) && heard_of(b)) << "one of them never heard of the other";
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
  // No hole punch on the circuit: it would hand each our own addresses.
  EXPECT_TRUE(logs.matching("DCUtR").empty()) << logs.matching("DCUtR").front().message;

  a.stop();
  b.stop();
}

bool all_relayed(const std::vector<libp2p::Multiaddr>& addrs) {
  return std::all_of(addrs.begin(), addrs.end(), [](const auto& a) { return a.is_circuit(); });
}

std::string texts(const std::vector<libp2p::Multiaddr>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += a.to_string() + " ";
  return out;
}

// A peer that reaches the node directly still hears only its relayed address: in identify
// and in the provider records it stores for the node. With that address external the node
// stays a Kademlia client.
TEST(RelayNetwork, RelayOnlyNodeAdvertisesOnlyItsRelayedAddress) {
  if (auto why = bootstrap::bootstrap_peer_unavailable()) GTEST_SKIP() << *why;
  auto js = bootstrap::BootstrapPeer::start();
  ASSERT_TRUE(js) << js.error().full();
  const std::string seed = (*js)->addrs().front();

  LogCapture logs;
  IoThread io(2);
  ScopedEnv no_key_path("NODE_KEY_PATH", std::nullopt);
  TempDir dir;
  const DhtConfig c = relay_only_config(dir, seed, free_port());
  TestNode node(io);
  ASSERT_TRUE(node.start(c));
  ASSERT_TRUE(logs.wait_for("[dht] listen_addr=" + seed + "/p2p-circuit"));

  interop::CppNode observer;
  ASSERT_TRUE(observer.listen());  // an address, so that the node routes to it
  auto direct = libp2p::Multiaddr::from_tcp("127.0.0.1", c.listen_port).with_p2p(node.peer_id());
  ASSERT_TRUE(observer.dial(direct));
  auto info = observer.identify_info(node.peer_id());
  ASSERT_TRUE(info) << info.error().full();
  EXPECT_FALSE(info->listen_addrs.empty());
  EXPECT_TRUE(all_relayed(info->listen_addrs)) << texts(info->listen_addrs);
  EXPECT_EQ(std::count(info->protocols.begin(), info->protocols.end(), "/ipfs/kad/1.0.0"), 0)
      << "a relay-only node serves no Kademlia requests";

  // The observer serves Kademlia, so the node's provider announcement reaches it.
  ASSERT_TRUE(logs.wait_for("[dht] identify received from " + observer.peer_id().to_string()));
  const std::string chunk(64, 'c');
  ASSERT_TRUE(io.run(node.client().announce_provider(chunk)));
  std::vector<libp2p::kad::ProviderRecord> stored;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((stored = observer.stored_providers(provider_key(chunk))).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].provider, node.peer_id());
  EXPECT_TRUE(all_relayed(stored[0].addresses)) << texts(stored[0].addresses);
  node.stop();
}

}  // namespace
}  // namespace vorsel::test
