// A restarted engine whose store holds more chunks than its node may provide keys for, and
// the js bootstrap peer (Kademlia server) on 127.0.0.1: the start's announcements of stored
// chunks leave room for the chunks of a new share, which another engine then finds at their
// provider and fetches from it rather than over gossip.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/manifest.hpp"
#include "tests/bootstrap/bootstrap_peer.hpp"
#include "tests/engine/engine_test_support.hpp"

namespace vorsel {
namespace {

using namespace vorsel::testing;
using namespace std::chrono_literals;

// Polls `probe` until it holds; the deadline is only a safety net.
template <class F>
bool eventually(F probe, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(250ms);
  }
}

// `count` small files of one chunk each, as a share leaves them in the store.
void store_one_chunk_files(const fs::path& data_dir, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string bytes = "stored before the restart, file " + std::to_string(i);
    Manifest m;
    m.file_id = blake3::digest_hex(bytes);
    m.title = "stored " + std::to_string(i);
    m.mime = "text/plain";
    m.original_size = bytes.size();
    m.chunks = {m.file_id};
    write_file(data_dir / "chunks" / (m.file_id + ".bin"), bytes);
    write_file(data_dir / "manifests" / (m.file_id + ".json"), manifest_to_json_pretty(m));
  }
}

class StoredChunkRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = bootstrap::BootstrapPeer::start();
    ASSERT_TRUE(peer) << peer.error().full();
    peer_ = std::move(*peer);
  }
  void TearDown() override {
    if (HasFailure() || std::getenv("VORSEL_TEST_DUMP_LOGS")) logs_.dump();
  }

  // Starts an engine with the bootstrap peer (and `extra` addresses) and waits until the
  // bootstrap peer sees its connection.
  void start(EngineHandle& engine, const TempDir& dir, std::uint16_t port, std::vector<std::string> extra = {}) {
    EngineConfig c = local_config(dir.path());
    c.listen_port = port;
    c.bootstrap_addrs = {peer_->addrs().front()};
    for (auto& a : extra) c.bootstrap_addrs.push_back(std::move(a));
    ASSERT_TRUE(engine.start_with_config(c));
    const std::string id = *engine.stats().peer_id;
    auto seen = peer_->wait_event("connection", [&](const bootstrap::json& ev) { return ev.value("peer", "") == id; });
    ASSERT_TRUE(seen) << "bootstrap peer never saw " << id;
  }

  CleanEnv env_;
  LogCapture logs_;
  std::unique_ptr<bootstrap::BootstrapPeer> peer_;
};

TEST_F(StoredChunkRoomTest, ANewShareAfterARestartWithAFullStoreIsFetchedFromItsProvider) {
  TempDir dir_a, dir_b, files;
  // More than the 1,024 keys the node provides.
  store_one_chunk_files(dir_a.path(), 1'100);

  EngineHandle a, b;
  const std::uint16_t port_a = free_port();
  start(a, dir_a, port_a);
  const std::string a_id = *a.stats().peer_id;
  start(b, dir_b, free_port(), {"/ip4/127.0.0.1/tcp/" + std::to_string(port_a) + "/p2p/" + a_id});

  // Three quarters of the node's limit, newest files first; then the start has announced all
  // it will.
  EXPECT_TRUE(eventually(
      [&] {
        return logs_.contains("[engine] announcing provider for 768 stored chunks of 768 files "
                              "(the most the start announces, leaving room for new shares)");
      },
      120s));
  ASSERT_TRUE(eventually([&] { return logs_.contains("[engine] announced provider for 768 stored chunks"); }, 600s))
      << "the stored chunks were never all announced";

  const std::string bytes = random_bytes(2 * 262'144 + 99, 41);
  const fs::path clip = files.path() / "new.bin";
  write_file(clip, bytes);
  auto id = a.share_file(clip.string(), "new after restart");
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_TRUE(logs_.contains("[engine] announcing provider for 3 chunks"));
  EXPECT_FALSE(logs_.contains("[engine] provider announce failed for"));
  EXPECT_FALSE(logs_.contains("MaxProvidedKeys"));

  fs::copy_file(dir_a.path() / "manifests" / (*id + ".json"), dir_b.path() / "manifests" / (*id + ".json"));
  // B's lookups start from its routing table: it must have met A (only B identifies A).
  EXPECT_TRUE(eventually([&] { return logs_.contains("[dht] identify received from " + a_id); }, 60s));
  const fs::path dest = files.path() / "got.bin";
  auto done = b.download_to_path(*id, dest.string());
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(read_file(dest), bytes);
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(logs_.contains("[download] chunk " + std::to_string(i) + "/3 received from " + a_id)) << i;
  EXPECT_FALSE(logs_.contains("falling back to gossipsub broadcast"));
}

}  // namespace
}  // namespace vorsel
