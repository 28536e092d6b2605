// What the node's start does with its configuration: bootstrap texts, the advertised
// address, the three privacy modes, the Tor probe, and the start's failures.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "engine/src/dht/advertise_ip.hpp"
#include "engine/src/dht/seeds.hpp"
#include "engine/src/dht/tests/node_fixture.hpp"
#include "engine/src/tor_transport/check_tor_proxy.hpp"

namespace vorsel::test {
namespace {

// The key comes from 32 copies of one byte, so the same number gives the same peer id text on
// every run and different numbers give different peers. Tests can name several peers this way
// without storing keys.
std::string some_peer_text(uint8_t seed) {
  return libp2p::PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::from_seed(libp2p::Bytes(32, seed)).public_key())
      .to_string();
}

TEST(Seeds, OnlyAddressesWithAPeerIdentityCount) {
  const std::string a = some_peer_text(1), b = some_peer_text(2), relay = some_peer_text(3);
  const std::vector<std::string> texts = {
      "/ip4/127.0.0.1/tcp/4001",                       // no peer identity
      "not a multiaddr",                               // does not parse
      " /ip4/127.0.0.1/tcp/4002/p2p/" + a,             // leading space: not trimmed, skipped
      "/ip4/127.0.0.1/tcp/4003/p2p/" + a,              // seed a
      "/ip4/127.0.0.1/tcp/4004/p2p/" + relay + "/p2p-circuit/p2p/" + b,  // relayed: the last id counts
      "/ip4/127.0.0.2/tcp/4005/p2p/" + a,              // a again, later address
  };
  // The first three texts drop out and the rest keep their input order, repeated peers included: a
  // at port 4003, b through the relay, a at port 4005.
  auto seeds = parse_seeds(texts);
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(seeds[0].peer.to_string(), a);
  EXPECT_EQ(seeds[0].addr.to_string(), "/ip4/127.0.0.1/tcp/4003/p2p/" + a);
  EXPECT_EQ(seeds[1].peer.to_string(), b);
  EXPECT_EQ(seeds[2].peer.to_string(), a);
  // The map holds one address per peer and a later seed replaces an earlier one. The three seeds
  // become two entries, and a moves from port 4003 to port 4005.
  auto map = seed_map(seeds);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(seeds[0].peer).to_string(), "/ip4/127.0.0.2/tcp/4005/p2p/" + a);
}

TEST(AdvertiseIp, EnvironmentFirstThenInterfaces) {
  {
    ScopedEnv e("ADVERTISE_IP", "10.1.2.3");
    EXPECT_EQ(pick_advertise_ip(), "10.1.2.3");
  }
  {
    ScopedEnv e("ADVERTISE_IP", " 10.1.2.3");  // returned with its space, unchecked
    EXPECT_EQ(pick_advertise_ip(), " 10.1.2.3");
  }
  // Kept outside the block because the last case compares against it: the address found with the
  // variable unset must also be the one found when it is blank.
  std::string walked;
  {
    ScopedEnv e("ADVERTISE_IP", std::nullopt);
    walked = pick_advertise_ip();
  }
  // The address depends on the machine that runs the test, so only its form is checked: it has to
  // fit into an ip4 multiaddr.
  EXPECT_TRUE(libp2p::Multiaddr::parse("/ip4/" + walked + "/tcp/1")) << walked;
  {
    ScopedEnv e("ADVERTISE_IP", "   ");  // blank: the interface walk decides
    EXPECT_EQ(pick_advertise_ip(), walked);
  }
}

// What the members tell peers of the node's addresses, and whether Kademlia serves, once the
// node listens directly and its relayed address has become external.
TEST(NodeBehaviour, PrivacyModesAdvertiseOnlyRelayedAddressesAndKeepKademliaAClient) {
  const auto key = libp2p::crypto::Ed25519Keypair::generate();
  const auto relay = *libp2p::PeerId::from_string(some_peer_text(9));
  const auto direct = *libp2p::Multiaddr::parse("/ip4/192.168.1.5/tcp/4001");
  const auto relayed = *libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/4002/p2p/" + relay.to_string() + "/p2p-circuit");
  // Each case gets the same two addresses, so a difference in the result comes from the privacy
  // mode alone. The expected lists are compared as vectors, which makes their order count: direct
  // first, then relayed, as the events arrive.
  struct Case {
    PrivacyMode mode;
    std::vector<libp2p::Multiaddr> advertised;
    libp2p::kad::Mode kademlia;
  } cases[] = {
      {PrivacyMode::Normal, {direct, relayed}, libp2p::kad::Mode::server},
      {PrivacyMode::RelayOnly, {relayed}, libp2p::kad::Mode::client},
      {PrivacyMode::Tor, {relayed}, libp2p::kad::Mode::client},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(privacy_mode_display_name(c.mode));
    // This context is never run. The behaviour only needs an executor to be built, and the events
    // below are handed to its members by direct calls, with no swarm or socket involved.
    boost::asio::io_context io;
    auto b = build_behaviour(io.get_executor(), key, c.mode);
    ASSERT_TRUE(b) << b.error().message();
    for (const auto& m : b->members()) {
      m->on_swarm_event(libp2p::swarm::NewListenAddr{libp2p::swarm::ListenerId{1}, direct});
      m->on_swarm_event(libp2p::swarm::ExternalAddrConfirmed{relayed});
    }
    EXPECT_EQ(b->identify->local_info().info_for(libp2p::Multiaddr{}).listen_addrs, c.advertised);
    // In the two private modes Kademlia stays a client even though an external address has just
    // been confirmed; in normal mode it is a server after the same events.
    EXPECT_EQ(b->kademlia->mode(), c.kademlia);
  }
}

