// The read-ahead on its own: its window, its store test and its limit of fetches at a time.

#include "engine/src/streaming/read_ahead.hpp"

#include "engine/src/streaming/tests/streaming_fixture.hpp"

namespace vorsel::streaming::testing {
namespace {

using Level = log::Level;

// Runs the read-ahead against a fake network and a store in a temporary folder. One background
// thread drives the io_context while the test body runs on its own, so results are awaited through
// a future, a log line or the network's counters.
class ReadAhead : public ::testing::Test {
 protected:
  ReadAhead() {
    network = std::make_shared<FakeNetwork>(io.get_executor());
    auto ctx = std::make_shared<StreamingContext>();
    ctx->data_dir = dir.path();
    ctx->peer_id = "12D3KooWSelf";
    auto s = std::make_shared<StreamingServices>();
    s->context = ctx;
    s->network = network;
    s->counters = std::make_shared<StreamingCounters>();
    s->executor = io.get_executor();
    s->road = std::make_shared<ChunkRoad>(dir.path());
    services = s;
    // Started last, from the constructor body: the services are complete by then, and the members
    // declared after `thread` are already constructed.
    thread = std::thread([this] { io.run(); });
  }
  // The loop must have ended before any member goes. stop() makes io.run() return even with
  // handlers still pending, and the join is needed because destroying a joinable std::thread ends
  // the process.
  ~ReadAhead() override {
    work.reset();
    io.stop();
    thread.join();
  }

  // Chunk i is 100 bytes made from seed i + 1, so the ids differ; `store` decides whether the
  // chunks also lie on disk. The file id is a filler, not the hash of the contents.
  Manifest manifest_of(std::size_t chunks, bool store) {
    Manifest m;
    m.file_id = std::string(64, 'f');
    for (std::size_t i = 0; i < chunks; ++i) {
      const Bytes b = pattern_bytes(100, static_cast<std::uint32_t>(i + 1));
      m.chunks.push_back(chunk_id_of(b));
      blobs[m.chunks.back()] = b;
      if (store) write_file(dir.path() / "chunks" / (m.chunks.back() + ".bin"), b);
    }
    m.original_size = 100 * chunks;
    m.chunk_size = 100;
    return m;
  }
  // Blocks until the coroutine ends, and get() rethrows what it threw. Call it from the test
  // thread only: on the io thread it would wait for work which that same thread has to run.
  void run(std::vector<std::string> ids) {
    asio::co_spawn(io, prefetch_chunks(services, std::move(ids)), asio::use_future).get();
  }

