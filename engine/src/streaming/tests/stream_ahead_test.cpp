// A stream's body with fetches ahead of the writer: open-ended ranges keep several fetches
// in flight within the read-ahead's limits, the bytes stay exact and in order, and the
// file's provider list is looked up once, reused and mended when a provider fails.

#include <algorithm>
#include <future>

#include "engine/src/streaming/stream_endpoint.hpp"
#include "engine/src/streaming/streaming_services.hpp"
#include "engine/src/streaming/tests/streaming_fixture.hpp"

namespace vorsel::streaming::testing {
namespace {

using namespace std::chrono_literals;

bool every_chunk_released(const StreamingCounters& counters) {
  for (int i = 0; i < 1000 && counters.chunks_held.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  return counters.chunks_held.load() == 0;
}

std::string slice(const Bytes& data, std::size_t first, std::size_t last) {
  return std::string(data.begin() + static_cast<std::ptrdiff_t>(first), data.begin() + static_cast<std::ptrdiff_t>(last + 1));
}

class StreamAhead : public ServerFixture {
 protected:
  // The counts below are for a body window of five parts, three of them fetching at once.
  static StreamingConfig five_ahead() {
    StreamingConfig c;
    c.range_window = 5;
    c.range_parallel = 3;
    return c;
  }
  void SetUp() override { start(five_ahead()); }

  // A file none of whose chunks are stored, with each chunk's bytes kept for the network.
  Manifest remote_file(std::size_t chunks, std::uint32_t seed, std::size_t tail = 1000) {
    data = pattern_bytes((chunks - 1) * kChunkSize + tail, seed);
    Manifest m = share(data, "video/webm", kChunkSize, /*store_chunks=*/false);
    for (std::size_t i = 0; i < m.chunks.size(); ++i) {
      const std::size_t off = i * kChunkSize;
      blobs[m.chunks[i]] = Bytes(data.begin() + static_cast<std::ptrdiff_t>(off),
                                 data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), off + kChunkSize)));
    }
    return m;
  }
  // How often `peer` was asked for each chunk index of `m` from `from` on.
  std::size_t asked(const libp2p::PeerId& peer, const Manifest& m, std::size_t from) const {
    std::size_t n = 0;
    for (const auto& [who, chunk] : network->chunk_requests()) {
      const auto at = std::find(m.chunks.begin(), m.chunks.end(), chunk);
      if (who == peer.to_string() && static_cast<std::size_t>(at - m.chunks.begin()) >= from) ++n;
    }
    return n;
  }

  Bytes data;
  std::map<std::string, Bytes> blobs;
};

TEST_F(StreamAhead, OpenEndedRangeKeepsFetchesInFlightAndItsBytesInOrder) {
  const Manifest m = remote_file(12, 3);
  for (const auto& [id, bytes] : blobs) network->set_gossip_answer(id, bytes);
  network->hold_gossip(true);
  const std::size_t first = 3 * kChunkSize + 17;
  auto answer = std::async(std::launch::async, [&] { return get("/stream/" + m.file_id, {{"range", "bytes=" + std::to_string(first) + "-"}}); });

  // The first part goes alone; once it is in, as many fetches run ahead as the read-ahead
  // allows at a time.
  EXPECT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 1; }));
  EXPECT_EQ(network->gossip_calls(), 1);
  EXPECT_TRUE(network->wait_until([&] { return network->release_one(); }));
  EXPECT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 3; }));
  while (answer.wait_for(0ms) != std::future_status::ready) {
    if (!network->release_one()) std::this_thread::sleep_for(1ms);
  }
  const HttpAnswer got = answer.get();
  EXPECT_EQ(got.status, 206u);
  EXPECT_EQ(got["content-range"], "bytes " + std::to_string(first) + "-" + std::to_string(data.size() - 1) + "/" +
                                      std::to_string(data.size()));
  EXPECT_EQ(got.body, slice(data, first, data.size() - 1));
  EXPECT_EQ(network->gossip_calls(), 9);  // chunks 3 to 11, each once
  EXPECT_LE(network->gossip_peak(), 3);
  // The part being written and at most five fetched ahead of it.
  EXPECT_LE(counters->peak_chunks_held.load(), 6);
  for (std::size_t i = 3; i < m.chunks.size(); ++i) EXPECT_EQ(read_file(chunk_path(m.chunks[i])), libp2p::as_string(blobs[m.chunks[i]]));
  EXPECT_TRUE(every_chunk_released(*counters));
}

