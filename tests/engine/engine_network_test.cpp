// Two engines and the js bootstrap peer (Kademlia server) on 127.0.0.1: a file shared by one
// is found, downloaded and previewed by the other, over the provider road and over gossip.

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <thread>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/manifest.hpp"
#include "tests/bootstrap/bootstrap_peer.hpp"
#include "tests/bootstrap/rendezvous_peer.hpp"
#include "tests/engine/engine_test_support.hpp"

namespace vorsel {
namespace {

using namespace vorsel::testing;
using namespace std::chrono_literals;

// Polls `probe` until it yields a value; the deadline is only a safety net.
template <class F>
auto eventually(F probe, std::chrono::seconds limit = 60s) -> decltype(probe()) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto v = probe();
    if (v || std::chrono::steady_clock::now() > end) return v;
    std::this_thread::sleep_for(250ms);
  }
}

class EngineNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = bootstrap::BootstrapPeer::start();
    ASSERT_TRUE(peer) << peer.error().full();
    peer_ = std::move(*peer);
  }

  // Starts an engine on a known port with the bootstrap peer (and `extra` addresses) and
  // waits until the bootstrap peer sees its connection.
  void start(EngineHandle& engine, const TempDir& dir, std::uint16_t port, std::vector<std::string> extra = {}) {
    EngineConfig c = local_config(dir.path());
    c.listen_port = port;
    c.bootstrap_addrs = {peer_->addrs().front()};
    for (auto& a : extra) c.bootstrap_addrs.push_back(std::move(a));
    ASSERT_TRUE(engine.start_with_config(c));
    const std::string id = *engine.stats().peer_id;
    auto seen = peer_->wait_event("connection", [&](const bootstrap::json& ev) {
      return ev.value("peer", "") == id;
    });
    ASSERT_TRUE(seen) << "bootstrap peer never saw " << id;
  }

  void TearDown() override {
    if (HasFailure() || std::getenv("VORSEL_TEST_DUMP_LOGS")) logs_.dump();
  }

  CleanEnv env_;
  LogCapture logs_;
  std::unique_ptr<bootstrap::BootstrapPeer> peer_;
};

