// A download's window of chunks against scripted providers and gossip, on the engine's own
// run-time with real files: chunks arriving out of order, a corrupt chunk and a provider
// failing inside the window, the first chunk that cannot be had, damaged stored chunks; and
// the request steps that skip checks already passed and wait out busy answers.

#include "engine/src/lib/service/download_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/chunk_protocol/checked_peer_steps.hpp"
#include "engine/src/chunk_protocol/chunk_behaviour.hpp"
#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/service/engine_runtime.hpp"
#include "engine/src/streaming/chunk_road.hpp"
#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/testing/run_sync.hpp"
#include "tests/engine/engine_test_support.hpp"

namespace vorsel {
namespace {

namespace asio = boost::asio;
using namespace vorsel::testing;
using namespace std::chrono_literals;
using libp2p::Bytes;
using libp2p::PeerId;

PeerId some_peer() { return PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::generate().public_key()); }

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Opened once from any thread; everyone waiting on it then goes on.
class Gate {
 public:
  explicit Gate(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  void open() { ch_.close(); }
  // Returns when the gate opens or the wait is called off.
  asio::awaitable<void> wait() { (void)co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable)); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// What a provider (or a gossip attempt) does about one chunk.
enum class Answer { bytes, wrong_bytes, error, hold };

// Providers and gossip that answer from a script, by chunk position.
class ScriptedRoads final : public streaming::ChunkNetwork {
 public:
  ScriptedRoads(std::vector<std::string> chunks, std::vector<PeerId> providers, asio::any_io_executor ex)
      : chunks_(std::move(chunks)), providers_(std::move(providers)), never_(ex) {
    for (std::size_t i = 0; i < chunks_.size(); ++i) index_[blake3::digest_hex(chunks_[i])] = i;
  }

  // Defaults: every provider has every chunk; gossip finds nothing.
  std::function<Answer(const PeerId&, std::size_t)> provider_answer = [](const PeerId&, std::size_t) {
    return Answer::bytes;
  };
  std::function<Answer(std::size_t)> gossip_answer = [](std::size_t) { return Answer::error; };
  // Run before a provider answers chunk `i` (to hold it back until something happened).
  std::function<asio::awaitable<void>(std::size_t)> before_answer;
  // Run after a provider answered.
  std::function<void(std::size_t)> after_answer;

  // Run before a gossip attempt is answered, and after the n-th lookup (from 1) was counted.
  std::function<asio::awaitable<void>()> before_gossip;
  std::function<void(int)> after_lookup;

  std::atomic<int> lookups{0};
  std::atomic<int> asking{0}, most_asking{0}, holding{0};

  // The providers the n-th lookup (from 1) finds; unset: all of them every time.
  std::function<std::vector<PeerId>(int)> lookup_answer;
  // Chunks asked of each provider.
  std::map<PeerId, int> asked_of() {
    std::lock_guard lock(mu_);
    return asked_of_;
  }

  asio::awaitable<Result<std::vector<PeerId>>> find_providers(std::string) override {
    const int n = ++lookups;
    if (after_lookup) after_lookup(n);
    if (lookup_answer) co_return lookup_answer(n);
    co_return providers_;
  }

  asio::awaitable<Result<Bytes>> request_chunk(PeerId peer, std::string chunk_id, std::uint32_t) override {
    const std::size_t i = index_.at(chunk_id);
    {
      std::lock_guard lock(mu_);
      ++asked_of_[peer];
    }
    const int now = ++asking;
    for (int most = most_asking; now > most && !most_asking.compare_exchange_weak(most, now);) {
    }
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{asking};
    if (before_answer) co_await before_answer(i);
    auto r = co_await answer(provider_answer(peer, i), i);
    if (after_answer) after_answer(i);
    co_return r;
  }

  asio::awaitable<Result<Bytes>> fetch_over_gossip(std::string chunk_id, std::chrono::milliseconds) override {
    const std::size_t i = index_.at(chunk_id);
    if (before_gossip) co_await before_gossip();
    co_return co_await answer(gossip_answer(i), i);
  }