TEST_F(StreamAhead, FailureAheadCutsTheBodyAfterThePartsBeforeIt) {
  const Manifest m = remote_file(8, 4);
  for (std::size_t i = 0; i < m.chunks.size(); ++i)
    if (i != 2) network->set_gossip_answer(m.chunks[i], blobs[m.chunks[i]]);
  network->set_gossip_answer(m.chunks[2], fail("chunk not found"));
  const std::string text = raw_exchange("GET " + at("/stream/" + m.file_id) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text.substr(0, 200);
  const auto body_at = text.find("\r\n\r\n") + 4;
  EXPECT_EQ(text.substr(body_at), slice(data, 0, 2 * kChunkSize - 1));
  EXPECT_TRUE(logs.has(log::Level::error, "[streaming] fetch_byte_range failed: chunk not found"));
  EXPECT_TRUE(every_chunk_released(*counters));
}

TEST_F(StreamAhead, ProviderFailingMidStreamIsAskedLastAndTheListIsLookedUpOnce) {
  const Manifest m = remote_file(10, 5);
  const auto failing = make_peer(1), steady = make_peer(2);
  network->set_providers(m.chunks[0], {failing, steady});
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    if (i < 3) network->set_peer_answer(failing, m.chunks[i], blobs[m.chunks[i]]);
    network->set_peer_answer(steady, m.chunks[i], blobs[m.chunks[i]]);
  }
  const HttpAnswer got = get("/stream/" + m.file_id, {{"range", "bytes=0-"}});
  EXPECT_EQ(got.status, 206u);
  EXPECT_EQ(got.body, slice(data, 0, data.size() - 1));
  EXPECT_EQ(network->provider_calls(), 1);
  EXPECT_EQ(network->gossip_calls(), 0);
  // Only fetches already under way when it first failed ask it again.
  EXPECT_GE(asked(failing, m, 3), 1u);
  EXPECT_LE(asked(failing, m, 3), 3u);
  EXPECT_EQ(asked(steady, m, 3), m.chunks.size() - 3);

  // A later range of the same file uses the list it has.
  for (const auto& id : m.chunks) fs::remove(chunk_path(id));
  const HttpAnswer again = get("/stream/" + m.file_id, {{"range", "bytes=" + std::to_string(5 * kChunkSize) + "-"}});
  EXPECT_EQ(again.body, slice(data, 5 * kChunkSize, data.size() - 1));
  EXPECT_EQ(network->provider_calls(), 1);
}

TEST_F(StreamAhead, ChunkNoneOfTheFilesProvidersHoldsIsLookedUpOnItsOwn) {
  const Manifest m = remote_file(9, 6);
  const auto early = make_peer(1), late = make_peer(2);
  network->set_providers(m.chunks[0], {early});
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    if (i < 4) network->set_peer_answer(early, m.chunks[i], blobs[m.chunks[i]]);
    else network->set_peer_answer(late, m.chunks[i], blobs[m.chunks[i]]);
    if (i >= 4) network->set_providers(m.chunks[i], {early, late});
  }
  const HttpAnswer got = get("/stream/" + m.file_id);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, slice(data, 0, data.size() - 1));
  EXPECT_EQ(network->gossip_calls(), 0);
  // One lookup for the file, then one for each chunk that found the list wanting before
  // the list was mended: at most as many as fetch at a time.
  EXPECT_GE(network->provider_calls(), 2);
  EXPECT_LE(network->provider_calls(), 1 + 3);
  EXPECT_LE(asked(early, m, 4), 3u);
  EXPECT_EQ(asked(late, m, 4), m.chunks.size() - 4);
}

// Only the first chunk can be had at all: a HEAD that went on past it would fail. (The
// read-ahead it starts afterwards may ask for the rest; nobody can answer it.)
TEST_F(StreamAhead, HeadFetchesOnlyTheFirstPart) {
  const Manifest m = remote_file(6, 7);
  network->set_gossip_answer(m.chunks[0], blobs[m.chunks[0]]);
  const HttpAnswer head = request(http::verb::head, "/stream/" + m.file_id, {{"range", "bytes=10-"}});
  EXPECT_EQ(head.status, 206u);
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(fs::exists(chunk_path(m.chunks[0])));
  EXPECT_FALSE(fs::exists(chunk_path(m.chunks[1])));
}

