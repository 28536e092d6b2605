// Real nodes in normal mode on 127.0.0.1 with fixed ports: records, providers, gossip,
// chunks, the node's answers when it is alone, which peers stay explicit gossip peers, and
// how many of a peer's identify addresses reach Kademlia.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/dht/tests/node_fixture.hpp"
#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/identify/identify_behaviour.hpp"
#include "libp2p/protocols/identify/identify_codec.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/testing/raw_peer.hpp"

namespace vorsel::test {
namespace {

using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::PeerId;
using libp2p::test::RawPeer;
using Clock = std::chrono::steady_clock;

std::string hex_id(char c) { return std::string(64, c); }

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Nodes 1..n-1 bootstrap to every node before them, so all are connected directly.
struct Network {
  LogCapture logs;
  IoThread io{3};
  ScopedEnv no_key_path{"NODE_KEY_PATH", std::nullopt};
  ScopedEnv advertise{"ADVERTISE_IP", "127.0.0.1"};
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::vector<std::string> addrs;

  void start(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      dirs.push_back(std::make_unique<TempDir>());
      DhtConfig c;
      c.storage_dir = dirs.back()->str();
      c.listen_port = free_port();
      c.privacy_mode = PrivacyMode::Normal;
      c.bootstrap_addrs = addrs;
      nodes.push_back(std::make_unique<TestNode>(io));
      auto r = nodes.back()->start(c);
      ASSERT_TRUE(r) << r.error().full();
      addrs.push_back("/ip4/127.0.0.1/tcp/" + std::to_string(c.listen_port) + "/p2p/" + nodes.back()->handle->peer_id);
    }
  }
  TestNode& operator[](size_t i) { return *nodes[i]; }

  // Every pair has exchanged identify information.
  void wait_identified() {
    for (size_t i = 0; i < nodes.size(); ++i)
      for (size_t j = 0; j < nodes.size(); ++j) {
        if (i == j) continue;
        auto r = io.run(nodes[i]->client().wait_for_identify(nodes[j]->peer_id(), 30));
        ASSERT_TRUE(r) << r.error().message();
      }
  }

