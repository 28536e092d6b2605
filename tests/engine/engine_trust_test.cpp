// Real engines on 127.0.0.1 and what a peer's lies can make of them. A liar provides the
// genuine bytes of a file cut at other places than a manifest's layout (a first chunk of
// 300,000 bytes; every chunk its piece plus junk), under a manifest the victim fetched: the
// download, a whole-file stream and the store check after a range each refute and drop it,
// and the honest sharer's download and stream then succeed byte for byte. And fetches of one
// chunk at once from one node (two overlapping ranges, a stream beside a download) of a file
// that only gossip serves: each is served, none waits out the responder's silence.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/manifest.hpp"
#include "tests/engine/engine_test_support.hpp"

namespace vorsel {
namespace {

using namespace vorsel::testing;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 262'144;

template <class F>
bool eventually(F probe, std::chrono::seconds limit = 90s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

struct Answer {
  int status = 0;
  std::string body;
};

// One GET (with a Range header when given) on a connection of its own.
Answer get(const std::string& url, const std::string& range = {}) {
  const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
  const auto slash = rest.find('/');
  const auto port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash)));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  Answer out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + rest.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    if (!range.empty()) req += "Range: " + range + "\r\n";
    req += "\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    if (const auto end = text.find("\r\n\r\n"); text.size() >= 12 && end != std::string::npos) {
      out.status = std::stoi(text.substr(9, 3));
      out.body = text.substr(end + 4);
    }
  }
  ::close(fd);
  return out;
}

Manifest manifest_for(const std::string& file, std::string file_id, const std::vector<std::string>& pieces) {
  Manifest m;
  m.file_id = std::move(file_id);
  m.title = "clip";
  m.mime = "video/mp4";
  m.original_size = file.size();
  for (const auto& p : pieces) m.chunks.push_back(blake3::digest_hex(p));
  return m;
}

class EngineTrustTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() || std::getenv("VORSEL_TEST_DUMP_LOGS")) logs_.dump();
  }

  // Starts `engine` on a port of its own with the given peers as seeds; returns its address.
  std::string start(EngineHandle& engine, const TempDir& dir, const std::vector<std::string>& seeds) {
    EngineConfig c = local_config(dir.path());
    c.listen_port = free_port();
    c.bootstrap_addrs = seeds;
    EXPECT_TRUE(engine.start_with_config(c));
    return "/ip4/127.0.0.1/tcp/" + std::to_string(c.listen_port) + "/p2p/" + *engine.stats().peer_id;
  }

  CleanEnv env_;
  LogCapture logs_;
};

