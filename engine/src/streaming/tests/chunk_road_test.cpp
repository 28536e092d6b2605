// The chunk road seen from the server: fetches of one chunk at once go to the network once,
// and one that joined a fetch which then failed takes its own turn.

#include <future>

#include "engine/src/streaming/tests/streaming_fixture.hpp"

namespace vorsel::streaming::testing {
namespace {

using Level = log::Level;

class ChunkRoadTest : public ServerFixture {
 protected:
  // A file of one chunk that only gossip serves.
  Manifest gossip_only(std::uint32_t seed) {
    data = pattern_bytes(1000, seed);
    return share(data, "video/mp4", kChunkSize, false);
  }
  std::future<HttpAnswer> range(const Manifest& m, std::string value) {
    return std::async(std::launch::async, [this, id = m.file_id, value] {
      return get("/stream/" + id, {{"range", value}});
    });
  }
  std::string joined(const Manifest& m) const {
    return "[streaming] chunk " + m.chunks[0] + " is already being fetched; waiting for that fetch";
  }
  std::string text(std::size_t from, std::size_t n) const { return std::string(libp2p::as_string(data).substr(from, n)); }

  Bytes data;
};

TEST_F(ChunkRoadTest, TwoRangesOfOneChunkAtOnceAskTheNetworkOnce) {
  const Manifest m = gossip_only(81);
  network->set_gossip_answer(m.chunks[0], data);
  network->hold_gossip(true);
  auto one = range(m, "bytes=0-99");
  ASSERT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 1; }));
  auto two = range(m, "bytes=50-199");
  ASSERT_TRUE(logs.wait_for(Level::debug, joined(m)));
  ASSERT_TRUE(network->wait_until([&] { return network->release_one(); }));
  const HttpAnswer a = one.get(), b = two.get();
  EXPECT_EQ(a.status, 206u);
  EXPECT_EQ(a.body, text(0, 100));
  EXPECT_EQ(b.status, 206u);
  EXPECT_EQ(b.body, text(50, 150));
  EXPECT_EQ(network->gossip_calls(), 1);
  EXPECT_EQ(network->provider_calls(), 1);
}

TEST_F(ChunkRoadTest, AFetchWhoseJoinedFetchFailedTakesItsOwnTurn) {
  const Manifest m = gossip_only(82);
  network->hold_gossip(true);
  auto one = range(m, "bytes=0-99");
  ASSERT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 1; }));
  auto two = range(m, "bytes=0-9");
  ASSERT_TRUE(logs.wait_for(Level::debug, joined(m)));
  // The first gossip request goes unanswered; the second finds a peer that has the chunk.
  ASSERT_TRUE(network->wait_until([&] { return network->release_one(); }));
  const HttpAnswer a = one.get();
  EXPECT_EQ(a.status, 504u);
  EXPECT_EQ(a.body, "chunk fetch failed: gossipsub: chunk fetch timeout (30s)");
  ASSERT_TRUE(network->wait_until([&] { return network->gossip_in_flight() == 1; }));
  network->set_gossip_answer(m.chunks[0], data);
  ASSERT_TRUE(network->wait_until([&] { return network->release_one(); }));
  const HttpAnswer b = two.get();
  EXPECT_EQ(b.status, 206u);
  EXPECT_EQ(b.body, text(0, 10));
  EXPECT_EQ(network->gossip_calls(), 2);
}

}  // namespace
}  // namespace vorsel::streaming::testing