 private:
  asio::awaitable<Result<Bytes>> answer(Answer a, std::size_t i) {
    switch (a) {
      case Answer::bytes:
        co_return to_bytes(chunks_[i]);
      case Answer::wrong_bytes:
        co_return to_bytes("not the chunk");
      case Answer::error:
        co_return fail("chunk not found");
      case Answer::hold:
        break;
    }
    ++holding;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{holding};
    co_await never_.wait();  // only a call-off ends this
    co_return fail("held");
  }

  std::vector<std::string> chunks_;
  std::vector<PeerId> providers_;
  std::map<std::string, std::size_t> index_;
  Gate never_;
  std::mutex mu_;
  std::map<PeerId, int> asked_of_;
};

class DownloadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = EngineRuntime::create(4);
    ASSERT_TRUE(rt);
    rt_ = *rt;
    fs::create_directories(chunks_dir());
  }
  void TearDown() override {
    if (HasFailure()) logs_.dump();
    rt_->shutdown();
  }

  fs::path chunks_dir() const { return dir_.path() / "chunks"; }
  fs::path temp() const { return dir_.path() / "out.bin.download"; }

  // `n` chunks of kSize bytes, the last one shorter.
  static std::vector<std::string> make_chunks(std::size_t n, std::uint32_t seed) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(random_bytes(i + 1 == n ? kSize / 3 : kSize, seed * 1000 + static_cast<std::uint32_t>(i)));
    return out;
  }
  static std::vector<std::string> ids_of(const std::vector<std::string>& chunks) {
    std::vector<std::string> ids;
    for (const auto& c : chunks) ids.push_back(blake3::digest_hex(c));
    return ids;
  }
  static std::string joined(const std::vector<std::string>& chunks, std::size_t count = SIZE_MAX) {
    std::string all;
    for (std::size_t i = 0; i < chunks.size() && i < count; ++i) all += chunks[i];
    return all;
  }

  // The manifest of chunks laid out as make_chunks lays them out (the last one a third).
  static Manifest manifest_of(const std::vector<std::string>& ids) {
    Manifest m;
    m.file_id = std::string(64, 'f');
    m.chunk_size = kSize;
    m.original_size = ids.empty() ? 0 : (ids.size() - 1) * kSize + kSize / 3;
    m.chunks = ids;
    return m;
  }

  // These tests count the lookups of a file: a short provider list is not looked at again
  // here, unless a test says otherwise.
  static streaming::FileProvidersLimits no_second_look() {
    streaming::FileProvidersLimits limits;
    limits.short_list_recheck = SIZE_MAX;
    return limits;
  }

  Result<AssembledFile> download(const Manifest& m, streaming::ChunkNetwork& roads, DownloadWindowConfig config = {},
                                 streaming::FileProvidersLimits providers = no_second_look()) {
    auto out = PosixFile::create_truncate(temp());
    if (!out) return std::unexpected(out.error());
    streaming::ChunkRoad road(dir_.path(), providers);
    DownloadJob job{&m, m.file_id, dir_.path(), &*out};
    auto r = rt_->block_on(download_window(std::move(job), roads, road, config));
    (void)out->close();
    return r;
  }
  Result<AssembledFile> download(const std::vector<std::string>& ids, streaming::ChunkNetwork& roads,
                                 DownloadWindowConfig config = {}) {
    return download(manifest_of(ids), roads, config);
  }
  static DownloadWindowConfig pausing(std::chrono::milliseconds pause) {
    DownloadWindowConfig c;
    c.limits.gossip_pause = pause;
    return c;
  }

  static constexpr std::size_t kSize = 4096;
  CleanEnv env_;
  LogCapture logs_;
  TempDir dir_;
  std::shared_ptr<EngineRuntime> rt_;
};