  TempDir dir;
  LogCapture logs;
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued, as before the first spawn.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<FakeNetwork> network;
  Services services;
  std::map<std::string, Bytes> blobs;
};

TEST_F(ReadAhead, WindowIndices) {
  const Manifest m = manifest_of(10, true);
  EXPECT_EQ(prefetch_window(m, 8, 5), (std::vector<std::string>{m.chunks[8], m.chunks[9]}));
  EXPECT_EQ(prefetch_window(m, 2, 5).size(), 5u);
  EXPECT_EQ(prefetch_window(m, 2, 5).front(), m.chunks[2]);
  EXPECT_TRUE(prefetch_window(m, 10, 5).empty());
  // A start near the top of the range must not wrap: 2^64 - 1 plus 5 is 4, which would pass for an
  // end inside the ten chunks.
  EXPECT_TRUE(prefetch_window(m, ~0ull, 5).empty());

  spawn_prefetch(io.get_executor(), services, m, 10);
  EXPECT_TRUE(logs.lines().empty());
  spawn_prefetch(io.get_executor(), services, m, 8);
  EXPECT_TRUE(logs.has(Level::info, "[streaming] prefetching 2 chunks (indices 8-9)"));
  EXPECT_TRUE(logs.wait_for(Level::debug, "[streaming] prefetch: all chunks already cached"));
  EXPECT_EQ(network->network_calls(), 0);
}

TEST_F(ReadAhead, AtMostThreeFetchesAtATime) {
  const Manifest m = manifest_of(5, false);
  for (auto& [id, b] : blobs) network->set_gossip_answer(id, b);
  network->hold_gossip(true);
  // Spawned without waiting, since run() would block here while the gossip answers are held.
  auto done = asio::co_spawn(io, prefetch_chunks(services, m.chunks), asio::use_future);
  ASSERT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 3; }));
  EXPECT_EQ(network->gossip_calls(), 3);
  // Each release lets exactly one more fetch in.
  ASSERT_TRUE(network->wait_until([&] { return network->release_one(); }));
  ASSERT_TRUE(network->wait_until([&] { return network->gossip_calls() == 4; }));
  // One is already released, so four more passes make five, one per chunk. Each pass polls, as a
  // fetch let in by the last release may not have reached the gossip wait yet.
  for (int released = 1; released < 5; ++released)
    ASSERT_TRUE(network->wait_until([&] { return network->release_one(); }));
  done.get();
  EXPECT_EQ(network->gossip_peak(), 3);
  EXPECT_EQ(network->last_wait(), std::chrono::milliseconds(10'000));
  for (const auto& id : m.chunks) {
    EXPECT_EQ(read_file(dir.path() / "chunks" / (id + ".bin")), libp2p::as_string(blobs[id]));
    EXPECT_TRUE(logs.has(Level::debug, "[streaming] prefetch: chunk " + id + " fetched"));
  }
  EXPECT_TRUE(logs.has(Level::info, "[streaming] prefetch: fetching 5 chunks from P2P"));
  EXPECT_TRUE(logs.has(Level::debug, "[streaming] prefetch complete"));
  // The read-ahead writes none of the on-demand fetch's records.
  EXPECT_FALSE(logs.contains("NOT in cache"));
  EXPECT_FALSE(logs.contains("via gossipsub"));
}

TEST_F(ReadAhead, AsksTwoProvidersThenGossip) {
  const Manifest m = manifest_of(1, false);
  const std::string id = m.chunks[0];
  const auto a = make_peer(1), b = make_peer(2), c = make_peer(3);
  // a has no answer and b's fails the hash check, which uses up the two tries; c holds the right
  // bytes and yet is not asked, so gossip has to deliver.
  network->set_providers(id, {a, b, c});
  network->set_peer_answer(b, id, pattern_bytes(100, 77));  // wrong bytes
  network->set_peer_answer(c, id, blobs[id]);
  network->set_gossip_answer(id, blobs[id]);
  run(m.chunks);
  const auto asked = network->chunk_requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, a.to_string());
  EXPECT_EQ(asked[1].first, b.to_string());
  EXPECT_EQ(network->gossip_calls(), 1);
  EXPECT_TRUE(logs.has(Level::debug, "[streaming] prefetch: chunk " + id + " from " + a.to_string() +
                                         " failed: chunk request failed after 5 attempts"));
  EXPECT_TRUE(logs.contains("[streaming] prefetch: chunk " + id + " from " + b.to_string() + " failed: "));
  EXPECT_TRUE(fs::exists(dir.path() / "chunks" / (id + ".bin")));
}

TEST_F(ReadAhead, FailuresAreDebugRecordsOnly) {
  const Manifest m = manifest_of(2, false);
  network->set_gossip_answer(m.chunks[1], pattern_bytes(3, 3));  // wrong bytes
  // Three characters plus 61 make the usual 64, so the length is right and only the characters can
  // give the id away.
  const std::string bad = "../" + std::string(61, 'a');
  run({m.chunks[0], m.chunks[1], bad});
  EXPECT_TRUE(logs.has(Level::debug, "[streaming] prefetch: chunk " + m.chunks[0] +
                                         " failed: prefetch: chunk fetch timeout (10s)"));
  EXPECT_TRUE(logs.has(Level::debug, "[streaming] prefetch: chunk " + m.chunks[1] +
                                         " failed: prefetch: chunk hash mismatch"));
  EXPECT_TRUE(logs.has(Level::debug, "[streaming] prefetch: chunk " + bad +
                                         " failed: invalid id format: must be hex characters only"));
  EXPECT_EQ(network->provider_calls(), 2);  // the bad id reached no lookup
  EXPECT_FALSE(fs::exists(dir.path() / "chunks" / (m.chunks[1] + ".bin")));
}

TEST_F(ReadAhead, RemovedChunksFolderIsCreatedAgain) {
  const Manifest m = manifest_of(1, false);
  network->set_gossip_answer(m.chunks[0], blobs[m.chunks[0]]);
  // Gone before the fetch starts, so storing the chunk has to make the folder first.
  fs::remove_all(dir.path() / "chunks");
  run(m.chunks);
  EXPECT_TRUE(fs::exists(dir.path() / "chunks" / (m.chunks[0] + ".bin")));
}

}  // namespace
}  // namespace vorsel::streaming::testing