TEST_F(EngineTrustTest, ChunksCutAtOtherPlacesRefuteTheManifestAndTheHonestSharerThenWins) {
  TempDir dir_a, dir_liar, dir_b, files;
  const std::string x = random_bytes(2 * kChunk + 5'000, 61);
  const std::string x_id = blake3::digest_hex(x);

  // The two lies, each with genuine bytes of X: a first chunk of 300,000 bytes, and every
  // chunk its piece followed by junk.
  struct Lie {
    const char* what;
    std::vector<std::string> pieces;
  };
  const std::vector<Lie> lies = {
      {"split at the wrong place", {x.substr(0, 300'000), x.substr(300'000, 2 * kChunk - 300'000), x.substr(2 * kChunk)}},
      {"padded", {x.substr(0, kChunk) + "junk", x.substr(kChunk, kChunk) + "junk", x.substr(2 * kChunk) + "junk"}},
  };
  // The download's chunks arrive in any order: whichever of the wrong ones comes first.
  auto refutes = [](const std::string& text) {
    return text.find("manifest refuted: chunk ") != std::string::npos &&
           text.find(" bytes where the file has ") != std::string::npos;
  };
  // The liar holds their chunks under manifests of its own, so it announces itself as their
  // provider when it starts.
  for (std::size_t k = 0; k < lies.size(); ++k) {
    const Manifest m = manifest_for(x, x_id, lies[k].pieces);
    write_file(dir_liar.path() / "manifests" / (std::string(64, static_cast<char>('a' + k)) + ".json"),
               manifest_to_json_compact(m));
    for (const auto& p : lies[k].pieces) write_file(dir_liar.path() / "chunks" / (blake3::digest_hex(p) + ".bin"), p);
  }

  EngineHandle a, liar, b;
  const std::string a_addr = start(a, dir_a, {});
  const std::string liar_addr = start(liar, dir_liar, {a_addr});
  start(b, dir_b, {a_addr, liar_addr});
  write_file(files.path() / "x.mp4", x);
  // Shared once B is there to keep the record; A provides the honest chunks.
  ASSERT_TRUE(eventually([&] { return logs_.contains("[dht] identify received from " + *b.stats().peer_id); }));
  auto shared = a.share_file((files.path() / "x.mp4").string(), "clip");
  ASSERT_TRUE(shared) << shared.error().full();
  ASSERT_EQ(*shared, x_id);
  for (const Lie& lie : lies)
    for (const auto& p : lie.pieces) {
      const std::string key = "[dht] start_providing succeeded for Key(b\"chunk:" + blake3::digest_hex(p) + "\")";
      ASSERT_TRUE(eventually([&] { return logs_.contains(key); })) << "the liar never announced " << lie.what;
    }

  const fs::path own = dir_b.path() / "manifests" / (x_id + ".json");
  const fs::path fetched = dir_b.path() / "manifests" / (x_id + ".fetched.json");
  auto url = b.get_stream_url(x_id);
  ASSERT_TRUE(url) << url.error().full();
  const fs::path dest = files.path() / "got.mp4";

  // What B fetched of the lie, as a lookup that met the liar's record would have kept it.
  auto believe = [&](const Lie& lie) {
    fs::remove(own);
    write_file(fetched, manifest_to_json_compact(manifest_for(x, x_id, lie.pieces)));
  };
  // The lie is gone; the honest record and sharer then serve the file.
  auto honest_wins = [&] {
    EXPECT_FALSE(fs::exists(fetched));
    EXPECT_FALSE(fs::exists(own));
    auto done = b.download_to_path(x_id, dest.string());
    ASSERT_TRUE(done) << done.error().full();
    EXPECT_EQ(read_file(dest), x);
    EXPECT_TRUE(fs::exists(own));
    const Answer streamed = get(*url);
    EXPECT_EQ(streamed.status, 200);
    EXPECT_TRUE(streamed.body == x) << "streamed " << streamed.body.size() << " bytes";
  };

  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.what);
    believe(lie);
    auto r = b.download_to_path(x_id, dest.string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(refutes(r.error().message())) << r.error().full();
    // A failed download leaves what an earlier one completed there as it was.
    EXPECT_TRUE(!fs::exists(dest) || read_file(dest) == x);
    honest_wins();

    believe(lie);
    const Answer whole = get(*url);
    EXPECT_NE(whole.status, 200);
    EXPECT_EQ(whole.body, "chunk fetch failed: manifest refuted: chunk 1/3 holds " +
                              std::to_string(lie.pieces[0].size()) + " bytes where the file has 262144");
    honest_wins();

    // A range within the last chunk: for the split lie that chunk has its place's length, so
    // only the store check, once every chunk is stored, can refute the manifest.
    believe(lie);
    for (const auto& p : lie.pieces) write_file(dir_b.path() / "chunks" / (blake3::digest_hex(p) + ".bin"), p);
    const Answer tail = get(*url, "bytes=" + std::to_string(2 * kChunk) + "-" + std::to_string(2 * kChunk + 99));
    if (tail.status == 206) EXPECT_EQ(tail.body, x.substr(2 * kChunk, 100));
    EXPECT_TRUE(eventually([&] { return !fs::exists(fetched); }, 30s));
    honest_wins();
  }
}

TEST_F(EngineTrustTest, FetchesOfOneChunkAtOnceOverGossipAreAllServed) {
  TempDir dir_a, dir_b, files;
  EngineHandle a, b;
  const std::string a_addr = start(a, dir_a, {});
  start(b, dir_b, {a_addr});
  ASSERT_TRUE(eventually([&] { return logs_.contains("[dht] identify received from " + *b.stats().peer_id); }));

  // Files that only A's store holds (nobody announced them), known to B by their manifests.
  auto gossip_only = [&](std::uint32_t seed) {
    const std::string bytes = random_bytes(2 * kChunk + 777, seed);
    std::vector<std::string> pieces;
    for (std::size_t off = 0; off < bytes.size(); off += kChunk) pieces.push_back(bytes.substr(off, kChunk));
    const Manifest m = manifest_for(bytes, blake3::digest_hex(bytes), pieces);
    for (const auto& p : pieces) write_file(dir_a.path() / "chunks" / (blake3::digest_hex(p) + ".bin"), p);
    write_file(dir_b.path() / "manifests" / (m.file_id + ".json"), manifest_to_json_pretty(m));
    return std::pair{m.file_id, bytes};
  };

  // A stream beside a download.
  const auto [first_id, first] = gossip_only(71);
  auto url = b.get_stream_url(first_id);
  ASSERT_TRUE(url);
  const fs::path dest = files.path() / "first.bin";
  auto download = std::async(std::launch::async, [&] { return b.download_to_path(first_id, dest.string()); });
  auto stream = std::async(std::launch::async, [&] { return get(*url); });
  const Answer streamed = stream.get();
  const Result<void> downloaded = download.get();
  ASSERT_TRUE(downloaded) << downloaded.error().full();
  EXPECT_EQ(read_file(dest), first);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_TRUE(streamed.body == first) << streamed.body.substr(0, 200);

  // Two overlapping ranges.
  const auto [second_id, second] = gossip_only(72);
  auto second_url = b.get_stream_url(second_id);
  ASSERT_TRUE(second_url);
  const std::string r1 = "bytes=0-" + std::to_string(kChunk + 10), r2 = "bytes=100-" + std::to_string(kChunk + 500);
  auto one = std::async(std::launch::async, [&] { return get(*second_url, r1); });
  auto two = std::async(std::launch::async, [&] { return get(*second_url, r2); });
  const Answer a1 = one.get(), a2 = two.get();
  EXPECT_EQ(a1.status, 206);
  EXPECT_TRUE(a1.body == second.substr(0, kChunk + 11));
  EXPECT_EQ(a2.status, 206) << a2.body.substr(0, 200);
  EXPECT_TRUE(a2.body == second.substr(100, kChunk + 401));

  // Nobody waited for an answer that never came (the responder ignores a repeated request).
  EXPECT_FALSE(logs_.contains("chunk fetch timeout"));
}

}  // namespace
}  // namespace vorsel