TEST_F(DownloadWindowTest, ChunksArrivingOutOfOrderAreAssembledInManifestOrder) {
  const auto chunks = make_chunks(40, 1);
  const PeerId p = some_peer();
  ScriptedRoads roads(chunks, {p}, rt_->executor());
  // The first window's requests are answered only once all sixteen are under way, and the
  // first chunk only after the other fifteen: every chunk after it arrives first.
  Gate all_asked(rt_->executor()), first(rt_->executor());
  std::atomic<int> asked{0}, answered{0};
  roads.before_answer = [&](std::size_t i) -> asio::awaitable<void> {
    if (i >= 16) co_return;
    if (++asked == 16) all_asked.open();
    co_await all_asked.wait();
    if (i == 0) co_await first.wait();
  };
  roads.after_answer = [&](std::size_t i) {
    if (i != 0 && i < 16 && ++answered == 15) first.open();
  };

  auto got = download(ids_of(chunks), roads, {.window = 16});
  ASSERT_TRUE(got) << got.error().full();
  const std::string all = joined(chunks);
  EXPECT_EQ(read_file(temp()), all);
  EXPECT_EQ(got->size, all.size());
  EXPECT_EQ(got->digest_hex, blake3::digest_hex(all));
  // One lookup for the file, not one per chunk: the chunks under way wait for its answer.
  EXPECT_EQ(roads.lookups, 1);
  EXPECT_EQ(roads.most_asking, 16) << "the window is kept full, and no fuller";
  for (std::size_t i = 0; i < chunks.size(); ++i)
    EXPECT_EQ(read_file(chunks_dir() / (ids_of(chunks)[i] + ".bin")), chunks[i]) << "stored chunk " << i;
  EXPECT_TRUE(logs_.contains("[download] chunk 1/40 has 1 provider(s), trying direct request"));
  EXPECT_TRUE(logs_.contains("[download] chunk 40/40 received from " + p.to_string() + " (1365 bytes, hash verified)"));
  EXPECT_FALSE(logs_.contains("gossipsub"));
}

// One writer, in order: while the first chunk is still on its way, the chunks after it
// that have arrived (and are stored) are held back, and the temporary file stays empty; it
// only ever grows at its end.
TEST_F(DownloadWindowTest, TheFileOnlyGrowsAtItsEndWhateverOrderTheChunksArriveIn) {
  const auto chunks = make_chunks(24, 8);
  const auto ids = ids_of(chunks);
  ScriptedRoads roads(chunks, {some_peer()}, rt_->executor());
  Gate others_stored(rt_->executor());
  std::atomic<int> answered{0};
  std::atomic<std::uintmax_t> size_while_first_held{~std::uintmax_t{0}};
  roads.after_answer = [&](std::size_t i) {
    if (i != 0 && i < 16 && ++answered == 15) others_stored.open();
  };
  roads.before_answer = [&](std::size_t i) -> asio::awaitable<void> {
    if (i != 0) co_return;
    co_await others_stored.wait();
    // The chunks answered are stored before their fetch returns; once all of them are in
    // the store, the writer has had every one of them it will get before this one.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (std::size_t k = 1; k < 16;) {
      if (fs::exists(chunks_dir() / (ids[k] + ".bin"))) {
        ++k;
        continue;
      }
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // A chunk task reports its outcome right after the store: give the writer every chance
    // to run first, then look.
    for (int spin = 0; spin < 50; ++spin) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    size_while_first_held = fs::file_size(temp());
  };

  auto got = download(ids, roads, {.window = 16});
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(size_while_first_held.load(), 0u) << "bytes were written past a chunk not yet written";
  EXPECT_EQ(read_file(temp()), joined(chunks));
}

