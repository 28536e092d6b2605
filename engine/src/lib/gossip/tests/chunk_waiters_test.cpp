// Chunk waiters against a real DhtClient over a command queue answered by a fake node.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "engine/src/lib/base64.hpp"
#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/gossip/chunk_waiters.hpp"
#include "engine/src/lib/gossip/tests/fake_node.hpp"

using namespace vorsel;
using namespace std::chrono_literals;

namespace {

const std::string kMe = "12D3KooWMe";
const std::string kData = "the chunk's bytes";
// The digest of kData, so an answer that carries kData under this id passes the hash check.
const std::string kChunk = blake3::digest_hex(kData);

// An answer with bytes for kChunk: its own bytes, or someone else's.
ChunkResp positive(std::string bytes = kData) {
  return ChunkResp{kMe, kChunk, true, base64::encode(libp2p::as_bytes(bytes)), std::nullopt};
}
ChunkResp negative(std::optional<std::string> err) { return ChunkResp{kMe, kChunk, false, std::nullopt, err}; }

// Runs fetches against a fake node on one io_context. The tests hand answers straight to the
// waiters with deliver_now, without a receive loop in between.
struct ChunkWaitersTest : ::testing::Test {
  test::FakeNode node;
  std::shared_ptr<ChunkWaiters> waiters = std::make_shared<ChunkWaiters>();
  std::vector<Result<libp2p::Bytes>> results;
  // The id that fetch asks for; a test may replace it before run_fetches.
  std::string chunk = kChunk;

  static boost::asio::awaitable<void> fetch(ChunkWaitersTest* f, std::chrono::milliseconds wait) {
    auto r = co_await f->waiters->fetch_over_gossip(f->node.client, kMe, f->chunk, wait);
    // Results are appended as fetches end, so their order is the order of completion.
    f->results.push_back(std::move(r));
  }
  // Runs `n` fetches at once; `answer` runs when the n-th request has gone out.
  void run_fetches(int n, std::chrono::milliseconds wait, std::function<void()> answer) {
    // The size equals `n` for one publish only, so `answer` runs once, when the last of the
    // fetches has sent its request.
    node.on_publish = [&, n, answer](const test::Published&) {
      if (static_cast<int>(node.published.size()) == n && answer) answer();
    };
    for (int i = 0; i < n; ++i)
      boost::asio::co_spawn(node.io, fetch(this, wait), [this, n](std::exception_ptr e) {
        // Leaves through io.run(), so an exception inside a fetch fails the test instead of being
        // lost.
        if (e) std::rethrow_exception(e);
        // The fake node's receive would otherwise stay pending and io.run() would not return.
        if (static_cast<int>(results.size()) == n) node.shut();
      });
    node.io.run();
  }
};

// Puts bytes and errors into one string, so a single comparison covers both outcomes.
std::string text(const Result<libp2p::Bytes>& r) {
  return r ? std::string(libp2p::as_string(*r)) : "error: " + r.error().message();
}

}  // namespace

TEST_F(ChunkWaitersTest, PublishesTheRequestInItsWrittenForm) {
  run_fetches(1, 5s, [&] { waiters->deliver_now(positive()); });
  ASSERT_EQ(node.published.size(), 1u);
  EXPECT_EQ(node.published[0].topic, "vorsel-chunk-req");
  // Compared as text, so the order of the keys is checked along with the values.
  EXPECT_EQ(node.published[0].data, R"({"t":"req","from":"12D3KooWMe","chunk":")" + kChunk + R"("})");
}

TEST_F(ChunkWaitersTest, FirstPositiveAnswerSettlesEveryWaiter) {
  // Both fetches ask for the same chunk and publish a request each; the first delivery has to
  // serve the two of them.
  run_fetches(2, 30s, [&] {
    waiters->deliver_now(positive());
    waiters->deliver_now(positive());  // finds no list: dropped
  });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(text(results[0]), kData);
  EXPECT_EQ(text(results[1]), kData);
  EXPECT_EQ(waiters->waiting(kChunk), 0u);
}

// Neither a peer without the chunk nor one sending other bytes ends the wait for a good answer.
TEST_F(ChunkWaitersTest, NegativeAndWrongAnswersWaitForAGoodOne) {
  run_fetches(1, 30s, [&] {
    waiters->deliver_now(negative("chunk not found"));
    waiters->deliver_now(positive("bytes of some other chunk"));
    // Still registered after two useless answers: neither one settles the fetch.
    EXPECT_EQ(waiters->waiting(kChunk), 1u);
    waiters->deliver_now(positive());
  });
  EXPECT_EQ(text(results.at(0)), kData);
}