// Members are built in this order and destroyed in reverse, after the test body has ended. A node
// declared in a test is therefore gone before the threads it runs on, its storage directory and
// the log capture.
struct StartTest : ::testing::Test {
  LogCapture logs;
  TempDir dir;
  IoThread io{2};
  ScopedEnv no_key_path{"NODE_KEY_PATH", std::nullopt};
  ScopedEnv advertise{"ADVERTISE_IP", "127.0.0.1"};

  // Port 0 leaves the choice of port to the system. Every config made in one test points at the
  // same directory, so nodes started one after another there share an identity.
  DhtConfig config(PrivacyMode mode, uint16_t port = 0) {
    DhtConfig c;
    c.storage_dir = dir.str();
    c.listen_port = port;
    c.privacy_mode = mode;
    return c;
  }
};

TEST_F(StartTest, NormalModeWithASystemPortDefersTheExternalAddress) {
  TestNode node(io);
  ASSERT_TRUE(node.start(config(PrivacyMode::Normal)));
  // The handle repeats the address as configured, still with port 0. The port really in use has to
  // be read from the log, as done below.
  EXPECT_EQ(node.handle->listen_addrs, std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"});
  EXPECT_FALSE(node.handle->tor_connected);
  ASSERT_TRUE(node.handle->pubsub_rx);
  const std::string peer = node.handle->peer_id;
  EXPECT_TRUE(logs.has("[dht] starting with privacy_mode=Normal listen_port=0"));
  EXPECT_TRUE(logs.has("[dht] AutoNAT enabled (normal mode)"));
  EXPECT_TRUE(logs.has("[dht] NORMAL mode: peer_id=" + peer + " advertise_ip=127.0.0.1 listen_port=dynamic (deferred)"));
  // The external address needs a real port, which is known only once the node listens. This line
  // can come after start has returned, hence a wait and not a plain lookup.
  ASSERT_TRUE(logs.wait_for("[dht] added deferred external address: "));
  // It names the port the system chose, from the first listen address.
  auto first_listen = logs.matching("[dht] listen_addr=");
  ASSERT_FALSE(first_listen.empty());
  // Cutting off the prefix by its length leaves just the address text, which is parsed to get the
  // port.
  auto addr = libp2p::Multiaddr::parse(first_listen.front().message.substr(std::string("[dht] listen_addr=").size()));
  ASSERT_TRUE(addr);
  auto ep = addr->tcp_endpoint();
  ASSERT_TRUE(ep);
  EXPECT_TRUE(logs.has("[dht] added deferred external address: /ip4/127.0.0.1/tcp/" + std::to_string(ep->port)));
  EXPECT_EQ(logs.matching("added deferred external address").size(), 1u);
  EXPECT_TRUE(logs.matching("[tor]").empty());
  // Every line is on the node's targets.
  for (auto& l : logs.lines()) EXPECT_TRUE(l.target == log::kDht || l.target == log::kTor) << l.target;
}

TEST_F(StartTest, NormalModeWithAFixedPortAdvertisesAtOnce) {
  const uint16_t port = free_port();
  TestNode node(io);
  ASSERT_TRUE(node.start(config(PrivacyMode::Normal, port)));
  EXPECT_EQ(node.handle->listen_addrs, std::vector<std::string>{"/ip4/0.0.0.0/tcp/" + std::to_string(port)});
  EXPECT_TRUE(logs.has("[dht] NORMAL mode: peer_id=" + node.handle->peer_id +
                       " advertise_ip=127.0.0.1 listen_port=" + std::to_string(port)));
  // Same identity at the next start from the same storage directory.
  const std::string first = node.handle->peer_id;
  // The first node is stopped before its storage directory is used again. The second start takes a
  // system port, so it does not depend on the first port being free again.
  node.stop();
  TestNode again(io);
  ASSERT_TRUE(again.start(config(PrivacyMode::Normal)));
  EXPECT_EQ(again.handle->peer_id, first);
}

TEST_F(StartTest, RelayOnlyModeAdvertisesNothingAndHasNoAutonat) {
  TestNode node(io);
  ASSERT_TRUE(node.start(config(PrivacyMode::RelayOnly)));
  EXPECT_FALSE(node.handle->tor_connected);
  EXPECT_TRUE(logs.has("[dht] AutoNAT disabled (privacy mode)"));
  EXPECT_TRUE(logs.has("[dht] RELAY-ONLY mode: peer_id=" + node.handle->peer_id + " (no external IP advertised)"));
  EXPECT_TRUE(logs.matching("[tor]").empty());
  // In normal mode with port 0 the deferred address follows from listening, so its absence means
  // something only after a listen address has been reported.
  ASSERT_TRUE(logs.wait_for("[dht] listen_addr="));
  EXPECT_TRUE(logs.matching("added deferred external address").empty());
}

TEST_F(StartTest, TorModeProbesTheLocalProxy) {
  // A listener standing in for the SOCKS port: the probe connects and sends nothing.
  asio::io_context lio;
  // Nothing accepts before the node starts, and nothing needs to: the system completes the
  // connection and queues it on the listening socket, which is enough for the probe to succeed.
  asio::ip::tcp::acceptor proxy(lio, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = proxy.local_endpoint().port();
  auto c = config(PrivacyMode::Tor);
  c.tor_socks_port = port;
  TestNode node(io);
  ASSERT_TRUE(node.start(c));
  EXPECT_TRUE(node.handle->tor_connected);
  const std::string p = std::to_string(port);
  EXPECT_TRUE(logs.has("[tor] SOCKS5 proxy reachable at 127.0.0.1:" + p));
  EXPECT_EQ(logs.matching("[tor] SOCKS5 proxy reachable").front().target, log::kTor);
  EXPECT_TRUE(logs.has("[dht] Tor SOCKS5 proxy available at port " + p));
  EXPECT_TRUE(logs.has("[dht] TOR mode: peer_id=" + node.handle->peer_id + " (no direct TCP, Tor not yet implemented)"));
  EXPECT_TRUE(logs.has("[dht] AutoNAT disabled (privacy mode)"));
  // The probe's connection was made and closed without a byte.
  asio::ip::tcp::socket s(lio);
  // This takes the probe's queued connection. A read of zero bytes with eof shows that the other
  // side closed it without having sent anything.
  proxy.accept(s);
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(s.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(StartTest, TorModeWithoutAProxyStillStarts) {
  const uint16_t port = free_port();  // nothing listens there
  auto c = config(PrivacyMode::Tor);
  c.tor_socks_port = port;
  TestNode node(io);
  ASSERT_TRUE(node.start(c));
  // The flag follows the probe's result: false here, true in the test above where a listener was
  // present. A failed probe is logged and the node goes on to listen.
  EXPECT_FALSE(node.handle->tor_connected);
  const std::string p = std::to_string(port);
  EXPECT_TRUE(logs.has("[tor] SOCKS5 proxy not reachable at 127.0.0.1:" + p + ": " + os_error_text(ECONNREFUSED)));
  EXPECT_TRUE(logs.has("[dht] Tor SOCKS5 proxy NOT available at port " + p + " - connections may fail"));
  ASSERT_TRUE(logs.wait_for("[dht] listen_addr="));
}

TEST_F(StartTest, StartFailures) {
  {
    // An advertise text that is no IPv4 address cannot form the external address.
    ScopedEnv e("ADVERTISE_IP", "::1");
    TestNode node(io);
    // With a fixed port the external address is formed during the start itself, so a text that
    // does not fit after /ip4/ makes the start fail.
    auto r = node.start(config(PrivacyMode::Normal, free_port()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("invalid multiaddr"), std::string::npos) << r.error().message();
    // With a system port it is handed on unchecked, and the start succeeds.
    TestNode deferred(io);
    EXPECT_TRUE(deferred.start(config(PrivacyMode::Normal)));
  }
  {
    asio::io_context lio;
    // The acceptor holds its port on all interfaces and has to outlive the start below, or the
    // port would be free again and the start could succeed.
    asio::ip::tcp::acceptor taken(lio, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
    TestNode node(io);
    auto r = node.start(config(PrivacyMode::RelayOnly, taken.local_endpoint().port()));
    EXPECT_FALSE(r) << "a port in use fails the start";
  }
  {
    TempDir bad;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the node reads it.
    std::ofstream(bad.path() / "identity.key") << "not a key";
    auto c = config(PrivacyMode::RelayOnly);
    c.storage_dir = bad.str();
    TestNode node(io);
    auto r = node.start(c);
    ASSERT_FALSE(r);
    // An unreadable key is an error that names the file; the node does not start under a fresh
    // identity instead.
    EXPECT_EQ(r.error().message(), "invalid identity key at " + (bad.path() / "identity.key").string());
  }
}

TEST_F(StartTest, BootstrapTextsWithoutIdentityAreNotDialled) {
  auto c = config(PrivacyMode::RelayOnly);
  // The first text is a valid address without a peer id, the second is no address at all. Neither
  // stops the node from starting.
  c.bootstrap_addrs = {"/ip4/127.0.0.1/tcp/1", "garbage"};
  TestNode node(io);
  ASSERT_TRUE(node.start(c));
  // Something that should not happen gives no log line to wait for, so the test allows a fixed
  // time in which a dial or a discovery round could show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(logs.matching("rendezvous discover sent").empty()) << "no seed, no discovery";
  EXPECT_TRUE(logs.matching("outgoing conn error").empty()) << "nothing was dialled";
}

}  // namespace
}  // namespace vorsel::test