// The file's first lookup meets one provider, a later one all three: the list grows, and
// the window's chunks are spread over the three (those with the fewest requests under way
// first) instead of all going to the first one met.
TEST_F(DownloadWindowTest, ProvidersFoundAfterTheFirstLookupTakeTheirShareOfTheWindow) {
  const auto chunks = make_chunks(48, 7);
  const PeerId a = some_peer(), b = some_peer(), c = some_peer();
  ScriptedRoads roads(chunks, {a, b, c}, rt_->executor());
  roads.lookup_answer = [&](int n) { return n == 1 ? std::vector<PeerId>{a} : std::vector<PeerId>{a, b, c}; };
  // The first two windows are each answered only once all of it is under way, so every
  // choice sees the requests of the others. The second one's chunks all come after the
  // first lookup has ended.
  Gate first_all_asked(rt_->executor()), second_all_asked(rt_->executor());
  std::atomic<int> first_asked{0}, second_asked{0};
  roads.before_answer = [&](std::size_t i) -> asio::awaitable<void> {
    if (i >= 32) co_return;
    Gate& gate = i < 16 ? first_all_asked : second_all_asked;
    if (++(i < 16 ? first_asked : second_asked) == 16) gate.open();
    co_await gate.wait();
  };
  streaming::FileProvidersLimits look_again;
  look_again.short_list_recheck = 1;

  auto got = download(manifest_of(ids_of(chunks)), roads, {.window = 16}, look_again);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(read_file(temp()), joined(chunks));
  const auto asked_of = roads.asked_of();
  for (const PeerId& p : {a, b, c}) {
    auto it = asked_of.find(p);
    EXPECT_GE(it == asked_of.end() ? 0 : it->second, 3) << "provider " << p.to_string();
  }
  // Once the list is long enough it is not looked up again: at most one lookup per chunk of
  // the first two windows.
  EXPECT_LE(roads.lookups, 32);
}

// A download started before its providers' records can be found: its first lookups find
// nobody and its chunks wait on a gossip road that never answers (as one that is jammed).
// Looking again beside that road, it meets the provider once the records are out, and the
// gossip waits are called off.
TEST_F(DownloadWindowTest, ProvidersWhoseRecordsAppearLateAreFoundBesideTheGossipRoad) {
  const auto chunks = make_chunks(24, 8);
  const PeerId p = some_peer();
  ScriptedRoads roads(chunks, {p}, rt_->executor());
  // The records are out from the moment the first chunk has gone to gossip.
  std::atomic<bool> records_out{false};
  roads.lookup_answer = [&](int) { return records_out ? std::vector<PeerId>{p} : std::vector<PeerId>{}; };
  roads.gossip_answer = [&](std::size_t) {
    records_out = true;
    return Answer::hold;
  };

  auto got = download(ids_of(chunks), roads, {.window = 16});
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(read_file(temp()), joined(chunks));
  EXPECT_EQ(roads.holding, 0) << "every gossip wait was called off once the provider delivered";
  EXPECT_EQ(roads.asked_of()[p], 24) << "every chunk came from the provider";
  EXPECT_TRUE(logs_.contains("falling back to gossipsub broadcast"));
  EXPECT_TRUE(logs_.contains("[download] chunk 24/24 received from " + p.to_string()));
}

// A download started a moment before its provider's records are out: the first lookup finds
// nobody, the next ones find the provider. Every chunk looks once more before it would go to
// the gossip broadcast (which every node answers), so nothing is broadcast.
TEST_F(DownloadWindowTest, NobodyFoundAtFirstLooksAgainBeforeAnyBroadcast) {
  const auto chunks = make_chunks(8, 10);
  const PeerId p = some_peer();
  ScriptedRoads roads(chunks, {p}, rt_->executor());
  roads.lookup_answer = [&](int n) { return n == 1 ? std::vector<PeerId>{} : std::vector<PeerId>{p}; };
  std::atomic<int> broadcasts{0};
  roads.before_gossip = [&]() -> asio::awaitable<void> {
    ++broadcasts;
    co_return;
  };

  auto got = download(ids_of(chunks), roads, {.window = 16});
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(read_file(temp()), joined(chunks));
  EXPECT_EQ(roads.asked_of()[p], 8);
  EXPECT_EQ(broadcasts, 0);
  EXPECT_FALSE(logs_.contains("falling back to gossipsub broadcast"));
}

