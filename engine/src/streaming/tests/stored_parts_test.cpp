// Answers of a file whose chunks the store holds: the parts go out from the chunk files
// themselves, exact to the byte whatever the range, and a stored chunk that is not the
// length of its place is never sent as it is.

#include <chrono>
#include <thread>

#include "engine/src/streaming/tests/streaming_fixture.hpp"

namespace vorsel::streaming::testing {
namespace {

using Level = log::Level;

bool no_chunk_held(const StreamingCounters& counters) {
  for (int i = 0; i < 1000 && counters.chunks_held.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return counters.chunks_held.load() == 0;
}

class StoredParts : public ServerFixture {
 protected:
  // Four whole chunks and a short last one.
  static constexpr std::size_t kSize = 4 * kChunkSize + 777;
};

TEST_F(StoredParts, RangesAreTheFilesExactBytesOnOneKeptAliveConnection) {
  const Bytes data = pattern_bytes(kSize, 11);
  const Manifest m = share(data);
  struct Case {
    std::optional<std::string> range;
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {std::nullopt, 0, kSize - 1},
      {"bytes=0-", 0, kSize - 1},
      {"bytes=100-262143", 100, kChunkSize - 1},                   // to the end of the first chunk
      {"bytes=262143-262144", kChunkSize - 1, kChunkSize},         // the two bytes around a boundary
      {"bytes=300000-900000", 300000, 900000},                     // mid-chunk to mid-chunk, three chunks
      {"bytes=-500", kSize - 500, kSize - 1},                      // inside the short last chunk
      {"bytes=1048576-1048576", 4 * kChunkSize, 4 * kChunkSize},   // the last chunk's first byte
      {"bytes=0-0", 0, 0},
  };
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::address_v4::loopback(), port});
  beast::flat_buffer buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.value_or("<whole>"));
    http::request<http::empty_body> req{http::verb::get, at("/stream/" + m.file_id), 11};
    req.set(http::field::host, host());
    if (c.range) req.set(http::field::range, *c.range);
    http::write(socket, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 30);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto& res = parser.get();
    EXPECT_EQ(res.result_int(), c.range ? 206u : 200u);
    const std::string expected(data.begin() + static_cast<std::ptrdiff_t>(c.first),
                               data.begin() + static_cast<std::ptrdiff_t>(c.last + 1));
    EXPECT_EQ(res[http::field::content_length], std::to_string(expected.size()));
    EXPECT_TRUE(res.body() == expected) << "body differs: " << res.body().size() << " bytes";
    EXPECT_TRUE(res.keep_alive());
  }
  EXPECT_EQ(network->network_calls(), 0);
  EXPECT_TRUE(no_chunk_held(*counters));
}

TEST_F(StoredParts, StoredChunkOfAnotherLengthIsDroppedAndTheAnswerCutBeforeIt) {
  const Bytes data = pattern_bytes(kSize, 12);
  struct Case {
    const char* what;
    std::size_t stored_length;
  };
  for (const Case c : {Case{"shorter", 1000}, Case{"longer", kChunkSize + 1}}) {
    SCOPED_TRACE(c.what);
    const Manifest m = share(data);
    // The third chunk's file is damaged: its length is not its place's.
    write_file(chunk_path(m.chunks[2]), pattern_bytes(c.stored_length, 99));
    const std::string text =
        raw_exchange("GET " + at("/stream/" + m.file_id) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text.substr(0, 200);
    const auto body_at = text.find("\r\n\r\n") + 4;
    // The two chunks before it, exactly, and then the end: never a byte of the damaged file.
    ASSERT_EQ(text.size() - body_at, 2 * kChunkSize);
    EXPECT_TRUE(text.compare(body_at, 2 * kChunkSize, std::string(data.begin(), data.begin() + 2 * kChunkSize)) == 0);
    EXPECT_FALSE(fs::exists(chunk_path(m.chunks[2])));
    EXPECT_TRUE(logs.has(Level::error, "[streaming] fetch_byte_range failed: damaged stored chunk removed: chunk 3/5 holds " +
                                           std::to_string(c.stored_length) + " bytes where the file has 262144"));
    EXPECT_TRUE(no_chunk_held(*counters));
  }
  EXPECT_EQ(network->network_calls(), 0);
}

TEST_F(StoredParts, ClientGoneMidAnswerLeavesTheServerServing) {
  // This process does not ignore SIGPIPE: a write into a closed connection that raised it
  // would end the test binary here.
  const Bytes data = pattern_bytes(64 * kChunkSize, 13);
  const Manifest m = share(data);
  for (const bool reset : {true, false, true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::address_v4::loopback(), port});
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    asio::write(socket, asio::buffer("GET " + at("/stream/" + m.file_id) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    char some[4096];
    ASSERT_GT(socket.read_some(asio::buffer(some)), 0u);
    // Gone with most of the answer unread: the server's next writes meet a reset, or a
    // connection closed at the other end.
    if (reset) socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
  }
  EXPECT_TRUE(no_chunk_held(*counters));
  EXPECT_EQ(get("/health").status, 200u);
  EXPECT_EQ(get("/stream/" + m.file_id, {{"range", "bytes=0-9"}}).body, std::string(data.begin(), data.begin() + 10));
}

}  // namespace
}  // namespace vorsel::streaming::testing