TEST_F(StreamAhead, ReadAheadHoldsBackWhileARangesFirstPartIsFetched) {
  const Manifest m = remote_file(12, 8);
  for (const auto& [id, bytes] : blobs) network->set_gossip_answer(id, bytes);
  network->hold_gossip(true);
  auto start = std::async(std::launch::async, [&] { return get("/stream/" + m.file_id, {{"range", "bytes=0-0"}}); });
  ASSERT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 1; }));
  ASSERT_TRUE(network->wait_until([&] { return network->release_one(); }));
  EXPECT_EQ(start.get().body, slice(data, 0, 0));
  // The read-ahead of chunks 1-5: three at a time.
  ASSERT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 3; }));

  // A seek past them while they run: its chunk is asked at once.
  const std::size_t at = 9 * kChunkSize + 5;
  auto seek = std::async(std::launch::async, [&] {
    return get("/stream/" + m.file_id, {{"range", "bytes=" + std::to_string(at) + "-" + std::to_string(at)}});
  });
  ASSERT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 4; }));
  // One read-ahead fetch ends; the next one in the read-ahead holds back for the seek.
  ASSERT_TRUE(network->wait_until([&] { return network->release_one(); }));
  ASSERT_TRUE(network->wait_until([&] { return counters->ahead_fetches_held.load() == 1; }));
  EXPECT_EQ(network->gossip_calls(), 5);  // chunk 0, chunks 1-3, the seek's chunk 9
  EXPECT_EQ(network->gossip_in_flight(), 3);

  // Once the seek's chunk is in, the read-ahead goes on.
  while (seek.wait_for(0ms) != std::future_status::ready) {
    if (!network->release_one()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(seek.get().body, slice(data, at, at));
  network->hold_gossip(false);
  while (network->release_one()) {
  }
  // Chunks 0-5, the seek's chunk 9 and its own read-ahead of 10-11.
  EXPECT_TRUE(network->wait_until([&] { return network->gossip_calls() == 9 && network->gossip_in_flight() == 0; }))
      << network->gossip_calls();
  for (std::size_t i : {1, 2, 3, 4, 5, 9, 10, 11})
    EXPECT_TRUE(network->wait_until([&] { return fs::exists(chunk_path(m.chunks[i])); })) << i;
}

TEST_F(StreamAhead, PartsAheadOfABodyLetGoBeforeTheyBeganNeverBegin) {
  const Manifest m = remote_file(12, 9);
  for (const auto& [id, bytes] : blobs) network->set_gossip_answer(id, bytes);
  network->hold_gossip(true);
  auto services = std::make_shared<StreamingServices>();
  services->context = context;
  services->network = network;
  services->counters = counters;
  services->road = std::make_shared<ChunkRoad>(dir.path());
  services->executor = io.get_executor();
  services->config = five_ahead();
  auto body = std::make_unique<RangeBody>(io.get_executor(), services, m, /*vouched=*/true,
                                          ByteRange{0, m.original_size - 1}, /*read_ahead=*/true);
  ASSERT_TRUE(body->check());
  auto first = asio::co_spawn(io, body->next(), asio::use_future);
  ASSERT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 1; }));
  ASSERT_TRUE(network->wait_until([&] { return network->release_one(); }));
  auto part = first.get();
  ASSERT_TRUE(part && *part);
  // Handing out the first part started five parts ahead, three of them fetching.
  ASSERT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 3; }));
  // The answer goes away (its client left): the two still waiting for their turn never ask.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { body.reset(); co_return; }, asio::use_future).get();
  part->reset();
  network->hold_gossip(false);
  while (network->release_one()) {
  }
  ASSERT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 0; }));
  // Each fetch that ends gives its permit back right after storing its chunk; the server's
  // one thread then hands it to a waiting part, which would ask at once. A few turns of that
  // thread after the last store let every such hand-over happen.
  for (std::size_t i : {1, 2, 3})
    EXPECT_TRUE(network->wait_until([&] { return fs::exists(chunk_path(m.chunks[i])); })) << i;
  for (int turn = 0; turn < 3; ++turn)
    asio::co_spawn(io, []() -> asio::awaitable<void> { co_return; }, asio::use_future).get();
  EXPECT_EQ(network->gossip_calls(), 4);
  EXPECT_FALSE(fs::exists(chunk_path(m.chunks[4])));
  EXPECT_TRUE(every_chunk_released(*counters));
}

}  // namespace
}  // namespace vorsel::streaming::testing
