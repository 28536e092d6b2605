// Engines whose bootstrap peer is not there when they start, or goes away while they run:
// they keep dialling it, by the back-off, until it answers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "engine/src/dht/identity.hpp"
#include "libp2p/core/peer_id.hpp"
#include "tests/bootstrap/bootstrap_peer.hpp"
#include "tests/bootstrap/rendezvous_peer.hpp"
#include "tests/engine/engine_test_support.hpp"

namespace vorsel {
namespace {

using namespace vorsel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every log line of the process with its level, and waits for lines.
class LevelLog {
 public:
  struct Line {
    log::Level level;
    std::string message;
  };
  LevelLog() {
    log::reset_for_tests();
    log::install([this](log::Level l, std::string_view, std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.push_back({l, std::string(m)});
      cv_.notify_all();
    }, log::Level::debug);
  }
  ~LevelLog() { log::reset_for_tests(); }

  std::size_t count(std::string_view part, std::optional<log::Level> level = std::nullopt) const {
    std::lock_guard lock(mu_);
    return count_locked(part, level);
  }
  // Waits until `n` lines contain `part`; the limit is only a safety net.
  bool wait_count(std::string_view part, std::size_t n, std::chrono::seconds limit = 120s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_locked(part, std::nullopt) >= n; });
  }
  void dump() const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) std::cerr << static_cast<int>(l.level) << " " << l.message << "\n";
  }

 private:
  std::size_t count_locked(std::string_view part, std::optional<log::Level> level) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.message.find(part) != std::string::npos && (!level || l.level == *level);
    return n;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

// Polls `probe` until it yields a value; the deadline is only a safety net.
template <class F>
auto eventually(F probe, std::chrono::seconds limit = 120s) -> decltype(probe()) {
  const auto end = Clock::now() + limit;
  for (;;) {
    auto v = probe();
    if (v || Clock::now() > end) return v;
    std::this_thread::sleep_for(200ms);
  }
}

std::string tcp_addr(std::uint16_t port, const std::string& peer) {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + peer;
}

class SeedReconnect : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() || std::getenv("VORSEL_TEST_DUMP_LOGS")) logs_.dump();
  }
  CleanEnv env_;
  LevelLog logs_;
};

// B starts with A as its only bootstrap peer while A is not running: its searches answer
// nothing and say why, it keeps dialling A, and once A runs B connects at its next dial and
// finds what A shares.
TEST_F(SeedReconnect, BootstrapEngineThatStartsLaterIsReachedAndItsFileFound) {
  TempDir dir_a, dir_b, files;
  auto key = load_or_create_keypair(dir_a.path().string());  // A's identity, so that B can name it
  ASSERT_TRUE(key) << key.error().full();
  const std::string a_id = libp2p::PeerId::from_public_key(key->public_key()).to_string();
  const std::uint16_t port_a = free_port();

  EngineHandle b;
  EngineConfig cb = local_config(dir_b.path());
  cb.bootstrap_addrs = {tcp_addr(port_a, a_id)};
  ASSERT_TRUE(b.start_with_config(cb));

  // Offline: the answer is the empty list, and the log says why.
  auto offline = b.search("holiday pictures");
  ASSERT_TRUE(offline) << offline.error().full();
  EXPECT_TRUE(offline->empty());
  EXPECT_EQ(logs_.count("[engine] search with no connected peer", log::Level::info), 1u);

  // B's first dial fails, and so do the next ones while A is away (about 5 s: 1 s, 2 s, 4 s).
  const std::string retry_line = "[dht] seed=" + a_id + " not reachable, dialling it again in ";
  ASSERT_TRUE(logs_.wait_count(retry_line, 3));
  const std::string failure = "[dht] outgoing conn error peer=Some(PeerId(\"" + a_id + "\"))";
  EXPECT_GE(logs_.count(failure, log::Level::warn), 1u);

  EngineHandle a;
  EngineConfig ca = local_config(dir_a.path());
  ca.listen_port = port_a;
  const auto a_started = Clock::now();
  ASSERT_TRUE(a.start_with_config(ca));
  ASSERT_EQ(*a.stats().peer_id, a_id);
  ASSERT_TRUE(logs_.wait_count("[dht] connected peer_id=" + a_id, 1)) << "B never reached A";
  std::cerr << "B connected to A " << std::chrono::duration<double>(Clock::now() - a_started).count()
            << " s after A started\n";
  EXPECT_GE(logs_.count("[dht] dialling seed=" + a_id + " again (retry "), 3u);
  // The retries' failures went through the throttle: the first in full, then at most a burst.
  EXPECT_LE(logs_.count(failure, log::Level::warn), 4u);

  const std::string bytes = random_bytes(300'000, 5);
  write_file(files.path() / "beach.jpg", bytes);
  auto id = a.share_file((files.path() / "beach.jpg").string(), "Holiday pictures");
  ASSERT_TRUE(id) << id.error().full();
  auto hits = eventually([&]() -> std::optional<std::vector<SearchEntry>> {
    auto r = b.search("holiday");
    if (r && !r->empty()) return *r;
    return std::nullopt;
  });
  ASSERT_TRUE(hits) << "B never found A's file";
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().file_id, *id);
  EXPECT_EQ(logs_.count("[engine] search with no connected peer"), 1u) << "B was connected for these";
}