TEST_F(ChunkWaitersTest, WithoutAPositiveAnswerTheLastNegativeIsReported) {
  // Each case lets the 50 ms wait run out and checks which error is left. A later answer replaces
  // an earlier one: "read failed: x" followed by an answer without a reason gives "unknown". The
  // timeout text counts whole seconds, so 50 ms appears as 0s.
  struct Case {
    std::vector<ChunkResp> answers;
    std::string expected;
  } cases[] = {
      {{negative("chunk not found")}, "error: chunk not found"},
      {{negative("read failed: x"), negative(std::nullopt)}, "error: unknown"},
      // A peer's reason cannot forge a log line or grow one without bound.
      {{negative("chunk not found\n[engine] forged\x1b[2J")}, "error: chunk not found\\n[engine] forged\\x1b[2J"},
      {{negative(std::string(300, 'r'))}, "error: " + std::string(256, 'r') + "\xe2\x80\xa6(300 bytes)"},
      {{ChunkResp{kMe, kChunk, true, std::nullopt, std::nullopt}}, "error: missing data_b64"},
      {{ChunkResp{kMe, kChunk, true, "Zh==", std::nullopt}}, "error: base64 decode error: Invalid last symbol 104, offset 1."},
      {{negative("chunk not found"), positive("forged")}, "error: hash mismatch"},
      {{}, "error: chunk fetch timeout (0s)"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because shut() closes the queues for good.
    test::FakeNode fresh;
    auto w = std::make_shared<ChunkWaiters>();
    std::optional<Result<libp2p::Bytes>> got;
    fresh.on_publish = [&](const test::Published&) {
      for (const auto& a : c.answers) w->deliver_now(a);
    };
    boost::asio::co_spawn(fresh.io, w->fetch_over_gossip(fresh.client, kMe, kChunk, 50ms),
                          [&](std::exception_ptr, Result<libp2p::Bytes> r) {
                            got = std::move(r);
                            fresh.shut();
                          });
    fresh.io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), c.expected);
    EXPECT_EQ(w->waiting(kChunk), 0u);  // a waiter that gave up leaves the map
  }
}

TEST_F(ChunkWaitersTest, EmptyPositiveAnswerIsAnEmptyChunk) {
  // The id is the digest of no bytes at all, so data of length zero must be taken as a chunk and
  // not as missing data.
  chunk = blake3::digest_hex(std::string_view());
  run_fetches(1, 30s, [&] { waiters->deliver_now(ChunkResp{kMe, chunk, true, "", std::nullopt}); });
  ASSERT_TRUE(results.at(0));
  EXPECT_TRUE(results[0]->empty());
}

TEST_F(ChunkWaitersTest, TimeOutTextAndCode) {
  // The last argument replaces the usual timeout text as a whole: the message says 30s although
  // the wait is 20 ms. The error code stays `timeout`.
  std::optional<Result<libp2p::Bytes>> got;
  boost::asio::co_spawn(node.io,
                        waiters->fetch_over_gossip(node.client, kMe, kChunk, 20ms, "gossipsub: chunk fetch timeout (30s)"),
                        [&](std::exception_ptr, Result<libp2p::Bytes> r) {
                          got = std::move(r);
                          node.shut();
                        });
  node.io.run();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ((*got).error().message(), "gossipsub: chunk fetch timeout (30s)");
  EXPECT_TRUE((*got).error().is(libp2p::Errc::timeout));
  // A late answer finds nobody and changes nothing.
  waiters->deliver_now(positive());
  EXPECT_EQ(waiters->waiting(kChunk), 0u);
}

TEST_F(ChunkWaitersTest, FailedPublishIsReturnedUnchangedAndUnregisters) {
  // The fake node replies to the publish with this error and no answer follows, so the result must
  // carry the publish error's own text and not a timeout.
  node.publish_error = "InsufficientPeers";
  run_fetches(1, 30s, nullptr);
  ASSERT_FALSE(results.at(0));
  EXPECT_EQ(results[0].error().message(), "InsufficientPeers");
  EXPECT_EQ(waiters->waiting(kChunk), 0u);
}
