// What the server refuses other programs and pages on this machine, over real sockets: the
// secret in every address but /health, reading answers from other origins, running a peer's
// documents, holding a connection by not reading, and opening connections without end.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "engine/src/streaming/stream_endpoint.hpp"
#include "engine/src/streaming/tests/streaming_fixture.hpp"

namespace vorsel::streaming::testing {
namespace {

using namespace std::chrono_literals;
const std::string kUnknownFileId(64, 'c');

TEST_F(ServerFixture, SecretGuardsEveryRouteButHealth) {
  const Manifest m = share(pattern_bytes(1000), "text/plain");
  std::string wrong = secret;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    http::verb method;
    std::string target;  // sent as it is
    unsigned status;
  };
  const Case refused[] = {
      {http::verb::get, "/stream/" + kUnknownFileId, 403},
      {http::verb::get, "/manifest/" + kUnknownFileId, 403},
      {http::verb::head, "/stream/" + kUnknownFileId, 403},
      {http::verb::options, "/stream/" + kUnknownFileId, 403},
      {http::verb::get, "/other", 403},
      {http::verb::get, "/s/" + wrong + "/stream/" + kUnknownFileId, 403},
      {http::verb::get, "/s/" + secret.substr(1) + "/stream/" + kUnknownFileId, 403},
      {http::verb::get, "/s/" + secret + "0/stream/" + kUnknownFileId, 403},
      {http::verb::get, "/stream/" + kUnknownFileId + "?s=" + secret, 403},
      {http::verb::get, "/s/" + secret + "/stream/" + m.file_id, 200},
      {http::verb::get, "/s/" + secret + "/manifest/" + m.file_id, 200},
      {http::verb::get, "/health", 200},
  };
  for (const auto& c : refused) {
    const auto answer = request(c.method, c.target, {}, 11, true);
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "") << c.target;
      EXPECT_EQ(answer["content-length"], "0") << c.target;
    }
  }
  // Refused before any lookup: nothing was asked of the network or logged as a request.
  EXPECT_EQ(network->network_calls(), 0);
  EXPECT_FALSE(logs.contains("[streaming] request for file_id=" + kUnknownFileId));
  EXPECT_FALSE(logs.contains("[streaming] checking local manifest at \"" +
                             (dir.path() / "manifests" / (kUnknownFileId + ".json")).string()));
}

TEST_F(ServerFixture, OnlyThePageMayReadAnswers) {
  const Manifest m = share(pattern_bytes(1000), "text/plain");
  const auto from_page = get("/stream/" + m.file_id, {{"origin", "vorsel://localhost"}});
  EXPECT_EQ(from_page.status, 200u);
  EXPECT_EQ(from_page["access-control-allow-origin"], "vorsel://localhost");
  EXPECT_EQ(from_page["vary"], "origin");
  const auto preflight = request(http::verb::options, "/stream/" + m.file_id,
                                 {{"origin", "vorsel://localhost"}, {"access-control-request-headers", "range"}});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight["access-control-allow-origin"], "vorsel://localhost");

  for (const std::string origin : {"http://evil.example", "null", "vorsel://localhost.evil", "http://127.0.0.1:1"}) {
    const auto other = get("/stream/" + m.file_id, {{"origin", origin}});
    EXPECT_EQ(other.status, 200u) << origin;
    EXPECT_FALSE(other.has("access-control-allow-origin")) << origin;
    EXPECT_EQ(other["vary"], "origin");
  }
  EXPECT_FALSE(get("/stream/" + m.file_id).has("access-control-allow-origin"));
  EXPECT_FALSE(get("/manifest/" + m.file_id, {{"origin", "http://evil.example"}}).has("access-control-allow-origin"));
}