// The js bootstrap peer stops and comes back at the same address with the same identity:
// the engine dials it again, registers there again, and a peer that asks the restarted
// rendezvous point finds the engine.
TEST_F(SeedReconnect, SeedThatRestartsIsReconnectedAndRegisteredAgain) {
  if (auto why = bootstrap::bootstrap_peer_unavailable()) GTEST_SKIP() << *why;
  const std::string seed_hex = "5a17c0ffee5eed0000000000000000000000000000000000000000000000beef";
  const std::string listen = "/ip4/127.0.0.1/tcp/" + std::to_string(free_port());
  const bootstrap::BootstrapOptions options{.seed_hex = seed_hex, .listen = {listen}};
  auto seed = bootstrap::BootstrapPeer::start(options);
  ASSERT_TRUE(seed) << seed.error().full();
  const std::string seed_id = (*seed)->peer_id();
  const std::string seed_addr = (*seed)->addrs().front();

  TempDir dir;
  EngineHandle engine;
  EngineConfig c = local_config(dir.path());
  c.listen_port = free_port();
  c.bootstrap_addrs = {seed_addr};
  ASSERT_TRUE(engine.start_with_config(c));
  const std::string engine_id = *engine.stats().peer_id;
  auto met = [&](bootstrap::BootstrapPeer& s) {
    return s.wait_event("connection", [&](const bootstrap::json& ev) { return ev.value("peer", "") == engine_id; });
  };
  ASSERT_TRUE(met(**seed));
  const std::string registered = "[dht] rendezvous REGISTERED on " + seed_id + " ns=vorsel";
  ASSERT_TRUE(logs_.wait_count(registered, 1));

  (*seed)->stop();
  ASSERT_TRUE(logs_.wait_count("[dht] connection to seed=" + seed_id + " closed, dialling it again in ", 1));
  // Away long enough that a dial or two fails.
  ASSERT_TRUE(logs_.wait_count("[dht] seed=" + seed_id + " not reachable, dialling it again in ", 1));

  auto again = bootstrap::BootstrapPeer::start(options);
  ASSERT_TRUE(again) << again.error().full();
  ASSERT_EQ((*again)->peer_id(), seed_id);
  ASSERT_TRUE(met(**again)) << "the engine never came back to the restarted seed";
  ASSERT_TRUE(logs_.wait_count(registered, 2)) << "not registered at the restarted seed";

  auto js = bootstrap::RendezvousPeer::start();
  ASSERT_TRUE(js) << js.error().full();
  auto found = (*js)->call("discover", {{"point", seed_addr}, {"ns", "vorsel"}});
  ASSERT_TRUE(found["ok"]) << found.dump();
  bool listed = false;
  for (const auto& p : found["peers"]) listed = listed || p.value("peer", "") == engine_id;
  EXPECT_TRUE(listed) << found.dump();
  (*js)->stop();
  (*again)->stop();
}

}  // namespace
}  // namespace vorsel
