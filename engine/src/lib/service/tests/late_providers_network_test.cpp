// Two real nodes on 127.0.0.1: the second downloads a file whose chunks lie with the first,
// which announces itself as their provider only once the download has found nobody and gone
// to the gossip road (where nobody answers: neither node runs a gossip answerer). The
// download meets the provider through its later lookups and takes every chunk from it.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "engine/src/dht/tests/node_fixture.hpp"
#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/gossip/chunk_waiters.hpp"
#include "engine/src/lib/manifest.hpp"
#include "engine/src/lib/service/download_window.hpp"
#include "engine/src/streaming/chunk_road.hpp"
#include "engine/src/streaming/node_network.hpp"

namespace vorsel::test {
namespace {

using libp2p::Bytes;
using namespace std::chrono_literals;

TEST(LateProviders, ADownloadThatFoundNobodyTakesItsChunksFromAProviderThatAppearsLater) {
  LogCapture logs;
  IoThread io{3};
  ScopedEnv no_key_path{"NODE_KEY_PATH", std::nullopt};
  ScopedEnv advertise{"ADVERTISE_IP", "127.0.0.1"};
  ScopedEnv not_forced{"FORCE_REMOTE_CHUNKS", std::nullopt};
  TempDir dir_a, dir_b;
  TestNode a(io), b(io);

  const auto set_up = start_pair(io, a, dir_a, b, dir_b);
  ASSERT_FALSE(set_up) << *set_up;

  // The file, in A's store alone, not yet announced.
  Bytes data(5 * kChunkSize - 1000);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;  // every chunk different
  for (auto& byte : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    byte = static_cast<std::uint8_t>(x);
  }
  Manifest m;
  m.title = "late providers";
  m.mime = "application/octet-stream";
  m.original_size = data.size();
  m.chunk_size = kChunkSize;
  m.file_id = blake3::digest_hex(data);
  m.chunks = store_chunks(dir_a, data, kChunkSize);

  std::filesystem::create_directories(dir_b.path() / "chunks");
  const std::filesystem::path temp = dir_b.path() / "late.bin.download";
  auto out = PosixFile::create_truncate(temp.string());
  ASSERT_TRUE(out) << out.error().full();
  streaming::NodeNetwork network(b.client(), std::make_shared<ChunkWaiters>(), b.handle->peer_id);
  streaming::ChunkRoad road(dir_b.path());
  DownloadWindowConfig config;
  // A gossip road that outlasts the test however its publishes go: only the provider can
  // end this download in time.
  config.limits.gossip_pause = 30s;

  std::optional<Result<AssembledFile>> got;
  std::thread downloader([&] {
    try {
      got = io.run(download_window(DownloadJob{&m, m.file_id, dir_b.path(), &*out}, network, road, config));
    } catch (const std::exception& e) {
      got = fail(std::string("download: ") + e.what());  // its 120 s ran out
    }
  });
  const bool gone_to_gossip = logs.wait_for("[download] chunk 1/5 falling back to gossipsub broadcast");
  for (const std::string& id : m.chunks) EXPECT_TRUE(io.run(a.client().announce_provider(id)));
  downloader.join();
  ASSERT_TRUE(gone_to_gossip) << "the first lookup was to find nobody";

  ASSERT_TRUE(got && *got) << (got ? got->error().full() : "no outcome");
  EXPECT_EQ((*got)->digest_hex, m.file_id);
  (void)out->close();
  std::ifstream in(temp, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, std::string(data.begin(), data.end()));
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    EXPECT_FALSE(
        logs.matching("[download] chunk " + std::to_string(i + 1) + "/5 received from " + a.handle->peer_id).empty())
        << "chunk " << i + 1;
    EXPECT_TRUE(std::filesystem::exists(dir_b.path() / "chunks" / (m.chunks[i] + ".bin"))) << "chunk " << i + 1;
  }
  EXPECT_TRUE(logs.matching("fetched via gossipsub").empty());
  EXPECT_TRUE(logs.matching("gossipsub attempt").empty()) << "a gossip wait called off is not a failed attempt";
  if (::testing::Test::HasFailure())
    for (const auto& l : logs.lines())
      if (l.message.find("[download]") != std::string::npos || l.message.find("provider") != std::string::npos)
        std::printf("%s\n", l.message.c_str());
}

}  // namespace
}  // namespace vorsel::test