  void write_chunk(size_t node, const std::string& id, const Bytes& data) {
    auto dir = dirs[node]->path() / "chunks";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / (id + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  ~Network() { nodes.clear(); }
};

asio::awaitable<std::optional<PubsubMsg>> receive_for(std::shared_ptr<PubsubChannel> ch, std::chrono::seconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (ch->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  auto [ec, msg] = std::get<0>(std::move(r));
  if (ec) co_return std::nullopt;
  co_return msg;
}

TEST(NodeNetwork, RecordsProvidersGossipAndChunks) {
  Network net;
  net.start(4);
  net.wait_identified();
  auto& a = net[1];
  auto& b = net[2];
  auto& c = net[3];

  // ---- records: stored at the other three, fewer than the majority of 20.
  auto put = net.io.run(a.client().put("manifest:x", bytes_of("hello")));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message().rfind("QuorumFailed", 0), 0u) << put.error().message();
  EXPECT_EQ(put.error().message().find("success: []"), std::string::npos) << put.error().message();
  auto got = net.io.run(b.client().get("manifest:x"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, bytes_of("hello"));
  // Its own copy answers at once.
  auto own = net.io.run(a.client().get("manifest:x"));
  ASSERT_TRUE(own && own->has_value());
  auto missing = net.io.run(c.client().get("manifest:nobody"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
  auto too_large = net.io.run(a.client().put("big", Bytes(66'560, 1)));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "ValueTooLarge");

  // ---- providers
  const std::string chunk = hex_id('a');
  ASSERT_TRUE(net.io.run(a.client().announce_provider(chunk)));
  EXPECT_TRUE(net.logs.has("[dht] provider announcement started for chunk " + chunk));
  std::vector<PeerId> providers;
  for (int i = 0; i < 50 && providers.empty(); ++i) {
    auto r = net.io.run(b.client().find_providers(chunk));
    ASSERT_TRUE(r) << r.error().message();
    providers = *r;
    if (providers.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0], a.peer_id());
  auto self = net.io.run(a.client().find_providers(chunk));
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, std::vector<PeerId>{a.peer_id()}) << "its own entry comes first, alone";

  // ---- gossip: the author is the source, also when relayed by a neighbour.
  std::optional<PubsubMsg> msg;
  for (int i = 0; i < 50 && !msg; ++i) {
    auto r = net.io.run(a.client().pubsub_publish("vorsel-files", bytes_of("news " + std::to_string(i))));
    if (r) msg = net.io.run(receive_for(b.handle->pubsub_rx, 2s));
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->topic, "vorsel-files");
  EXPECT_EQ(msg->source, a.handle->peer_id);
  EXPECT_EQ(std::string(msg->data.begin(), msg->data.end()).rfind("news ", 0), 0u);

  // ---- chunks: a full chunk, a missing one, an id that is not one.
  Bytes data(262'144);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  const std::string stored = hex_id('b');
  net.write_chunk(1, stored, data);
  auto fetched = net.io.run(b.client().request_chunk_with_retry(a.peer_id(), ChunkRequest{stored}, 5));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, data);
  EXPECT_TRUE(net.logs.has("[dht] serving chunk " + stored + " to " + b.handle->peer_id + " (262144 bytes)"));
  auto absent = net.io.run(c.client().request_chunk(a.peer_id(), ChunkRequest{hex_id('c')}));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "chunk not found");
  auto bad_id = net.io.run(c.client().request_chunk(a.peer_id(), ChunkRequest{"../identity"}));
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message(), "chunk not found");
  auto no_retry = net.io.run(c.client().request_chunk_with_retry(a.peer_id(), ChunkRequest{hex_id('d')}, 5));
  ASSERT_FALSE(no_retry);
  EXPECT_EQ(no_retry.error().message(), "chunk not found");
  EXPECT_EQ(net.logs.matching("failed (retryable=false): chunk not found").size(), 1u);

  // ---- connections: already connected, and the wait for identify that is already done.
  ASSERT_TRUE(net.io.run(c.client().ensure_connected(a.peer_id())));
  EXPECT_TRUE(net.logs.has("[dht] already connected to " + a.handle->peer_id));
  ASSERT_TRUE(net.io.run(c.client().wait_for_identify(a.peer_id(), 1)));

  // With every client copy gone its queue is closed, and the loop still serves peers.
  a.handle->client = DhtClient();
  auto after = net.io.run(b.client().request_chunk(a.peer_id(), ChunkRequest{stored}));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, data);
}

// Far more announcements at once than the node runs at once: each is answered once it has
// started, with its log line, and every chunk is then found at its provider by another node.
TEST(NodeNetwork, AnnouncementBurstIsAnsweredAsEachStarts) {
  Network net;
  net.start(3);
  net.wait_identified();
  auto& a = net[1];
  constexpr int kChunks = 120;
  std::vector<std::string> ids;
  for (int i = 0; i < kChunks; ++i) ids.push_back(fmt::format("{:064x}", i));
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (const auto& id : ids)
    callers.emplace_back([&, id] {
      if (net.io.run(a.client().announce_provider(id))) ++answered;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), kChunks);
  for (const auto& id : ids) EXPECT_TRUE(net.logs.has("[dht] provider announcement started for chunk " + id)) << id;

  for (const auto& id : ids) {
    std::vector<PeerId> providers;
    for (int i = 0; i < 100 && providers.empty(); ++i) {
      auto r = net.io.run(net[2].client().find_providers(id));
      ASSERT_TRUE(r) << r.error().message();
      providers = *r;
      if (providers.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(providers, std::vector<PeerId>{a.peer_id()}) << id;
  }
}

TEST(NodeNetwork, FullMessageQueueDropsWithAWarning) {
  Network net;
  net.start(2);
  net.wait_identified();
  // Nobody reads node 1's message queue: after 256 messages the rest are dropped, and
  // its loop keeps answering.
  int accepted = 0;
  for (int i = 0; i < 2000 && accepted < 300; ++i) {
    auto r = net.io.run(net[0].client().pubsub_publish("vorsel-stats", bytes_of("m" + std::to_string(i))));
    if (r) ++accepted;
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(accepted, 300);
  ASSERT_TRUE(net.logs.wait_for("[dht] message queue full, dropping gossip message on topic vorsel-stats"));
  auto reply = net.io.run(net[1].client().get("kw:anything"));
  EXPECT_TRUE(reply) << reply.error().message();
}

TEST(NodeNetwork, AloneTheNodeAnswersAtOnce) {
  Network net;
  net.start(1);
  auto& n = net[0];
  auto put = net.io.run(n.client().put("kw:alone", bytes_of("v")));
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().message().find("success: []"), std::string::npos) << put.error().message();
  auto pub = net.io.run(n.client().pubsub_publish("vorsel-stats", bytes_of("s")));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().message(), "NoPeersSubscribedToTopic");
  auto other = PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::generate().public_key());
  auto conn = net.io.run(n.client().ensure_connected(other));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "no addresses known for peer " + other.to_string() + " and relay dial failed");
  auto none = net.io.run(n.client().find_providers(hex_id('e')));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(net.logs.matching("rendezvous discover sent").empty());
}

// A peer that speaks identify and nothing of the chunk protocol.
struct PlainPeer {
  IoThread& io;
  std::unique_ptr<libp2p::swarm::Swarm> swarm;
  std::string addr;
  explicit PlainPeer(IoThread& io_) : io(io_) {
    auto key = libp2p::crypto::Ed25519Keypair::generate();
    auto strand = asio::make_strand(io.io());
    auto make = [&]() -> asio::awaitable<void> {
      std::vector<libp2p::swarm::NetworkBehaviourPtr> members{
          std::make_shared<libp2p::identify::Behaviour>(key.public_key())};
      swarm = std::make_unique<libp2p::swarm::Swarm>(strand, key, std::move(members));
      auto id = swarm->listen_on(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
      (void)id;
      co_return;
    };
    io.run(asio::co_spawn(strand, make(), asio::use_awaitable));
    // The listen address shows in the swarm's events; drain them in the background.
    for (int i = 0; i < 100 && swarm_addr().empty(); ++i) std::this_thread::sleep_for(20ms);
    addr = swarm_addr() + "/p2p/" + swarm->local_peer_id().to_string();
    asio::co_spawn(swarm->executor(), drain(swarm.get(), alive), asio::detached);
  }
  std::string swarm_addr() {
    auto run = [this]() -> asio::awaitable<std::string> {
      auto a = swarm->listen_addresses();
      co_return a.empty() ? std::string() : a.front().to_string();
    };
    return io.run(asio::co_spawn(swarm->executor(), run(), asio::use_awaitable));
  }
  static asio::awaitable<void> drain(libp2p::swarm::Swarm* s, std::shared_ptr<bool> alive) {
    while (*alive) {
      using namespace boost::asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      co_await (s->next_event() || t.async_wait(asio::use_awaitable));
    }
  }
  ~PlainPeer() {
    auto down = [this]() -> asio::awaitable<void> {
      *alive = false;
      swarm.reset();
      co_return;
    };
    auto ex = swarm->executor();
    io.run(asio::co_spawn(ex, down(), asio::use_awaitable));
    std::this_thread::sleep_for(200ms);
  }
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

TEST(NodeNetwork, PeerWithoutTheChunkProtocol) {
  Network net;
  PlainPeer plain(net.io);
  net.addrs = {plain.addr};
  net.start(1);
  auto peer = libp2p::Multiaddr::parse(plain.addr)->last_peer_id();
  // The start dials the peer as a bootstrap address; let that dial finish first.
  ASSERT_TRUE(net.logs.wait_for("[dht] connected peer_id=" + peer->to_string()));
  auto connected = net.io.run(net[0].client().ensure_connected(*peer));
  ASSERT_TRUE(connected) << connected.error().full();
  auto r = net.io.run(net[0].client().request_chunk(*peer, ChunkRequest{hex_id('f')}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request failed: UnsupportedProtocols");
  auto retried = net.io.run(net[0].client().request_chunk_with_retry(*peer, ChunkRequest{hex_id('f')}, 5));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().message(), "request failed: UnsupportedProtocols");
  EXPECT_EQ(net.logs.matching("failed (retryable=false): request failed: UnsupportedProtocols").size(), 1u);
}

// Polls `condition` until it holds or `limit` has passed.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = 60s) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A raw peer on its own one-thread context, closed there when the test is done with it.
struct RawPeerOn {
  IoThread io{1};
  std::shared_ptr<RawPeer> peer;

  Result<void> connect(const Multiaddr& to, libp2p::crypto::Ed25519Keypair key) {
    auto task = [](Multiaddr to, libp2p::crypto::Ed25519Keypair key) -> asio::awaitable<Result<std::shared_ptr<RawPeer>>> {
      co_return co_await RawPeer::connect(co_await asio::this_coro::executor, to, std::move(key));
    };
    auto r = io.run(task(to, std::move(key)));
    if (!r) return std::unexpected(r.error());
    peer = *r;
    return {};
  }
  void close() {
    if (!peer) return;
    auto task = [](std::shared_ptr<RawPeer> p) -> asio::awaitable<void> {
      p->close();
      co_return;
    };
    io.run(task(std::move(peer)));
  }
  ~RawPeerOn() { close(); }
};

// Every peer the node connects to is an explicit gossip peer while it is connected; once its
// last connection is gone it no longer is, unless it is one of the node's seeds.
TEST(NodeNetwork, ExplicitGossipPeersThatAreGoneAreDropped) {
  Network net;
  net.start(2);  // the first is the second's seed
  const PeerId seed = net[0].peer_id();
  auto& node = net[1];
  auto is_explicit = [&](const PeerId& p) {
    return node.on_swarm([&](auto&, auto& gossipsub) { return gossipsub.router().is_explicit_peer(p); });
  };
  auto is_connected = [&](const PeerId& p) { return node.on_swarm([&](auto& swarm, auto&) { return swarm.is_connected(p); }); };
  ASSERT_TRUE(eventually([&] { return is_connected(seed) && is_explicit(seed); }))
      << "the seed never became an explicit peer";

  RawPeerOn visitor;
  const auto visitor_key = libp2p::crypto::Ed25519Keypair::generate();
  const PeerId visitor_id = PeerId::from_public_key(visitor_key.public_key());
  auto connected = visitor.connect(*Multiaddr::parse(net.addrs[1]), visitor_key);
  ASSERT_TRUE(connected) << connected.error().full();
  ASSERT_TRUE(eventually([&] { return is_explicit(visitor_id); })) << "a connected peer never became an explicit peer";
  EXPECT_TRUE(is_connected(visitor_id));

  // The seed goes first. Its connection's end is among the swarm's events before the
  // visitor's, and the loop takes the swarm's own events in order: once the visitor is no
  // longer explicit, the loop has handled the seed's end too.
  net[0].stop();
  ASSERT_TRUE(eventually([&] { return !is_connected(seed); })) << "the seed's connection never closed";
  visitor.close();
  ASSERT_TRUE(eventually([&] { return !is_explicit(visitor_id); })) << "the peer that left is still an explicit peer";
  EXPECT_FALSE(is_connected(visitor_id));
  EXPECT_TRUE(is_explicit(seed)) << "the seed was dropped with its connection";
  EXPECT_FALSE(is_connected(seed));
}

// Explicit peers still join the gossip mesh at both ends, on every topic the node takes: the
// mesh is what passes messages on, so a network whose every neighbour is explicit does not
// flood each message over all of its connections.
TEST(NodeNetwork, ExplicitGossipPeersJoinTheMeshOfEveryTopic) {
  Network net;
  net.start(2);
  const PeerId ids[2] = {net[0].peer_id(), net[1].peer_id()};
  auto meshed_everywhere = [&](int at) {
    const PeerId& other = ids[1 - at];
    return net[at].on_swarm([&](auto&, auto& gossipsub) {
      const auto& router = gossipsub.router();
      if (!router.is_explicit_peer(other)) return false;
      for (const auto& topic : router.subscriptions()) {
        const auto mesh = router.mesh_peers(topic);
        if (std::find(mesh.begin(), mesh.end(), other) == mesh.end()) return false;
      }
      return router.subscriptions().size() == kGossipTopics.size();
    });
  };
  EXPECT_TRUE(eventually([&] { return meshed_everywhere(1); })) << "the seed never joined the node's meshes";
  EXPECT_TRUE(eventually([&] { return meshed_everywhere(0); })) << "the node never joined the seed's meshes";
}

// An identify push listing `count` distinct addresses on 127.0.0.1, framed for the wire.
Bytes identify_push(const libp2p::crypto::Ed25519Keypair& key, int count) {
  libp2p::identify::IdentifyInfo info{.public_key = key.public_key()};
  for (int i = 0; i < count; ++i) info.listen_addrs.push_back(Multiaddr::from_tcp("127.0.0.1", 20000 + i));
  const Bytes body = libp2p::identify::encode_identify(info);
  Bytes framed;
  libp2p::varint::append(framed, body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  return framed;
}

// Sends the push and waits until the node has read it (its end of the stream then closes).
asio::awaitable<Result<void>> push_identify(std::shared_ptr<RawPeer> peer, Bytes framed) {
  auto stream = co_await peer->open(std::string(libp2p::identify::kPushProtocolId));
  if (!stream) co_return std::unexpected(stream.error());
  if (auto w = co_await (*stream)->write_all(framed); !w) co_return std::unexpected(w.error());
  if (auto c = co_await (*stream)->close_write(); !c) co_return std::unexpected(c.error());
  Bytes buf(64);
  for (;;) {
    auto n = co_await (*stream)->read_some(buf);
    if (!n) co_return n.error().is(libp2p::Errc::eof) ? Result<void>{} : std::unexpected(n.error());
  }
}

// A peer listing hundreds of addresses in identify has only the first few of them added to
// Kademlia's routing entry, as many as an entry keeps.
TEST(NodeNetwork, IdentifyAddressesReachKademliaOnlyUpToTheEntryLimit) {
  constexpr int kListed = 500;
  const std::size_t kept = node_kademlia_config(PrivacyMode::Normal).max_addresses_per_peer;
  ASSERT_EQ(kept, 8u);
  Network net;
  net.start(1);
  auto& node = net[0];

  // The peer never answers the node's own identify request: the push is all it learns.
  RawPeerOn pusher;
  const auto key = libp2p::crypto::Ed25519Keypair::generate();
  const std::string id = PeerId::from_public_key(key.public_key()).to_string();
  auto connected = pusher.connect(*Multiaddr::parse(net.addrs[0]), key);
  ASSERT_TRUE(connected) << connected.error().full();
  auto pushed = pusher.io.run(push_identify(pusher.peer, identify_push(key, kListed)));
  ASSERT_TRUE(pushed) << pushed.error().full();
  ASSERT_TRUE(net.logs.wait_for("[dht] identify received from " + id + ": " + std::to_string(kListed) + " addresses",
                                60s));
  // The loop handles one item to completion before the next: once this answer is back, the
  // push's addresses have all been handled.
  auto identified = net.io.run(node.client().wait_for_identify(*PeerId::from_string(id), 30));
  ASSERT_TRUE(identified) << identified.error().message();

  std::vector<std::string> added;
  const std::string suffix = " for peer " + id;
  for (const auto& line : net.logs.matching("[dht] added address ")) {
    const auto& m = line.message;
    if (m.size() > suffix.size() && m.ends_with(suffix)) {
      EXPECT_EQ(line.level, log::Level::debug);
      added.push_back(m.substr(0, m.size() - suffix.size()).substr(std::string("[dht] added address ").size()));
    }
  }
  std::vector<std::string> first;
  for (std::size_t i = 0; i < kept; ++i) first.push_back(Multiaddr::from_tcp("127.0.0.1", 20000 + i).to_string());
  ASSERT_EQ(added.size(), kept) << added.size() << " of " << kListed << " addresses were added";
  EXPECT_EQ(added, first);
  pusher.close();
}

}  // namespace
}  // namespace vorsel::test