// The lookups beside the gossip road are bounded, and the gossip road's outcome stands when
// they find nobody: here the road's attempts are answered only once every lookup was made.
TEST_F(DownloadWindowTest, LookingAgainForProvidersIsBoundedAndLeavesTheGossipRoadItsOutcome) {
  const auto chunks = make_chunks(1, 9);
  ScriptedRoads roads(chunks, {}, rt_->executor());
  roads.lookup_answer = [](int) { return std::vector<PeerId>{}; };
  Gate looked(rt_->executor());
  roads.before_gossip = [&]() -> asio::awaitable<void> { co_await looked.wait(); };
  roads.after_lookup = [&](int n) {
    if (n == 1 + 3) looked.open();
  };
  DownloadWindowConfig config = pausing(1ms);
  config.window = 1;
  config.limits.look_again = {3, 0ms, 0ms};

  auto got = download(ids_of(chunks), roads, config);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to fetch chunk 1/1");
  EXPECT_TRUE(logs_.contains("[download] chunk 1/1 gossipsub attempt 5/5: chunk not found"));
  EXPECT_EQ(roads.lookups, 1 + 3) << "the first lookup and three more";
}

// Both providers send wrong bytes for chunk 6, which then comes over gossip; A fails every
// chunk from 11 on, while earlier chunks of the window still come from it.
TEST_F(DownloadWindowTest, ACorruptChunkAndAProviderFailingMidWindow) {
  const auto chunks = make_chunks(30, 2);
  const auto ids = ids_of(chunks);
  const PeerId a = some_peer(), b = some_peer();
  ScriptedRoads roads(chunks, {a, b}, rt_->executor());
  roads.provider_answer = [&](const PeerId& p, std::size_t i) {
    if (i == 5) return Answer::wrong_bytes;
    if (p == a && i >= 10) return Answer::error;
    return Answer::bytes;
  };
  roads.gossip_answer = [&](std::size_t i) { return i == 5 ? Answer::bytes : Answer::error; };

  auto got = download(ids, roads, {.window = 8});
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(read_file(temp()), joined(chunks));
  EXPECT_EQ(got->digest_hex, blake3::digest_hex(joined(chunks)));
  EXPECT_EQ(read_file(chunks_dir() / (ids[5] + ".bin")), chunks[5]);
  for (const PeerId& p : {a, b})
    EXPECT_TRUE(logs_.contains("[download] chunk 6/30 from " + p.to_string() + " has invalid hash: expected " +
                               ids[5] + " got " + blake3::digest_hex(std::string_view("not the chunk"))));
  EXPECT_TRUE(logs_.contains("[download] chunk 6/30 falling back to gossipsub broadcast"));
  EXPECT_TRUE(logs_.contains("[download] chunk 6/30 fetched via gossipsub (attempt 1, hash verified)"));
  EXPECT_EQ(logs_.count("falling back to gossipsub"), 1u);
  for (std::size_t i = 10; i < 30; ++i) {
    EXPECT_FALSE(logs_.contains("chunk " + std::to_string(i + 1) + "/30 received from " + a.to_string())) << i;
    EXPECT_TRUE(logs_.contains("chunk " + std::to_string(i + 1) + "/30 received from " + b.to_string())) << i;
  }
}

