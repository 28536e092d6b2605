// Rendezvous discovery that keeps reporting peers the node is already connected to: many
// rounds of it start no dial. The rendezvous point (the js bootstrap peer) comes up only
// after the nodes are connected to each other, so that every registration a node hears of
// belongs to a peer it is connected to.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "engine/src/dht/tests/node_fixture.hpp"
#include "libp2p/crypto/ed25519.hpp"
#include "tests/bootstrap/bootstrap_peer.hpp"

namespace vorsel::test {
namespace {

using libp2p::Multiaddr;
using libp2p::PeerId;

// The process's log lines with the thread that wrote each: a node alone on its own
// io_context thread is the author of the lines written there.
class ThreadLog {
 public:
  struct Line {
    std::thread::id thread;
    log::Level level;
    std::string message;
  };
  ThreadLog() {
    log::reset_for_tests();
    log::install([this](log::Level l, std::string_view, std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.push_back({std::this_thread::get_id(), l, std::string(m)});
      cv_.notify_all();
    }, log::Level::debug);
  }
  ~ThreadLog() { log::reset_for_tests(); }

  // Lines containing `part`, of `thread` when given.
  std::vector<Line> matching(std::string_view part, std::optional<std::thread::id> thread = std::nullopt) const {
    std::lock_guard lock(mu_);
    return matching_locked(part, thread);
  }
  bool wait_count(std::string_view part, std::thread::id thread, std::size_t n, std::chrono::seconds limit = 120s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return matching_locked(part, thread).size() >= n; });
  }

