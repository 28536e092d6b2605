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
#include "tests/interop/cpp_node.hpp"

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

// One GET on its own connection to an address the engine handed out: the status and as
// much of the body as arrived before the server closed.
struct Fetched {
  int status = 0;
  std::size_t announced = 0;
  std::string body;
};

Fetched http_get(const std::string& url) {
  const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
  const auto slash = rest.find('/');
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash)));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  Fetched out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  const std::string req = "GET " + rest.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto end = text.find("\r\n\r\n");
  if (text.size() < 12 || end == std::string::npos) return out;
  out.status = std::stoi(text.substr(9, 3));
  if (auto at = text.find("content-length: "); at != std::string::npos && at < end)
    out.announced = std::stoul(text.substr(at + 16));
  out.body = text.substr(end + 4);
  return out;
}

// A peer puts a manifest record for a real file id whose chunk list is another file's. Every
// chunk is genuine, so only the whole file shows the lie: the download fails, the stream never
// completes an answer of the wrong bytes, and both drop what they fetched, so once the honest
// record is back the next attempt succeeds.
TEST(EnginePoisonTest, LyingManifestIsDroppedAndTheHonestRecordThenWins) {
  CleanEnv env;
  LogCapture logs;
  TempDir dir_a, dir_b, files;
  EngineHandle a, b;
  const std::uint16_t port_a = free_port(), port_b = free_port();
  EngineConfig ca = local_config(dir_a.path());
  ca.listen_port = port_a;
  ASSERT_TRUE(a.start_with_config(ca));
  const std::string a_id = *a.stats().peer_id;
  EngineConfig cb = local_config(dir_b.path());
  cb.listen_port = port_b;
  cb.bootstrap_addrs = {"/ip4/127.0.0.1/tcp/" + std::to_string(port_a) + "/p2p/" + a_id};
  ASSERT_TRUE(b.start_with_config(cb));
  const std::string b_id = *b.stats().peer_id;

  // X is A's; Y, of the same length, lies in B's own store.
  const std::string x = random_bytes(262'144 + 5'000, 31), y = random_bytes(x.size(), 32);
  write_file(files.path() / "x.mp4", x);
  write_file(files.path() / "y.mp4", y);
  auto x_id = a.share_file((files.path() / "x.mp4").string(), "honest clip");
  ASSERT_TRUE(x_id) << x_id.error().full();
  auto y_id = b.share_file((files.path() / "y.mp4").string(), "other clip");
  ASSERT_TRUE(y_id) << y_id.error().full();
  auto y_manifest = manifest_from_json(read_file(dir_b.path() / "manifests" / (*y_id + ".json")));
  ASSERT_TRUE(y_manifest);
  Manifest lie = *y_manifest;
  lie.file_id = *x_id;
  lie.title = "honest clip";
  const std::string honest = manifest_to_json_compact(*manifest_from_json(read_file(dir_a.path() / "manifests" / (*x_id + ".json"))));

  interop::CppNode poisoner;
  auto b_addr = libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port_b) + "/p2p/" + b_id);
  ASSERT_TRUE(b_addr);
  ASSERT_TRUE(poisoner.dial(*b_addr));
  ASSERT_TRUE(poisoner.wait_routable(libp2p::PeerId::from_string(b_id).value()));
  const std::string key = "manifest:" + *x_id;
  auto put = [&](const std::string& value) {
    return poisoner.put_record(libp2p::Bytes(key.begin(), key.end()), libp2p::Bytes(value.begin(), value.end()));
  };
  ASSERT_TRUE(put(manifest_to_json_compact(lie)));
  // A put ends once one peer has stored the record: wait until B's lookup sees the lie.
  const fs::path fetched_copy = dir_b.path() / "manifests" / (*x_id + ".fetched.json");
  ASSERT_TRUE(eventually([&] {
    auto seen = b.manifest_get(*x_id);
    if (seen && *seen == lie) return true;
    fs::remove(fetched_copy);
    return false;
  }));

  auto url = b.get_stream_url(*x_id);
  ASSERT_TRUE(url) << url.error().full();
  const Fetched lied = http_get(*url);
  EXPECT_EQ(lied.status, 200);
  EXPECT_EQ(lied.announced, x.size());
  EXPECT_LT(lied.body.size(), lied.announced) << "a whole answer of the wrong bytes was served as X";

  const fs::path dest = files.path() / "got.mp4";
  auto first = b.download_to_path(*x_id, dest.string());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "downloaded file hash mismatch: expected " + *x_id + " got " + *y_id);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dir_b.path() / "manifests" / (*x_id + ".json")));
  EXPECT_FALSE(fs::exists(dir_b.path() / "manifests" / (*x_id + ".fetched.json")));
  EXPECT_TRUE(fs::exists(dir_b.path() / "manifests" / (*y_id + ".json")));  // B's own share stays

  ASSERT_TRUE(put(honest));
  // Each failed attempt drops what it fetched, so once B holds the honest record one succeeds.
  Result<void> second = fail("not tried");
  ASSERT_TRUE(eventually([&] { return bool(second = b.download_to_path(*x_id, dest.string())); }))
      << second.error().full();
  EXPECT_EQ(read_file(dest), x);
  // Verified whole, the manifest is now one B vouches for.
  EXPECT_TRUE(fs::exists(dir_b.path() / "manifests" / (*x_id + ".json")));
  const Fetched streamed = http_get(*url);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, x);
}

// A provider whose store holds wrong bytes under a chunk id: its answers, direct and over
// gossip, are refused, nothing of them is stored, and the download fails on that chunk. (It
// takes the five full gossip waits, 10 s each here instead of 30.)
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
  cb.download_gossip_wait_ms = 10'000;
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