// The providers' wrong answer for one chunk is always met: every chunk asks the failing
// provider first when it is the only one with nothing under way.
TEST_F(DownloadWindowTest, AProviderWithWrongBytesIsPassedOverWithItsWarning) {
  const auto chunks = make_chunks(3, 3);
  const auto ids = ids_of(chunks);
  const PeerId bad = some_peer(), good = some_peer();
  ScriptedRoads roads(chunks, {bad, good}, rt_->executor());
  roads.provider_answer = [&](const PeerId& p, std::size_t) { return p == bad ? Answer::wrong_bytes : Answer::bytes; };

  auto got = download(ids, roads, {.window = 1});
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(read_file(temp()), joined(chunks));
  EXPECT_TRUE(logs_.contains("[download] chunk 1/3 from " + bad.to_string() + " has invalid hash: expected " + ids[0]));
  EXPECT_TRUE(logs_.contains("[download] chunk 1/3 received from " + good.to_string()));
  // The failed provider went to the back of the file's list: the next chunks ask the good one
  // first, without looking the file up again.
  EXPECT_EQ(roads.lookups, 1);
  EXPECT_FALSE(logs_.contains("[download] chunk 2/3 from " + bad.to_string()));
  EXPECT_FALSE(logs_.contains("[download] chunk 3/3 from " + bad.to_string()));
}

TEST_F(DownloadWindowTest, TheFirstChunkInOrderThatCannotBeHadEndsTheDownload) {
  const auto chunks = make_chunks(12, 4);
  const auto ids = ids_of(chunks);
  const PeerId p = some_peer();
  ScriptedRoads roads(chunks, {p}, rt_->executor());
  // Chunk 9 fails at once; chunk 5 fails only after it; the last one arrives (and is written
  // at its place); the others after the fourth are held until called off.
  Gate nine_failed(rt_->executor());
  roads.provider_answer = [](const PeerId&, std::size_t i) {
    if (i < 4 || i == 11) return Answer::bytes;
    if (i == 4 || i == 8) return Answer::error;
    return Answer::hold;
  };
  roads.before_answer = [&](std::size_t i) -> asio::awaitable<void> {
    if (i == 4) co_await nine_failed.wait();
  };
  std::atomic<int> nine_gossip{0};
  roads.gossip_answer = [&](std::size_t i) {
    if (i == 8 && ++nine_gossip == 5) nine_failed.open();
    return Answer::error;
  };

  auto got = download(ids, roads, pausing(1ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to fetch chunk 5/12");
  ASSERT_GE(got.error().chain().size(), 2u);
  EXPECT_EQ(got.error().chain()[1], "chunk not found");
  EXPECT_EQ(read_file(temp()), joined(chunks, 4)) << "the file holds exactly the chunks before the failing one";
  EXPECT_EQ(roads.holding, 0) << "the chunks still under way were called off";
  EXPECT_TRUE(logs_.contains("[download] chunk 5/12 gossipsub attempt 5/5: chunk not found"));
  EXPECT_TRUE(logs_.contains("[download] chunk 9/12 gossipsub attempt 5/5: chunk not found"));
  EXPECT_TRUE(logs_.contains("[download] chunk 5/12 request to " + p.to_string() + " failed: chunk not found"));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(chunks_dir() / (ids[i] + ".bin"))) << i;
}

// Stored chunks are used as stored; one of the wrong length is damaged (its bytes are not its
// id's): it ends the download at once and goes, so the next attempt fetches it anew.
TEST_F(DownloadWindowTest, StoredChunksOfTheWrongLengthAreDroppedAndFetchedAnew) {
  const auto genuine = make_chunks(10, 5);
  const auto ids = ids_of(genuine);
  write_file(chunks_dir() / (ids[2] + ".bin"), genuine[2]);
  write_file(chunks_dir() / (ids[3] + ".bin"), genuine[3].substr(0, 100));  // damaged in the store
  write_file(chunks_dir() / (ids[6] + ".bin"), genuine[6] + "longer");
  ScriptedRoads roads(genuine, {some_peer()}, rt_->executor());

  Result<AssembledFile> got = fail("not tried");
  int attempts = 0;
  for (; attempts < 3 && !(got = download(ids, roads)); ++attempts)
    EXPECT_TRUE(got.error().message().starts_with("damaged stored chunk removed: chunk ")) << got.error().message();
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_GE(attempts, 1);
  const std::string all = joined(genuine);
  EXPECT_EQ(read_file(temp()), all);
  EXPECT_EQ(got->digest_hex, blake3::digest_hex(all));
  EXPECT_FALSE(logs_.contains("[download] chunk 3/10"));  // taken from the store
  EXPECT_TRUE(logs_.contains("[download] chunk 4/10 received from "));
  EXPECT_TRUE(logs_.contains("[download] chunk 7/10 received from "));

  // Forced remote, every chunk comes from the network.
  write_file(chunks_dir() / (ids[2] + ".bin"), "stale");
  ScopedEnv force("FORCE_REMOTE_CHUNKS", "1");
  auto forced = download(ids, roads);
  ASSERT_TRUE(forced) << forced.error().full();
  EXPECT_EQ(read_file(temp()), all);
  EXPECT_TRUE(logs_.contains("[download] chunk 3/10 received from "));
}

// A manifest whose chunks are genuine but cut at other places than its layout's: the first
// chunk of the wrong length refutes it at once, whatever its place in the window, and the
// manifest's copies go. Both lies of the kind: a chunk split at the wrong place, and every
// chunk its piece plus junk.
TEST_F(DownloadWindowTest, AChunkOfTheWrongLengthRefutesTheManifestAtOnce) {
  const auto genuine = make_chunks(4, 6);
  const std::string all = joined(genuine);
  struct Lie {
    const char* what;
    std::vector<std::string> chunks;
    std::size_t first_wrong;  // 1-based
    std::size_t wrong_length;
  } lies[] = {
      {"split at the wrong place",
       {all.substr(0, kSize + 700), all.substr(kSize + 700, kSize - 700), all.substr(2 * kSize, kSize),
        all.substr(3 * kSize)},
       1, kSize + 700},
      {"padded", {genuine[0] + "junk", genuine[1] + "junk", genuine[2] + "junk", genuine[3] + "junk"}, 1, kSize + 4},
  };
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.what);
    ScriptedRoads roads(lie.chunks, {some_peer()}, rt_->executor());
    Manifest m = manifest_of(ids_of(lie.chunks));
    m.file_id = blake3::digest_hex(all);
    write_file(dir_.path() / "manifests" / (m.file_id + ".fetched.json"), manifest_to_json_compact(m));
    write_file(dir_.path() / "manifests" / (m.file_id + ".json"), manifest_to_json_compact(m));
    auto got = download(m, roads, {.window = 1});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "manifest refuted: chunk " + std::to_string(lie.first_wrong) + "/4 holds " +
                                         std::to_string(lie.wrong_length) + " bytes where the file has " +
                                         std::to_string(kSize));
    EXPECT_FALSE(fs::exists(dir_.path() / "manifests" / (m.file_id + ".fetched.json")));
    EXPECT_FALSE(fs::exists(dir_.path() / "manifests" / (m.file_id + ".json")));
    EXPECT_EQ(read_file(temp()), "") << "nothing of a refuted manifest stays in the file";
  }
}