 private:
  std::vector<Line> matching_locked(std::string_view part, std::optional<std::thread::id> thread) const {
    std::vector<Line> out;
    for (const auto& l : lines_)
      if (l.message.find(part) != std::string::npos && (!thread || l.thread == *thread)) out.push_back(l);
    return out;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

std::string texts(const std::vector<ThreadLog::Line>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.message + "\n";
  return out;
}

TEST(RendezvousRounds, RegistrationsOfConnectedPeersStartNoDial) {
  if (auto why = bootstrap::bootstrap_peer_unavailable()) GTEST_SKIP() << *why;
  constexpr std::size_t kPeers = 10;
  constexpr std::size_t kRounds = 20;
  ThreadLog logs;
  ScopedEnv no_key_path("NODE_KEY_PATH", std::nullopt);
  ScopedEnv advertise("ADVERTISE_IP", "127.0.0.1");

  // The rendezvous point's identity and address are fixed before it runs.
  const std::string seed_hex = "0c0ffee00000000000000000000000000000000000000000000000000000a11e";
  libp2p::Bytes seed_bytes;
  for (size_t i = 0; i < seed_hex.size(); i += 2) seed_bytes.push_back(static_cast<uint8_t>(std::stoi(seed_hex.substr(i, 2), nullptr, 16)));
  const PeerId point = PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::from_seed(seed_bytes).public_key());
  const uint16_t point_port = free_port();
  const std::string point_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(point_port) + "/p2p/" + point.to_string();

  // Quick rounds, and quick dials of the point once it is there.
  NodeOptions options;
  options.discovery_interval = 200ms;
  options.seed_backoff = RedialBackoff{.first = 100ms, .ceiling = 500ms};

  // The node under watch alone on its thread; the others share one.
  IoThread watched_io(1), others_io(2);
  const std::thread::id watched = watched_io.run([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::vector<Multiaddr> addrs;
  for (size_t i = 0; i <= kPeers; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    DhtConfig c;
    c.storage_dir = dirs.back()->str();
    c.listen_port = free_port();
    c.bootstrap_addrs = {point_addr};
    nodes.push_back(std::make_unique<TestNode>(i == 0 ? watched_io : others_io));
    auto r = nodes.back()->start(c, options);
    ASSERT_TRUE(r) << r.error().full();
    addrs.push_back(Multiaddr::from_tcp("127.0.0.1", c.listen_port).with_p2p(nodes.back()->peer_id()));
  }
  auto connected = [&](size_t i, size_t j) {
    const PeerId peer = nodes[j]->peer_id();
    return nodes[i]->on_swarm([peer](libp2p::swarm::Swarm& s, auto&) { return s.is_connected(peer); });
  };

  // Every node connected to every other, before any of them has heard of a registration.
  // Kademlia may have dialled a pair first (peers pass each other on), and then this dial
  // is refused as already connected or dialling: the wait below is what counts.
  std::map<std::pair<size_t, size_t>, std::string> refused;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (size_t j = i + 1; j < nodes.size(); ++j) {
      auto to = addrs[j];
      auto d = nodes[i]->on_swarm([to](libp2p::swarm::Swarm& s, auto&) -> std::string {
        auto r = s.dial(libp2p::swarm::DialOpts::peer_address(to));
        return r ? std::string{} : r.error().full();
      });
      if (!d.empty()) refused[{i, j}] = d;
    }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (size_t j = 0; j < nodes.size(); ++j)
      while (i != j && !connected(i, j)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << i << " never connected to " << j << "; dial refused: " << refused[{std::min(i, j), std::max(i, j)}];
        std::this_thread::sleep_for(20ms);
      }
  EXPECT_TRUE(logs.matching("rendezvous discovered").empty()) << "the point is not up yet";

  auto js = bootstrap::BootstrapPeer::start({.seed_hex = seed_hex, .listen = {"/ip4/127.0.0.1/tcp/" + std::to_string(point_port)}});
  ASSERT_TRUE(js) << js.error().full();
  ASSERT_EQ((*js)->peer_id(), point.to_string());

  // Rounds in which the watched node hears of all eleven registrations (its own included).
  const std::string full_round = "[dht] rendezvous discovered " + std::to_string(kPeers + 1) + " regs from " + point.to_string();
  ASSERT_TRUE(logs.wait_count(full_round, watched, kRounds)) << texts(logs.matching("rendezvous discovered", watched));

  for (const char* dial_line : {"dialing discovered peer_id=", "dial queued", "dial failed"})
    EXPECT_TRUE(logs.matching(dial_line).empty()) << texts(logs.matching(dial_line));
  std::vector<ThreadLog::Line> warned;
  for (const auto& l : logs.matching("already connected"))
    if (l.level == log::Level::warn) warned.push_back(l);
  EXPECT_TRUE(warned.empty()) << texts(warned);
  EXPECT_FALSE(logs.matching("[dht] discovered peer_id=" + nodes[1]->handle->peer_id + " is already connected", watched).empty());
  for (size_t j = 1; j < nodes.size(); ++j) EXPECT_TRUE(connected(0, j)) << j;

  nodes.clear();
  (*js)->stop();
}

// A seed that runs no rendezvous point (another node) refuses the registration as
// unavailable: the node asks once, not at every discovery round, and says so once.
TEST(RendezvousRounds, SeedWithoutARendezvousPointIsAskedToRegisterOnce) {
  constexpr std::size_t kRounds = 20;
  ThreadLog logs;
  ScopedEnv no_key_path("NODE_KEY_PATH", std::nullopt);
  ScopedEnv advertise("ADVERTISE_IP", "127.0.0.1");
  NodeOptions options;
  options.discovery_interval = 100ms;

  IoThread seed_io(1), node_io(1);
  const std::thread::id node_thread =
      node_io.run([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  TempDir seed_dir, node_dir;
  DhtConfig seed_config;
  seed_config.storage_dir = seed_dir.str();
  seed_config.listen_port = free_port();
  TestNode seed(seed_io);
  auto started = seed.start(seed_config, options);
  ASSERT_TRUE(started) << started.error().full();
  const std::string seed_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(seed_config.listen_port) + "/p2p/" + seed.handle->peer_id;

  DhtConfig node_config;
  node_config.storage_dir = node_dir.str();
  node_config.listen_port = free_port();
  node_config.bootstrap_addrs = {seed_addr};
  TestNode node(node_io);
  started = node.start(node_config, options);
  ASSERT_TRUE(started) << started.error().full();

  const std::string round = "[dht] rendezvous discover sent to seed=" + seed.handle->peer_id;
  ASSERT_TRUE(logs.wait_count(round, node_thread, kRounds)) << texts(logs.matching("rendezvous", node_thread));
  ASSERT_TRUE(logs.wait_count("[dht] rendezvous REGISTER FAILED on " + seed.handle->peer_id, node_thread, 1));
  EXPECT_EQ(logs.matching("[dht] rendezvous register request sent on seed=", node_thread).size(), 1u)
      << texts(logs.matching("rendezvous", node_thread));
  EXPECT_EQ(logs.matching("[dht] rendezvous REGISTER FAILED", node_thread).size(), 1u);
}

}  // namespace
}  // namespace vorsel::test
