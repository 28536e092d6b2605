// Two real nodes on 127.0.0.1: the file lies only with the first; the second's streaming
// server finds its manifest in the distributed hash table and its chunks at the provider,
// verifies and stores them, reads ahead, and serves the next request from its store.


#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "engine/src/dht/tests/node_fixture.hpp"
#include "engine/src/lib/blake3.hpp"
#include "engine/src/lib/gossip/chunk_waiters.hpp"
#include "engine/src/lib/manifest.hpp"
#include "engine/src/streaming/access_secret.hpp"
#include "engine/src/streaming/streaming_server.hpp"

namespace vorsel::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using libp2p::Bytes;

struct Answer {
  unsigned status;
  std::string content_range;
  std::string body;
};

Answer get(std::uint16_t port, const std::string& target, const std::string& range) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::range, range);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), std::string(res["content-range"]), res.body()};
}

TEST(RemoteNode, RangeFromAProviderIsVerifiedStoredAndThenLocal) {
  LogCapture logs;
  IoThread io{3};
  ScopedEnv no_key_path{"NODE_KEY_PATH", std::nullopt};
  ScopedEnv advertise{"ADVERTISE_IP", "127.0.0.1"};
  TempDir dir_a, dir_b;
  TestNode a(io), b(io);

  const auto set_up = start_pair(io, a, dir_a, b, dir_b);
  ASSERT_FALSE(set_up) << *set_up;

  // The file, held by A alone.
  Bytes data(600'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  Manifest m;
  m.title = "remote clip";
  m.mime = "audio/wav";
  m.original_size = data.size();
  m.file_id = blake3::digest_hex(data);
  m.chunks = store_chunks(dir_a, data, kChunkSize);
  for (const std::string& id : m.chunks) ASSERT_TRUE(io.run(a.client().announce_provider(id)));
  const std::string record = manifest_to_json_compact(m);
  (void)io.run(a.client().put("manifest:" + m.file_id, Bytes(record.begin(), record.end())));
  bool visible = false;
  for (int i = 0; i < 100 && !visible; ++i) {
    auto providers = io.run(b.client().find_providers(m.chunks[0]));
    auto got = io.run(b.client().get("manifest:" + m.file_id));
    visible = providers && !providers->empty() && got && got->has_value();
    if (!visible) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(visible);

  // The engine's start creates the store's folders.
  std::filesystem::create_directories(dir_b.path() / "chunks");
  std::filesystem::create_directories(dir_b.path() / "manifests");
  auto ctx = std::make_shared<StreamingContext>();
  ctx->data_dir = dir_b.path();
  ctx->peer_id = b.handle->peer_id;
  ctx->dht = b.client();
  ctx->waiters = std::make_shared<ChunkWaiters>();
  auto port = io.run(start_streaming_server(ctx, 0));
  ASSERT_TRUE(port) << port.error().message();

  const std::string target = "/s/" + streaming::process_access_secret() + "/stream/" + m.file_id;
  auto first = get(*port, target, "bytes=262000-300000");
  EXPECT_EQ(first.status, 206u);
  EXPECT_EQ(first.content_range, "bytes 262000-300000/600000");
  EXPECT_EQ(first.body, std::string(data.begin() + 262000, data.begin() + 300001));
  EXPECT_TRUE(logs.has("[streaming] manifest found in DHT (" + std::to_string(record.size()) + " bytes)"));
  EXPECT_TRUE(logs.has("[streaming] chunk " + m.chunks[0] + " received from " + a.handle->peer_id +
                       " (262144 bytes, hash verified)"));
  // Fetched, the manifest is kept apart until the whole file has matched its id.
  EXPECT_TRUE(std::filesystem::exists(dir_b.path() / "manifests" / (m.file_id + ".fetched.json")));
  EXPECT_FALSE(std::filesystem::exists(dir_b.path() / "manifests" / (m.file_id + ".json")));
  EXPECT_TRUE(std::filesystem::exists(dir_b.path() / "chunks" / (m.chunks[1] + ".bin")));
  // The read-ahead brings the last chunk.
  EXPECT_TRUE(logs.has("[streaming] prefetching 1 chunks (indices 2-2)"));
  ASSERT_TRUE(logs.wait_for("[streaming] prefetch complete"));
  EXPECT_TRUE(logs.has("[streaming] prefetch: chunk " + m.chunks[2] + " fetched"));

  // Everything is local now.
  auto second = get(*port, target, "bytes=0-");
  EXPECT_EQ(second.status, 206u);
  EXPECT_EQ(second.body, std::string(data.begin(), data.end()));
  EXPECT_EQ(logs.matching("[streaming] chunk " + m.chunks[2] + " found in local cache").size(), 1u);
  EXPECT_EQ(logs.matching("NOT in cache").size(), 2u);
  // That answer was the whole file and matched: the manifest is now the node's own.
  EXPECT_TRUE(std::filesystem::exists(dir_b.path() / "manifests" / (m.file_id + ".json")));
  EXPECT_FALSE(std::filesystem::exists(dir_b.path() / "manifests" / (m.file_id + ".fetched.json")));
}

}  // namespace
}  // namespace vorsel::test