TEST_F(DownloadWindowTest, AFileWithoutChunksAsksNothing) {
  ScriptedRoads roads({}, {some_peer()}, rt_->executor());
  auto got = download(std::vector<std::string>{}, roads);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->size, 0u);
  EXPECT_EQ(got->digest_hex, blake3::digest_hex(std::string_view()));
  EXPECT_EQ(roads.lookups, 0);
}

// ------------------------------------------------------------ request steps

// The node's steps from a script; time passes only in sleep().
class ScriptedNodeSteps final : public ChunkRequestSteps {
 public:
  std::deque<Result<Bytes>> requests;
  std::vector<std::string> calls;
  std::vector<long> sleeps;

  asio::awaitable<Result<void>> ensure_connected(const PeerId&) override {
    calls.push_back("connect");
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> wait_for_identify(const PeerId&, std::uint64_t) override {
    calls.push_back("identify");
    co_return Result<void>{};
  }
  asio::awaitable<Result<Bytes>> request_chunk(const PeerId&, ChunkRequest) override {
    calls.push_back("request");
    if (requests.empty()) co_return Bytes{1, 2, 3};
    auto r = std::move(requests.front());
    requests.pop_front();
    co_return r;
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(static_cast<long>(d.count()));
    co_return;
  }
};

struct CheckedPeerStepsTest : ::testing::Test {
  Result<Bytes> fetch(std::uint32_t attempts = 5) {
    CheckedPeerSteps steps(node, checked);
    return libp2p::test::run_sync(request_chunk_with_retry(steps, peer, ChunkRequest{std::string(64, 'a')}, attempts));
  }
  std::vector<std::string> calls() { return std::exchange(node.calls, {}); }