TEST_F(EngineNetworkTest, SharedFileIsFoundDownloadedAndPreviewedByAnotherEngine) {
  TempDir dir_a, dir_b, files;
  EngineHandle a, b;
  const std::uint16_t port_a = free_port();
  start(a, dir_a, port_a);
  const std::string a_id = *a.stats().peer_id;
  start(b, dir_b, free_port(), {"/ip4/127.0.0.1/tcp/" + std::to_string(port_a) + "/p2p/" + a_id});

  const std::string bytes = random_bytes(2 * 262'144 + 99, 11);
  const fs::path clip = files.path() / "clip.mp4";
  write_file(clip, bytes);
  auto id = a.share_file(clip.string(), "Summer Trip: 2024/HD");
  ASSERT_TRUE(id) << id.error().full();

  auto hits = eventually([&]() -> std::optional<std::vector<SearchEntry>> {
    auto r = b.search("summer TRIP");
    if (r && !r->empty()) return *r;
    return std::nullopt;
  });
  ASSERT_TRUE(hits) << "B never found the file";
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front(), (SearchEntry{*id, "Summer Trip: 2024/HD", "video/mp4", bytes.size()}));

  const fs::path dest = files.path() / "got" / "clip.mp4";
  auto done = b.download_to_path(*id, dest.string());
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(read_file(dest), bytes);
  EXPECT_TRUE(logs_.contains("[download] chunk 1/3 received from " + a_id));

  auto preview = b.prepare_preview(*id);
  ASSERT_TRUE(preview) << preview.error().full();
  EXPECT_EQ(*preview, (dir_b.path() / "downloads" / ("Summer Trip_ 2024_HD-" + *id + ".mp4")).string());
  EXPECT_EQ(read_file(*preview), bytes);

  // A file that only A's store holds (nobody announced it), known to B by its manifest:
  // with FORCE_REMOTE_CHUNKS the chunks come over gossip, answered from A's store.
  // One chunk: a provider lookup that finds nobody lasts the node's whole query time.
  const std::string second = random_bytes(70'000, 12);
  Manifest m;
  m.file_id = blake3::digest_hex(second);
  m.title = "gossip only";
  m.mime = "text/plain";
  m.original_size = second.size();
  for (std::size_t off = 0; off < second.size(); off += 262'144) {
    const std::string piece = second.substr(off, 262'144);
    m.chunks.push_back(blake3::digest_hex(piece));
    write_file(dir_a.path() / "chunks" / (m.chunks.back() + ".bin"), piece);
    write_file(dir_b.path() / "chunks" / (m.chunks.back() + ".bin"), "stale bytes that must not be used");
  }
  write_file(dir_b.path() / "manifests" / (m.file_id + ".json"), manifest_to_json_pretty(m));
  {
    ScopedEnv force("FORCE_REMOTE_CHUNKS", "TRUE");
    const fs::path out = files.path() / "second.txt";
    auto r = b.download_to_path(m.file_id, out.string());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(read_file(out), second);
  }
  EXPECT_TRUE(logs_.contains("[download] chunk 1/1 falling back to gossipsub broadcast"));
  EXPECT_TRUE(logs_.contains("[download] chunk 1/1 fetched via gossipsub (attempt "));
}

// Provider records live in memory. A file shared before a restart is announced again once
// the restarted engine has met its bootstrap peer, so another engine fetches its chunks
// directly from the provider, not over gossip.
TEST_F(EngineNetworkTest, FilesSharedBeforeARestartAreFetchedFromTheirProvider) {
  TempDir dir_a, dir_b, files;
  const std::string bytes = random_bytes(2 * 262'144 + 99, 31);
  const fs::path clip = files.path() / "clip.bin";
  write_file(clip, bytes);
  std::string file_id;
  {
    // Shared while alone: nobody else has heard of it.
    EngineHandle first;
    ASSERT_TRUE(first.start_with_config(local_config(dir_a.path())));
    auto id = first.share_file(clip.string(), "");
    ASSERT_TRUE(id) << id.error().full();
    file_id = *id;
  }
  const Manifest m = *manifest_from_json(read_file(dir_a.path() / "manifests" / (file_id + ".json")));
  ASSERT_EQ(m.chunks.size(), 3u);
  auto announced = [&](const std::string& chunk) {
    return logs_.count("[dht] start_providing succeeded for Key(b\"chunk:" + chunk + "\")");
  };
  std::vector<std::size_t> before;
  for (const auto& c : m.chunks) before.push_back(announced(c));

  EngineHandle a;
  const std::uint16_t port_a = free_port();
  start(a, dir_a, port_a);
  const std::string a_id = *a.stats().peer_id;
  EngineHandle b;
  start(b, dir_b, free_port(), {"/ip4/127.0.0.1/tcp/" + std::to_string(port_a) + "/p2p/" + a_id});
  fs::copy_file(dir_a.path() / "manifests" / (file_id + ".json"), dir_b.path() / "manifests" / (file_id + ".json"));

  const bool all_announced = eventually([&] {
    for (std::size_t i = 0; i < m.chunks.size(); ++i)
      if (announced(m.chunks[i]) <= before[i]) return false;
    return true;
  });
  EXPECT_TRUE(all_announced) << "the restarted engine did not announce its stored chunks";
  EXPECT_TRUE(logs_.contains("[engine] announcing provider for 3 stored chunks of 1 files"));
  // B's lookups start from its routing table: it must have met A (only B identifies A).
  EXPECT_TRUE(eventually([&] { return logs_.contains("[dht] identify received from " + a_id); }));

  const fs::path dest = files.path() / "got.bin";
  auto done = b.download_to_path(file_id, dest.string());
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(read_file(dest), bytes);
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(logs_.contains("[download] chunk " + std::to_string(i) + "/3 received from " + a_id)) << i;
  EXPECT_FALSE(logs_.contains("falling back to gossipsub broadcast"));
}

// A js peer registered at the bootstrap peer's rendezvous point, in the envelope form js
// writes, is discovered and dialled by the engine.
TEST_F(EngineNetworkTest, JsPeerFoundThroughRendezvousIsDialled) {
  auto js = bootstrap::RendezvousPeer::start();
  ASSERT_TRUE(js) << js.error().full();
  auto registered = (*js)->call("register", {{"point", peer_->addrs().front()}, {"ns", "vorsel"}});
  ASSERT_TRUE(registered["ok"]) << registered.dump();

  TempDir dir;
  EngineHandle engine;
  start(engine, dir, free_port());
  const std::string engine_id = *engine.stats().peer_id;
  auto dialled = (*js)->wait_event("connection", [&](const bootstrap::json& ev) { return ev.value("peer", "") == engine_id; });
  EXPECT_TRUE(dialled) << "the engine never reached the js peer";
  EXPECT_TRUE(logs_.contains("[dht] dialing discovered peer_id=" + (*js)->peer_id()));
  // Every answer holds the js peer's registration, and the count says so.
  EXPECT_TRUE(logs_.contains("[dht] rendezvous discovered "));
  EXPECT_FALSE(logs_.contains("[dht] rendezvous discovered 0 regs"));
  (*js)->stop();
}

// A provider whose store holds wrong bytes under a chunk id: its answers, direct and over
// gossip, are refused, nothing of them is stored, and the download fails on that chunk. (It
// takes the five full gossip waits, about two and a half minutes.)
TEST(EngineBadPeerTest, WrongBytesAreNeverAccepted) {
  CleanEnv env;
  LogCapture logs;
  TempDir dir_bad, dir_b, files;
  EngineHandle bad, b;
  const std::uint16_t port_bad = free_port();
  EngineConfig cbad = local_config(dir_bad.path());
  cbad.listen_port = port_bad;
  ASSERT_TRUE(bad.start_with_config(cbad));
  const std::string bad_id = *bad.stats().peer_id;
  EngineConfig cb = local_config(dir_b.path());
  cb.bootstrap_addrs = {"/ip4/127.0.0.1/tcp/" + std::to_string(port_bad) + "/p2p/" + bad_id};
  ASSERT_TRUE(b.start_with_config(cb));

  const std::string bytes = random_bytes(1000, 21);
  write_file(files.path() / "f.bin", bytes);
  auto id = bad.share_file((files.path() / "f.bin").string(), "");
  ASSERT_TRUE(id) << id.error().full();
  const fs::path manifest = fs::path("manifests") / (*id + ".json");
  fs::copy_file(dir_bad.path() / manifest, dir_b.path() / manifest);
  const std::string chunk = blake3::digest_hex(bytes);
  write_file(dir_bad.path() / "chunks" / (chunk + ".bin"), random_bytes(1000, 22));

  // B's routing table learns of the bad peer shortly after the start.
  const fs::path dest = files.path() / "out.bin";
  Result<void> r = eventually([&]() -> std::optional<Result<void>> {
    auto got = b.download_to_path(*id, dest.string());
    if (logs.contains("[download] chunk 1/1 from " + bad_id + " has invalid hash: expected " + chunk)) return got;
    return std::nullopt;
  }, 600s).value_or(fail("the bad provider was never asked"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to fetch chunk 1/1");
  // Over gossip the wrong answer never settles the wait: each attempt waits its full time
  // for an honest peer and then reports what it got.
  EXPECT_TRUE(logs.contains("[download] chunk 1/1 gossipsub attempt 5/5: hash mismatch"));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dir_b.path() / "chunks" / (chunk + ".bin")));
}

}  // namespace
}  // namespace vorsel
