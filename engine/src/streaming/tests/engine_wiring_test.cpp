// The engine's entry point with the engine's own parts: a command client whose node is not
// running ("network loop closed" for every call) and the real chunk waiter map.

#include "engine/src/streaming/streaming_server.hpp"

#include "engine/src/streaming/access_secret.hpp"
#include "engine/src/streaming/tests/streaming_fixture.hpp"

namespace vorsel::streaming::testing {
namespace {

using Level = log::Level;

// Runs a real server on a background thread while the test thread talks to it over plain blocking
// sockets, so requests pass through the same entry point and port as a player's would.
class EngineWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = std::make_shared<StreamingContext>();
    ctx->data_dir = dir.path();
    ctx->peer_id = "12D3KooWSelf";
    ctx->waiters = std::make_shared<ChunkWaiters>();
    // The loop must already be running here, because the next statement blocks this thread until
    // the start coroutine has finished on it.
    thread = std::thread([this] { io.run(); });
    auto started = asio::co_spawn(io, vorsel::start_streaming_server(ctx, 0), asio::use_future).get();
    ASSERT_TRUE(started) << started.error().message();
    port = *started;
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // Dropping the work guard alone would not end run(), since the server's own task goes on
    // waiting for connections; stop() ends it, and the join comes before the members that thread
    // uses are destroyed.
    work.reset();
    io.stop();
    thread.join();
  }
  HttpAnswer get(const std::string& target) {
    // This context is never run: every call on the socket is synchronous.
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::address_v4::loopback(), port});
    // Behind the secret, as in the addresses the engine hands out.
    http::request<http::empty_body> req{http::verb::get, "/s/" + process_access_secret() + target, 11};
    req.set(http::field::host, "localhost:" + std::to_string(port));
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    HttpAnswer out;
    out.status = res.result_int();
    for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
    out.body = res.body();
    return out;
  }

  TempDir dir;
  LogCapture logs;
  asio::io_context io;
  // Keeps run() from returning while the loop has nothing to do, as before the server is spawned.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::uint16_t port = 0;
};

TEST_F(EngineWiring, WithoutANodeOnlyTheStoreServes) {
  EXPECT_TRUE(logs.has(Level::info, "[streaming] server started on http://127.0.0.1:" + std::to_string(port) +
                                        ", data_dir=\"" + dir.path().string() + "\""));
  // As long as a hex digest but not in the store, so the lookup goes on to the DHT, whose failure
  // becomes the 404's text.
  const std::string missing(64, 'a');
  auto manifest = get("/manifest/" + missing);
  EXPECT_EQ(manifest.status, 404u);
  EXPECT_EQ(manifest.body, "manifest not found: network loop closed");
  EXPECT_TRUE(logs.has(Level::error, "[streaming] DHT get failed: network loop closed"));

  // A stored file streams; a file whose chunk is missing fails at the gossip publish.
  const Bytes data = pattern_bytes(300'000);
  Manifest m;
  m.file_id = blake3::digest_hex(data);
  m.mime = "audio/wav";
  m.original_size = data.size();
  const Bytes first(data.begin(), data.begin() + kChunkSize), second(data.begin() + kChunkSize, data.end());
  m.chunks = {chunk_id_of(first), chunk_id_of(second)};
  // Only the second chunk is stored. The first is fetched before the headers go out, so its
  // failure can still be answered with a 503 instead of a body cut short.
  write_file(dir.path() / "chunks" / (m.chunks[1] + ".bin"), second);
  write_file(dir.path() / "manifests" / (m.file_id + ".json"), manifest_to_json_compact(m));

  auto answer = get("/stream/" + m.file_id);
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, "chunk fetch failed: network loop closed");
  EXPECT_EQ(answer["retry-after"], "3");

  // With both chunks stored the same request needs no network, and the earlier failure does not
  // stick; without a Range header the whole file comes back as a 200.
  write_file(dir.path() / "chunks" / (m.chunks[0] + ".bin"), first);
  answer = get("/stream/" + m.file_id);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, libp2p::as_string(data));
}

}  // namespace
}  // namespace vorsel::streaming::testing