  LogCapture logs;
  ScriptedNodeSteps node;
  CheckedPeers checked;
  PeerId peer = some_peer();
};

TEST_F(CheckedPeerStepsTest, ChecksPassedOnceAreSkippedUntilARequestFails) {
  ASSERT_TRUE(fetch());
  EXPECT_EQ(calls(), (std::vector<std::string>{"connect", "identify", "request"}));
  ASSERT_TRUE(fetch());
  EXPECT_EQ(calls(), (std::vector<std::string>{"request"}));
  node.requests.push_back(fail("chunk not found"));
  EXPECT_FALSE(fetch());
  EXPECT_EQ(calls(), (std::vector<std::string>{"request"}));
  ASSERT_TRUE(fetch());
  EXPECT_EQ(calls(), (std::vector<std::string>{"connect", "identify", "request"}));
}

TEST_F(CheckedPeerStepsTest, AnUncheckedRequestLostWithItsConnectionIsCheckedAndSentAgainAtOnce) {
  ASSERT_TRUE(fetch());
  (void)calls();
  // The connection went since the checks: the same attempt checks and sends again, with no
  // back-off and no failed attempt.
  node.requests.push_back(fail("request failed: ConnectionClosed"));
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(calls(), (std::vector<std::string>{"request", "connect", "identify", "request"}));
  EXPECT_TRUE(node.sleeps.empty());
  EXPECT_FALSE(logs.contains("[dht] chunk request attempt"));
  // Checked again, so the next request goes out at once.
  ASSERT_TRUE(fetch());
  EXPECT_EQ(calls(), (std::vector<std::string>{"request"}));

  // When the request sent after the checks fails too, that is the attempt's failure.
  node.requests = {fail("request failed: ConnectionClosed"), fail("request failed: Timeout")};
  auto refused = fetch(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "request failed: Timeout");
  EXPECT_EQ(calls(), (std::vector<std::string>{"request", "connect", "identify", "request"}));
  // A request that went out after its checks is not sent twice.
  node.requests = {fail("request failed: ConnectionClosed")};
  EXPECT_FALSE(fetch(1));
  EXPECT_EQ(calls(), (std::vector<std::string>{"connect", "identify", "request"}));
}

TEST_F(CheckedPeerStepsTest, BusyAnswersAreWaitedOutWithinOneAttempt) {
  const std::string busy(kChunkBusyError);
  node.requests = {fail(busy), fail(busy), fail(busy)};
  auto got = fetch();
  ASSERT_TRUE(got);
  EXPECT_EQ(calls(), (std::vector<std::string>{"connect", "identify", "request", "request", "request", "request"}));
  EXPECT_EQ(node.sleeps, (std::vector<long>{20, 40, 80}));
  EXPECT_FALSE(logs.contains("[dht] chunk request attempt"));

  // A provider that stays busy fails the attempt with the busy answer in the end.
  node.sleeps.clear();
  for (int i = 0; i < 100; ++i) node.requests.push_back(fail(busy));
  auto refused = fetch(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), busy);
  EXPECT_EQ(node.sleeps.size(), BusyRetry{}.max_answers - 1);
  EXPECT_EQ(node.sleeps.back(), 1000);
  EXPECT_EQ(node.requests.size(), 100u - BusyRetry{}.max_answers);
}

}  // namespace
}  // namespace vorsel