TEST_F(ServerFixture, ActiveContentIsSandboxed) {
  struct Case {
    std::string mime;
    bool sandboxed;
  };
  const Case cases[] = {
      {"text/html", true},
      {"TEXT/HTML; charset=utf-8", true},
      {"application/xhtml+xml", true},
      {"image/svg+xml", true},
      {"text/xml", true},
      {"application/xml", true},
      {"text/xsl", true},
      {"application/octet-stream", true},
      {"application/javascript", true},
      {"application/x-shockwave-flash", true},
      {"multipart/x-mixed-replace", true},
      {"", true},
      {"image", true},
      {"video/mp4", false},
      {"audio/mpeg", false},
      {"image/png", false},
      {"image/jpeg", false},
      {"text/plain", false},
      {"text/plain; charset=utf-8", false},
      {"text/csv", false},
      {"application/pdf", false},
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    const Manifest m = share(pattern_bytes(500, seed++), c.mime);
    for (auto method : {http::verb::get, http::verb::head}) {
      const auto answer = request(method, "/stream/" + m.file_id, {{"range", "bytes=0-9"}});
      ASSERT_EQ(answer.status, 206u) << c.mime;
      if (c.sandboxed)
        EXPECT_EQ(answer["content-security-policy"], "sandbox; default-src 'none'") << c.mime;
      else
        EXPECT_FALSE(answer.has("content-security-policy")) << c.mime;
    }
  }
}

// Raw client sockets: the server must be seen to close them, so every wait has a bound.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until `marker` has arrived; false when the connection ends or nothing comes for `limit`.
  bool read_until(const std::string& marker, std::chrono::milliseconds limit = 20s) {
    while (received_.find(marker) == std::string::npos) {
      if (!read_some(limit)) return false;
    }
    received_.clear();
    return true;
  }
  // Reads everything until the server closes; false when it has not closed within `limit`.
  bool drain_until_closed(std::chrono::milliseconds limit = 20s) {
    total_ = 0;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;  // end of stream or reset
      total_ += static_cast<std::size_t>(n);
    }
  }
  std::size_t drained() const { return total_; }

 private:
  bool read_some(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
  std::size_t total_ = 0;
};

class TightServer : public ServerFixture {
 protected:
  void SetUp() override {
    StreamingConfig config;
    config.write_timeout = 300ms;
    config.max_connections = 3;
    start(config);
  }
  std::string health_request() const { return "GET /health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"; }
};

TEST_F(TightServer, ReaderThatStallsIsClosedAndItsChunksLetGo) {
  // More than the socket buffers on both sides hold, so the server's writes must wait.
  const Bytes data = pattern_bytes(64 * kChunkSize, 7);
  const Manifest m = share(data);
  RawClient stalled(port, 4096);
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.send("GET " + at("/stream/" + m.file_id) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  // Nothing is read: once the write has waited its time the answer lets its chunks go.
  ASSERT_TRUE(network->wait_until([&] { return counters->peak_chunks_held.load() >= 1; }));
  EXPECT_TRUE(network->wait_until([&] { return counters->chunks_held.load() == 0; }))
      << counters->chunks_held.load() << " chunk(s) still held";
  // And the connection is closed: what the buffers held arrives, then the end.
  ASSERT_TRUE(stalled.drain_until_closed());
  EXPECT_LT(stalled.drained(), data.size());
  // The server goes on serving.
  EXPECT_EQ(get("/health").status, 200u);
}

TEST_F(TightServer, ConnectionBeyondTheCapClosesTheOldestIdleOne) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->send(health_request()));
    ASSERT_TRUE(clients.back()->read_until("\r\n\r\nok")) << i;  // answered, and idle since
  }
  RawClient fourth(port);
  ASSERT_TRUE(fourth.send(health_request()));
  EXPECT_TRUE(fourth.read_until("\r\n\r\nok"));
  // The first, idle the longest, was closed to make room; the others still serve.
  EXPECT_TRUE(clients[0]->drain_until_closed());
  EXPECT_EQ(clients[0]->drained(), 0u);
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(clients[i]->send(health_request()));
    EXPECT_TRUE(clients[i]->read_until("\r\n\r\nok")) << i;
  }
  // Idle longest now is the fourth (the others have just been used): a fifth closes it.
  RawClient fifth(port);
  ASSERT_TRUE(fifth.send(health_request()));
  EXPECT_TRUE(fifth.read_until("\r\n\r\nok"));
  EXPECT_TRUE(fourth.drain_until_closed());
  ASSERT_TRUE(clients[1]->send(health_request()));
  EXPECT_TRUE(clients[1]->read_until("\r\n\r\nok"));
}

}  // namespace
}  // namespace vorsel::streaming::testing
